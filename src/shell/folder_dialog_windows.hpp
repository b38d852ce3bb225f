#pragma once
// The folder picker of the Windows shell: the system's file dialog in folder mode.

// Windows' min and max macros would break std::min and std::max in every includer.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace cvh::shell {

// Shows the folder picker owned by `owner` with the title `title_utf8`, opening in
// `start_in` (or its nearest existing parent). The chosen folder, or nothing when the
// player cancels or the dialog cannot be shown. Runs on the owner's thread, which has
// initialised COM (apartment-threaded).
std::optional<std::filesystem::path> show_folder_dialog(HWND owner, const std::string& title_utf8,
                                                        const std::optional<std::filesystem::path>& start_in);

// The folder the picker opens in: `start_in` when it is an existing folder, otherwise
// the nearest of its parents that is; nothing when none is (or no absolute path is
// given), so the dialog opens where the system chooses.
std::optional<std::filesystem::path> folder_dialog_start(const std::optional<std::filesystem::path>& start_in);

}  // namespace cvh::shell
