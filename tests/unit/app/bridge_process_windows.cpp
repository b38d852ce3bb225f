#include "bridge_process.hpp"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path local_app_data() {
    PWSTR path = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) out = path;
    ::CoTaskMemFree(path);
    return out;
}

// The bridge lies beside the test program.
fs::path bridge_program() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return fs::path(name).parent_path() / CVH_TEST_BRIDGE;
}

void remove_data(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

struct BridgeProcess::Process {
    PROCESS_INFORMATION info{};
    HANDLE stdin_write = nullptr;
};

std::string BridgeProcess::why_not_here() {
    if (std::getenv("CVH_WINE_SCRATCH_PREFIX") != nullptr) return {};
    return "the bridge writes this Windows profile's launcher data: it runs only in a throwaway Wine prefix "
           "(CVH_WINE_SCRATCH_PREFIX)";
}

BridgeProcess::BridgeProcess(const fs::path&, const std::vector<std::string>& args) : process_(std::make_unique<Process>()) {
    data_dir_ = local_app_data() / "CorvanthLauncher";
    remove_data(data_dir_);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr, out_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &process_->stdin_write, &inherit, 0)) return;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) {
        ::CloseHandle(in_read);
        return;
    }
    // The test's own ends stay with the test.
    ::SetHandleInformation(process_->stdin_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    const fs::path program = bridge_program();
    std::wstring command = L"\"" + program.wstring() + L"\" --port 0";
    // The tests' arguments hold no quotes or spaces.
    for (const auto& a : args) command += L" " + fs::path(a).wstring();
    // A process group of its own, so that a Ctrl-Break reaches the bridge alone.
    const BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process_->info);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    if (started) {
        std::string line;
        char c;
        DWORD n = 0;
        while (::ReadFile(out_read, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
            if (c != '\r') line.push_back(c);
        }
        first_line_ = line;
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.starts_with(prefix)) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }
    ::CloseHandle(out_read);
}

BridgeProcess::~BridgeProcess() {
    if (process_->stdin_write != nullptr) close_stdin();
    if (process_->info.hProcess != nullptr) {
        if (!wait_exit()) {
            ::TerminateProcess(process_->info.hProcess, 1);
            ::WaitForSingleObject(process_->info.hProcess, INFINITE);
        }
        ::CloseHandle(process_->info.hProcess);
        ::CloseHandle(process_->info.hThread);
    }
    remove_data(data_dir_);
}

void BridgeProcess::close_stdin() {
    ::CloseHandle(process_->stdin_write);
    process_->stdin_write = nullptr;
}

void BridgeProcess::terminate() { ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_->info.dwProcessId); }

bool BridgeProcess::wait_exit() {
    if (process_->info.hProcess == nullptr) return true;
    if (::WaitForSingleObject(process_->info.hProcess, 60000) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (::GetExitCodeProcess(process_->info.hProcess, &code)) exit_code_ = static_cast<long>(code);
    return true;
}
