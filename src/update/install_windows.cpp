// Windows: a release is an installer package. The launcher cannot replace its own program
// while it runs, so it writes the package to a file of its own and starts the system's
// Windows Installer on it, then ends; the installer replaces the program in place once the
// launcher's files are free.
#include "update/install.hpp"

#include <windows.h>

#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "platform/system.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::update {

namespace fs = std::filesystem;

fs::path update_package_path(const Folders& folders) { return folders.data / "update" / "cvh-launcher-setup.msi"; }

InstallTarget running_launcher() {
    InstallTarget target;
    std::wstring name(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) {
            name.clear();
            break;
        }
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);  // cut off: ask again with room for a long path
    }
    target.executable = fs::path(name);
    // The system folder's own copy: a msiexec.exe found on the search path or beside the
    // launcher could be anyone's.
    std::wstring system(MAX_PATH, L'\0');
    const UINT n = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    if (n > 0 && n < system.size()) {
        system.resize(n);
        target.installer = fs::path(system) / L"msiexec.exe";
    }
    target.quit = [] { platform::request_stop(); };
    return target;
}

Status check_target(const InstallTarget& target) {
    if (target.installer.empty()) return fail(err::Message{"the system's Windows Installer (msiexec.exe) cannot be found"});
    return {};
}

Status put_in_place(const Context& ctx, const InstallTarget& target, std::span<const std::uint8_t> bytes,
                    const std::function<void()>& before_exit) {
    const fs::path package = update_package_path(ctx.folders);
    // The data folder is the launcher's own: a linked "update" folder there must not carry
    // the package elsewhere.
    CVH_TRY(check_inside(ctx.folders.data, package));
    CVH_TRY(write_file_replace(package,
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    if (before_exit) before_exit();
    // "/passive": the installer shows its progress only and asks nothing of the player.
    CVH_TRY(ctx.platform->spawn_detached(target.installer,
                                         {"/i", platform::windows::to_utf8(package.wstring()), "/passive"}));
    return {};
}

}  // namespace cvh::update
