#include "shell/folder_dialog_windows.hpp"

#include <shobjidl.h>

#include <system_error>

#include "platform/windows/wide.hpp"

namespace cvh::shell {
namespace {

// Releases a COM interface when the scope ends.
template <typename T>
struct ComRef {
    T* p = nullptr;
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
};

// "C:\Games\.\Zomboid\" as "C:\Games\Zomboid": the form the launcher stores and compares.
std::filesystem::path normal_folder(const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

}  // namespace

std::optional<std::filesystem::path> folder_dialog_start(const std::optional<std::filesystem::path>& start_in) {
    if (!start_in || !start_in->is_absolute()) return std::nullopt;
    std::filesystem::path p = normal_folder(*start_in);
    for (;;) {
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) return p;
        std::filesystem::path parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = std::move(parent);
    }
}

std::optional<std::filesystem::path> show_folder_dialog(HWND owner, const std::string& title_utf8,
                                                        const std::optional<std::filesystem::path>& start_in) {
    ComRef<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog.p)))) {
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog->GetOptions(&options)) ||
        FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) {
        return std::nullopt;
    }
    // A title or start folder that cannot be set leaves the system's own; the dialog is
    // still worth showing.
    dialog->SetTitle(platform::windows::to_wide(title_utf8).c_str());
    if (const auto start = folder_dialog_start(start_in)) {
        ComRef<IShellItem> folder;
        if (SUCCEEDED(SHCreateItemFromParsingName(start->c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(&folder.p)))) {
            dialog->SetFolder(folder.p);
        }
    }
    // Cancelling answers HRESULT_FROM_WIN32(ERROR_CANCELLED): nothing chosen, like a failure.
    if (FAILED(dialog->Show(owner))) return std::nullopt;
    ComRef<IShellItem> chosen;
    if (FAILED(dialog->GetResult(&chosen.p))) return std::nullopt;
    PWSTR path = nullptr;
    if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
    // A name typed into the dialog can leave "." or ".." in the path it answers.
    std::filesystem::path result = normal_folder(path);
    CoTaskMemFree(path);
    return result;
}

}  // namespace cvh::shell
