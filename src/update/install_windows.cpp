// Windows: a release is put in place by its installer package, which the launcher does
// not run yet. Until it does, an install is refused with a text the player can act on,
// before anything is downloaded; checking for a release works as on every system.
#include "update/install.hpp"

#include <windows.h>

#include <string>

namespace cvh::update {
namespace {

LauncherError not_yet() {
    return err::Message{
        "Updating the launcher from inside it is not available on Windows yet. Download the new version and "
        "install it by hand."};
}

}  // namespace

Status can_install_here() { return fail(not_yet()); }

InstallTarget running_launcher() {
    InstallTarget target;
    std::wstring name(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return target;
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);  // cut off: ask again with room for a long path
    }
    target.executable = std::filesystem::path(name);
    return target;
}

Status replace_executable(const std::filesystem::path&, std::span<const std::uint8_t>, const std::function<void()>&) {
    return fail(not_yet());
}

}  // namespace cvh::update
