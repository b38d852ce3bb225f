#pragma once
// Helpers of the Windows layer's tests: running a system program to its end, a temporary
// folder, and the test child's path.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cvh::wintest {

// Runs `program` with `args` (none may hold a quote), waits for it and answers its exit
// code; -1 when it could not be started.
inline int run_and_wait(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) line += L" \"" + a + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

inline std::wstring system_program(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir, n) + L"\\" + name;
}

// `reg add KEY /v NAME /t TYPE /d DATA /f`, the command-line tool the tests set values with.
inline int reg_add(const std::wstring& key, const std::wstring& name, const std::wstring& type,
                   const std::wstring& data) {
    return run_and_wait(system_program(L"reg.exe"), {L"add", key, L"/v", name, L"/t", type, L"/d", data, L"/f"});
}

inline int reg_delete_key(const std::wstring& key) {
    return run_and_wait(system_program(L"reg.exe"), {L"delete", key, L"/f"});
}

// The folder of the running test program (the child program lies beside it).
inline std::filesystem::path program_folder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

inline std::filesystem::path child_program() { return program_folder() / CVH_WIN_CHILD; }

class TempFolder {
public:
    explicit TempFolder(const std::wstring& name) {
        root_ = std::filesystem::temp_directory_path() /
                (L"cvh-win-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

// Waits (without polling) for the process to end; false when it has not ended in time.
inline bool wait_for_exit(std::uint32_t pid, DWORD timeout_ms) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;  // already gone
    const DWORD rc = WaitForSingleObject(h, timeout_ms);
    CloseHandle(h);
    return rc == WAIT_OBJECT_0;
}

inline void terminate(std::uint32_t pid) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(h, 0);
        // Until it has ended: Wine on a busy machine can take seconds to end one.
        WaitForSingleObject(h, 60000);
        CloseHandle(h);
    }
}

}  // namespace cvh::wintest
