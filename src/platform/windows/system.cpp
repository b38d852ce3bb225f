// Windows: folders from the known folders, Steam from the registry, processes from a
// Toolhelp snapshot, detached spawns with CreateProcessW and no window, short (8.3) names,
// links through ShellExecuteExW.
#include "platform/system.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>

#include "platform/steam_registry.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::platform {

namespace fs = std::filesystem;
using windows::error_text;
using windows::to_utf8;
using windows::to_wide;

namespace {

std::optional<fs::path> absolute_or_none(const std::optional<fs::path>& p) {
    if (!p || p->empty() || !p->is_absolute()) return std::nullopt;
    return p;
}

// The known folder's path; nothing when the system cannot tell it. The buffer the call
// hands out is released whether it succeeded or not.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && text != nullptr) out = fs::path(std::wstring(text));
    CoTaskMemFree(text);
    return out;
}

// An environment variable as UTF-8; nothing when unset, empty or not valid UTF-16.
std::optional<std::string> env_text(const wchar_t* name) {
    std::wstring value;
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    while (size > 0) {
        value.resize(size);
        const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
        if (n < size) {
            value.resize(n);
            break;
        }
        size = n;  // it grew in between: ask again with the new size
    }
    if (size == 0 || value.empty()) return std::nullopt;
    return windows::to_utf8_strict(value);
}

// A registry text as a path, every '/' turned into a backslash.
fs::path registry_path(const std::string& text) {
    std::wstring wide = to_wide(text);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    return fs::path(std::move(wide));
}

std::optional<std::string> registry_string(RegistryRoot root, std::string_view subkey, std::string_view name) {
    auto key = open_registry_key(Folders{}, root, subkey);
    if (!key) return std::nullopt;
    auto text = read_registry_string(*key, name);
    if (!text) return std::nullopt;
    return *text;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// One argument of a command line as CommandLineToArgvW and the C runtime read it back:
// quoted when it is empty or holds white space or a quote; a quote is escaped with a
// backslash, and backslashes are doubled where a quote follows them.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

LauncherError last_error() { return error_from_io_message(error_text(GetLastError())); }

// A process handle opened for SYNCHRONIZE is signalled once the process has ended. A
// Windows process keeps its program for life and the handle keeps its id from being handed
// out again, but its image name is read through the handle anyway, so that the question
// "is this still the game" is asked the same way on every system.
class WindowsProcess final : public ProcessHandle {
public:
    explicit WindowsProcess(HANDLE h) : h_(h) {}
    bool running() const override { return WaitForSingleObject(h_.get(), 0) == WAIT_TIMEOUT; }

    std::optional<std::vector<std::string>> names() const override {
        if (!running()) return std::nullopt;
        std::wstring path(32768, L'\0');
        DWORD size = static_cast<DWORD>(path.size());
        if (!QueryFullProcessImageNameW(h_.get(), 0, path.data(), &size)) return std::nullopt;
        path.resize(size);
        // The image name the process snapshot lists is the path's last part.
        const auto cut = path.find_last_of(L"\\/");
        const std::wstring base = cut == std::wstring::npos ? path : path.substr(cut + 1);
        if (base.empty()) return std::nullopt;
        return std::vector<std::string>{to_utf8(base)};
    }

private:
    Handle h_;
};

class WindowsPlatform final : public Platform {
public:
    std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid) const override {
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (h == nullptr) return nullptr;
        auto handle = std::make_unique<WindowsProcess>(h);
        if (!handle->running()) return nullptr;
        return handle;
    }

    std::vector<ProcessEntry> processes() const override {
        std::vector<ProcessEntry> out;
        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot.valid()) return out;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
            ProcessEntry p;
            p.pid = entry.th32ProcessID;
            const std::size_t len = wcsnlen(entry.szExeFile, MAX_PATH);
            if (len > 0) p.names.push_back(to_utf8(std::wstring_view(entry.szExeFile, len)));
            out.push_back(std::move(p));
        }
        return out;
    }

    Result<std::uint32_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args) const override {
        const std::wstring app = program.wstring();
        if (app.empty() || app.find(L'"') != std::wstring::npos)
            return fail(error_from_io_message(error_text(ERROR_INVALID_NAME)));
        // argv[0] is the program, always quoted (a path cannot hold a quote).
        std::wstring line = L"\"" + app + L"\"";
        for (const auto& a : args) {
            line += L' ';
            append_argument(line, to_wide(a));
        }

        // The child's standard streams go to the null device, and that handle is the only
        // one it inherits.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
        if (!nul.valid()) return fail(last_error());
        SIZE_T list_size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
        std::vector<unsigned char> list_bytes(list_size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return fail(last_error());
        HANDLE inherited[] = {nul.get()};
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                       nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return fail(last_error());
        }
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = nul.get();
        si.StartupInfo.hStdOutput = nul.get();
        si.StartupInfo.hStdError = nul.get();
        si.lpAttributeList = list;
        PROCESS_INFORMATION pi{};
        // A bare name is looked up on the search path; a path is run as it is.
        const bool bare = !program.has_parent_path();
        // No window and a process group of its own, so the launcher's console and its
        // Ctrl+C never reach the child.
        const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
        const BOOL ok = CreateProcessW(bare ? nullptr : app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                       nullptr, nullptr, &si.StartupInfo, &pi);
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(list);
        if (!ok) return fail(error_from_io_message(error_text(error)));
        // Never waited for: the handles go at once and the system keeps nothing behind.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return static_cast<std::uint32_t>(pi.dwProcessId);
    }

    std::optional<fs::path> short_path(const fs::path& path) const override {
        const std::wstring text = path.wstring();
        const DWORD needed = GetShortPathNameW(text.c_str(), nullptr, 0);
        if (needed == 0) return std::nullopt;
        std::wstring buffer(needed, L'\0');
        const DWORD written = GetShortPathNameW(text.c_str(), buffer.data(), needed);
        if (written == 0 || written >= needed) return std::nullopt;
        buffer.resize(written);
        return fs::path(buffer);
    }

    // The game's Java start-up reads its paths in the ANSI code page.
    bool game_needs_ascii_paths() const override { return true; }

    Status open_uri(const std::string& uri) const override {
        const std::wstring file = to_wide(uri);
        // Some handlers are reached through COM; the call works in any apartment the thread
        // is already in.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpFile = file.c_str();
        info.nShow = SW_SHOWNORMAL;
        const BOOL ok = ShellExecuteExW(&info);
        const DWORD error = GetLastError();
        if (SUCCEEDED(com)) CoUninitialize();
        if (!ok) return fail(error_from_io_message(error_text(error)));
        return {};
    }
};

}  // namespace

Folders folders_for(const std::optional<fs::path>& profile_in, const std::optional<fs::path>& local_app_data_in,
                    std::string_view /*program_path*/) {
    const auto profile = absolute_or_none(profile_in);
    const auto local = absolute_or_none(local_app_data_in);
    Folders f;
    f.data = (local ? *local : fs::path(".")) / "CorvanthLauncher";
    f.game_user = (profile ? *profile : fs::path(".")) / "Zomboid";
    // Steam's folder and program come from the registry (find_steam_root,
    // find_steam_program), not from candidates or the search path.
    return f;
}

Folders system_folders() {
    return folders_for(known_folder(FOLDERID_Profile), known_folder(FOLDERID_LocalAppData), "");
}

Environment system_environment() {
    Environment e;
    e.pz_install_dir = env_text(L"PZ_INSTALL_DIR");
    e.live_relay_url = env_text(L"CVH_LIVE_RELAY_URL");
    return e;
}

std::shared_ptr<const Platform> system_platform() {
    static const auto platform = std::make_shared<const WindowsPlatform>();
    return platform;
}

std::optional<fs::path> find_steam_root(const Folders& /*folders*/) {
    auto text = registry_string(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
    if (!text) text = registry_string(RegistryRoot::LocalMachine, "Software\\WOW6432Node\\Valve\\Steam", "InstallPath");
    if (!text) return std::nullopt;
    // Not checked for existence; an empty value gives an empty folder.
    return registry_path(*text);
}

std::optional<fs::path> find_steam_program(const Folders& /*folders*/) {
    if (auto text = registry_string(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamExe")) {
        const fs::path exe = registry_path(*text);
        if (!exe.empty() && is_file(exe)) return exe;
    }
    const fs::path fixed = "C:\\Program Files (x86)\\Steam\\steam.exe";
    if (is_file(fixed)) return fixed;
    return std::nullopt;
}

std::vector<fs::path> fixed_game_install_candidates() {
    return {fs::path("C:\\Program Files (x86)\\Steam\\steamapps\\common\\ProjectZomboid")};
}

void* stop_request_event() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

void request_stop() {
    if (const HANDLE event = stop_request_event()) SetEvent(event);
}

}  // namespace cvh::platform
