#pragma once
// The bridge program started for a test, its stdin a pipe the test holds open, with a
// profile of its own:
//   Linux    HOME=<root>/home and XDG_DATA_HOME=<root>/data
//   Windows  the known folders cannot be redirected per process, so the bridge uses the
//            Wine prefix's own profile; the tests run only in a throwaway prefix
//            (CVH_WINE_SCRATCH_PREFIX), and the launcher's data folder there is removed
//            before and after each test.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class BridgeProcess {
public:
    // `args` follow the bridge's own --port 0.
    explicit BridgeProcess(const std::filesystem::path& root, const std::vector<std::string>& args = {});
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    // Empty when this machine's profile may not be written (see above): skip the test.
    static std::string why_not_here();

    std::uint16_t port() const { return port_; }
    const std::string& first_line() const { return first_line_; }
    // The launcher's data folder the bridge writes.
    const std::filesystem::path& data_dir() const { return data_dir_; }
    void close_stdin();
    // Asks the bridge to stop as the system's stop signal does (Linux: SIGTERM).
    void terminate();
    // True once the process has ended by itself; the deadline only guards the suite.
    bool wait_exit();
    // The status it ended with, once wait_exit has seen it end (else -1; Linux: -1 as well
    // when a signal ended it).
    long exit_code() const { return exit_code_; }

private:
    struct Process;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
    std::string first_line_;
    std::filesystem::path data_dir_;
    long exit_code_ = -1;
};
