#include "bridge_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

struct BridgeProcess::Process {
    pid_t pid = -1;
    int stdin_fd = -1;
};

std::string BridgeProcess::why_not_here() { return {}; }

BridgeProcess::BridgeProcess(const fs::path& root, const std::vector<std::string>& args) : process_(std::make_unique<Process>()) {
    data_dir_ = root / "data" / "CorvanthLauncher";
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v = *e;
        if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=")) env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + (root / "home").string());
    env_text.push_back("XDG_DATA_HOME=" + (root / "data").string());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{CVH_TEST_BRIDGE, "--port", "0"};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&process_->pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    process_->stdin_fd = in_pipe[1];
    if (rc != 0) {
        process_->pid = -1;
        ::close(out_pipe[0]);
        return;
    }
    std::string line;
    char c;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out_pipe[0]);
    first_line_ = line;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.starts_with(prefix)) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

BridgeProcess::~BridgeProcess() {
    if (process_->stdin_fd >= 0) close_stdin();
    if (process_->pid > 0 && !wait_exit()) {
        ::kill(process_->pid, SIGKILL);
        ::waitpid(process_->pid, nullptr, 0);
    }
}

void BridgeProcess::close_stdin() {
    ::close(process_->stdin_fd);
    process_->stdin_fd = -1;
}

void BridgeProcess::terminate() { ::kill(process_->pid, SIGTERM); }

bool BridgeProcess::wait_exit() {
    if (process_->pid <= 0) return true;
    // As long as the Windows form waits: a loaded machine can take seconds to end a program.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (::waitpid(process_->pid, &status, WNOHANG) == process_->pid) {
            process_->pid = -1;
            if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
