// The self-update on Windows from end to end, under Wine: cvh-test-bridge.exe reads the
// loopback update server's feed, downloads the launcher's installer package, checks it
// against a minisign key made for the run (Debian's minisign on the Linux test host), runs
// the restore hook and starts the system's msiexec on it, which upgrades the installed
// launcher once the bridge has ended. The packages are the real ones, built for the test at
// two versions (CVH_TEST_UPDATE_PACKAGES, a Linux folder reached through Wine's Z: drive).
#include <windows.h>
#include <msi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_client.hpp"
#include "core/state.hpp"
#include "minisign_signer.hpp"
#include "steam/receipt.hpp"
#include "test_server.hpp"

namespace {

using namespace cvh::test::bridge;
using namespace std::chrono_literals;

// The launcher package's upgrade code, which every release keeps.
constexpr wchar_t kUpgradeCode[] = L"{808E7A46-EE9B-4EB9-9985-0CCD81CA1A14}";

std::string package_linux_path(std::string_view version) {
    return std::string(CVH_TEST_UPDATE_PACKAGES) + "/cvh-launcher-" + std::string(version) + ".msi";
}
fs::path package_path(std::string_view version) { return fs::path("Z:" + package_linux_path(version)); }

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 0.9.1 package's signature under `key`, naming its version.
std::string sign(const cvh::testing::HostMinisign& key) {
    return key.sign_file(package_linux_path("0.9.1"), "cvh-launcher 0.9.1");
}

fs::path system_program(const wchar_t* name) {
    std::wstring dir(MAX_PATH, L'\0');
    dir.resize(::GetSystemDirectoryW(dir.data(), MAX_PATH));
    return fs::path(dir) / name;
}

// Runs msiexec with `args` and answers its exit status (-1 when it did not start or end).
long msiexec(const std::wstring& args) {
    const fs::path program = system_program(L"msiexec.exe");
    std::wstring line = L"\"" + program.wstring() + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(info.hProcess, 180000) == WAIT_OBJECT_0) ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return static_cast<long>(code);
}

// The installed products of the launcher's upgrade code: product code and version.
std::vector<std::pair<std::wstring, std::string>> installed_launchers() {
    std::vector<std::pair<std::wstring, std::string>> out;
    for (DWORD i = 0;; ++i) {
        wchar_t code[39];
        if (::MsiEnumRelatedProductsW(kUpgradeCode, 0, i, code) != ERROR_SUCCESS) break;
        wchar_t version[64];
        DWORD size = 64;
        std::string text;
        if (::MsiGetProductInfoW(code, INSTALLPROPERTY_VERSIONSTRING, version, &size) == ERROR_SUCCESS)
            text = fs::path(version).string();
        out.emplace_back(code, text);
    }
    return out;
}
std::vector<std::string> installed_versions() {
    std::vector<std::string> out;
    for (const auto& [code, version] : installed_launchers()) out.push_back(version);
    return out;
}

int msiexec_processes() {
    int n = 0;
    const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry))
        if (::_wcsicmp(entry.szExeFile, L"msiexec.exe") == 0) ++n;
    ::CloseHandle(snap);
    return n;
}

// Polls until `done` holds; the deadline only keeps a broken run from hanging.
template <class F>
bool wait_until(F done, std::chrono::seconds deadline = 180s) {
    for (const auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

fs::path local_programs() {
    wchar_t* path = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) out = fs::path(path) / "Programs";
    ::CoTaskMemFree(path);
    return out;
}

struct UpdateServer {
    cvh::test::TestServer server;
    cvh::testing::HostMinisign key;
    std::vector<std::string> args() const {
        return {"--update-server", server.origin(), "--updater-key", key.public_key_b64(), "--ca",
                cvh::test::TestServer::ca_file().string()};
    }
    // Offers 0.9.1's package under `signature`, at `url` (by default this server's).
    void offer(const std::string& signature, std::string body, const std::string& url = {}) {
        const nlohmann::ordered_json feed = {
            {"version", "0.9.1"},
            {"notes", "Fixes."},
            {"platforms",
             {{"windows-x86_64",
               {{"url", url.empty() ? server.url("/files/setup.msi") : url}, {"signature", signature}}}}},
        };
        server.on("/update/latest.json", {.body = feed.dump()});
        server.on("/files/setup.msi", {.body = std::move(body)});
    }
};

class BridgeUpdate : public Bridge {
protected:
    UpdateServer update;
    cvh::Folders folders;
    fs::path receipt;

    void SetUp() override {
        if (const std::string why = BridgeProcess::why_not_here(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(installed_launchers().empty()) << "a launcher is installed in this prefix already";
        bridge_args = update.args();
        Bridge::SetUp();
        folders.data = bridge->data_dir();
        receipt = cvh::steam::workshop_activation_path(folders);
    }
    void TearDown() override {
        Bridge::TearDown();
        // The installer may still be finishing; then the prefix is left as it was found.
        wait_until([] { return msiexec_processes() == 0; });
        for (const auto& [code, version] : installed_launchers()) msiexec(L"/x " + code + L" /qn");
    }
    std::string install_update_error() {
        const Json answer = invoke({{"cmd", "install_update"}});
        return answer.value("ok", true) ? answer.dump() : answer.value("error", "");
    }
};

TEST_F(BridgeUpdate, APatchIsRefusedFirstThenThePassiveInstallerUpgradesTheLauncher) {
    ASSERT_EQ(msiexec(L"/i \"" + package_path("0.8.0").wstring() + L"\" /qn"), 0);
    ASSERT_EQ(installed_versions(), std::vector<std::string>{"0.8.0"});
    const fs::path program = local_programs() / "Corvanth Launcher" / "cvh-launcher.exe";
    ASSERT_TRUE(fs::exists(program));
    const std::string new_package = read_bytes(package_path("0.9.1"));
    ASSERT_FALSE(new_package.empty());
    update.offer(sign(update.key), new_package);

    cvh::State patched;
    patched.active_patch = cvh::ActivePatch{};
    ASSERT_TRUE(cvh::save_state(folders, patched));
    EXPECT_EQ(install_update_error(),
              "Your game install is still patched from a session that has not finished. Restart the launcher so it "
              "can restore the install, then update.");
    EXPECT_EQ(update.server.count("/files/setup.msi"), 0u);
    EXPECT_EQ(installed_versions(), std::vector<std::string>{"0.8.0"});

    ASSERT_TRUE(cvh::save_state(folders, cvh::State{}));
    fs::create_directories(receipt.parent_path());
    std::ofstream(receipt) << "left by a session\n";
    // The bridge ends as the installer starts, so the answer may never come.
    exchange(conn, "POST", "/__ipc/invoke", R"({"cmd":"install_update"})", host());
    ASSERT_TRUE(bridge->wait_exit()) << "the bridge did not end";
    EXPECT_EQ(bridge->exit_code(), 0);
    EXPECT_FALSE(fs::exists(receipt)) << "the restore hook did not run";
    EXPECT_EQ(update.server.requests("/files/setup.msi").at(0).values("Accept"),
              std::vector<std::string>{"application/octet-stream"});

    EXPECT_TRUE(wait_until([] { return installed_versions() == std::vector<std::string>{"0.9.1"}; }))
        << "installed: " << ::testing::PrintToString(installed_versions());
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(BridgeUpdate, TamperedForeignOrPlainPackagesRunNothing) {
    const std::string package = read_bytes(package_path("0.9.1"));
    ASSERT_FALSE(package.empty());
    const std::string signature = sign(update.key);
    const cvh::testing::HostMinisign other;
    struct Case {
        const char* name;
        std::string signature, body, url, text;
    } cases[] = {
        {"tampered", signature, package + "x", "", "launcher update: the update's signature does not match the file"},
        {"another key", sign(other), package, "", "launcher update: the update was signed by another key"},
        {"plain http", signature, package, "http://127.0.0.1:1/setup.msi",
         "launcher update: the update's address http://127.0.0.1:1/setup.msi is not an https address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update.offer(c.signature, c.body, c.url);
        EXPECT_EQ(install_update_error(), c.text);
        EXPECT_EQ(msiexec_processes(), 0);
        EXPECT_FALSE(fs::exists(bridge->data_dir() / "update")) << "nothing is written";
    }
    EXPECT_TRUE(installed_launchers().empty());
    // Still running, and it answers.
    EXPECT_EQ(invoke({{"cmd", "get_films_choices"}})["ok"], true);
}

}  // namespace
