#pragma once
// What the stand-in programs need of the system: their own path, their arguments as UTF-8,
// paths from UTF-8 text, and starting a program detached from the caller (Linux: its own
// session, standard streams on the null device; Windows: no console and a process group of
// its own), from an argument list, as Steam starts a game. On Linux the start is a fork, a
// new session, a second fork and the exec; until the exec that last fork still runs the
// caller's program, and `hold_until` keeps it there until that file exists (Windows starts
// a process as its program at once: nothing to hold).

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cvh::testing {

namespace fs = std::filesystem;

// UTF-8 text as a path, and back: on Windows a plain std::string would be read in the
// ANSI code page.
inline fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
inline std::string path_utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// Returns once `file` exists, or after ten minutes, so that a test that never lets a
// stand-in go does not leave it behind for long.
inline void wait_for_file(const fs::path& file) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

#ifdef _WIN32

inline std::string wide_to_utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The arguments after the program's name, from the wide command line.
inline std::vector<std::string> program_args(int, char**) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.push_back(wide_to_utf8(argv[i]));
    LocalFree(argv);
    return out;
}

inline fs::path self_path() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf);
}

// One argument as the C runtime's command-line reader takes it back.
inline void append_quoted(std::wstring& line, const std::wstring& arg) {
    line += L" \"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        line.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        line += c;
    }
    line.append(2 * slashes, L'\\');
    line += L'"';
}

inline bool spawn_detached_program(const fs::path& program, const std::vector<std::string>& args,
                                   const fs::path& hold_until = {}) {
    (void)hold_until;
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const auto& a : args) append_quoted(line, utf8_path(a).wstring());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

#else

inline std::vector<std::string> program_args(int argc, char** argv) { return {argv + 1, argv + argc}; }

inline fs::path self_path() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

inline bool spawn_detached_program(const fs::path& program, const std::vector<std::string>& args,
                                   const fs::path& hold_until = {}) {
    std::vector<char*> argv;
    std::string arg0 = program.string();
    argv.push_back(arg0.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (!hold_until.empty()) wait_for_file(hold_until);  // the stand-ins have one thread
        ::execv(arg0.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return true;
}

#endif

}  // namespace cvh::testing
