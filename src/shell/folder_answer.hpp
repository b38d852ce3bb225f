#pragma once
// The folder dialog's answer to a caller on another thread than the window's.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace cvh::shell {

using FolderPromise = std::promise<std::optional<std::filesystem::path>>;

// Hands a promise to `ask` (which has the window's thread show the dialog and keep the
// promise, or answers false when it cannot) and waits for the answer: the chosen folder,
// or nullopt when the dialog was cancelled or the window went before it was shown.
inline std::optional<std::filesystem::path> await_folder(
    const std::function<bool(std::shared_ptr<FolderPromise>)>& ask) {
    auto promise = std::make_shared<FolderPromise>();
    auto answer = promise->get_future();
    if (!ask(std::move(promise))) return std::nullopt;
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the promise went unkept with the window's queue
    }
}

}  // namespace cvh::shell
