// Test helper: reads back what the installer package left, through the calls the desktop
// itself uses, so the package test checks the real shortcut and the installer's own record
// rather than files it guesses at.
//
//   cvh-package-probe shortcut FILE.lnk    prints  target PATH / workdir PATH / icon PATH INDEX
//   cvh-package-probe products UPGRADE-CODE
//       prints one line per installed product of that upgrade code:
//       product {CODE} VERSION user|machine
//   cvh-package-probe entry {PRODUCT-CODE}
//       prints what the installed-programs list shows of the product beside its name and
//       version, as the Windows Installer answers it: icon PATH / location PATH (empty when
//       the product has none)
//
// Exits 1 when the shortcut cannot be read, the products cannot be listed or the product
// is not installed.
#include <windows.h>
#include <msi.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wide.hpp"

namespace {

using cvh::platform::windows::to_utf8;

int read_shortcut(const wchar_t* path) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    int rc = 1;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(path, STGM_READ))) {
        wchar_t target[MAX_PATH] = {};
        wchar_t dir[MAX_PATH] = {};
        wchar_t icon[MAX_PATH] = {};
        int index = -1;
        // The raw path: the target as stored, not one the shell would search for.
        if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
            SUCCEEDED(link->GetWorkingDirectory(dir, MAX_PATH)) &&
            SUCCEEDED(link->GetIconLocation(icon, MAX_PATH, &index))) {
            std::printf("target %s\nworkdir %s\nicon %s %d\n", to_utf8(target).c_str(), to_utf8(dir).c_str(),
                        to_utf8(icon).c_str(), index);
            rc = 0;
        }
    }
    if (file) file->Release();
    if (link) link->Release();
    CoUninitialize();
    return rc;
}

// The installation context of one product: per-user (managed or not) or per-machine.
const char* context_of(const std::wstring& code) {
    for (DWORD i = 0;; ++i) {
        wchar_t found[39] = {};
        MSIINSTALLCONTEXT context = MSIINSTALLCONTEXT_NONE;
        if (MsiEnumProductsExW(nullptr, nullptr, MSIINSTALLCONTEXT_ALL, i, found, &context, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return "unknown";
        if (_wcsicmp(found, code.c_str()) == 0) return context == MSIINSTALLCONTEXT_MACHINE ? "machine" : "user";
    }
}

int list_products(const wchar_t* upgrade_code) {
    std::vector<std::wstring> codes;
    for (DWORD i = 0;; ++i) {
        wchar_t code[39] = {};
        const UINT r = MsiEnumRelatedProductsW(upgrade_code, 0, i, code);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) {
            std::fprintf(stderr, "MsiEnumRelatedProducts: %u\n", r);
            return 1;
        }
        codes.emplace_back(code);
    }
    for (const std::wstring& code : codes) {
        wchar_t version[64] = {};
        DWORD n = 64;
        if (MsiGetProductInfoW(code.c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &n) != ERROR_SUCCESS)
            version[0] = L'\0';
        std::printf("product %s %s %s\n", to_utf8(code).c_str(), version[0] ? to_utf8(version).c_str() : "-",
                    context_of(code));
    }
    return 0;
}

// One of the product's properties, "" when it has none; nullopt when the product is unknown.
std::optional<std::wstring> product_info(const wchar_t* code, const wchar_t* property) {
    DWORD n = 0;
    wchar_t empty[1] = {};
    UINT r = MsiGetProductInfoW(code, property, empty, &n);
    if (r == ERROR_UNKNOWN_PROPERTY) return std::wstring();
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return std::nullopt;
    std::wstring value(n + 1, L'\0');
    n = static_cast<DWORD>(value.size());
    r = MsiGetProductInfoW(code, property, value.data(), &n);
    if (r == ERROR_UNKNOWN_PROPERTY) return std::wstring();
    if (r != ERROR_SUCCESS) return std::nullopt;
    value.resize(n);
    return value;
}

int read_entry(const wchar_t* code) {
    const auto icon = product_info(code, INSTALLPROPERTY_PRODUCTICON);
    const auto location = product_info(code, INSTALLPROPERTY_INSTALLLOCATION);
    if (!icon || !location) {
        std::fputs("the product is not installed\n", stderr);
        return 1;
    }
    std::printf("icon %s\nlocation %s\n", to_utf8(*icon).c_str(), to_utf8(*location).c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"shortcut") == 0) return read_shortcut(argv[2]);
    if (argc == 3 && std::wcscmp(argv[1], L"products") == 0) return list_products(argv[2]);
    if (argc == 3 && std::wcscmp(argv[1], L"entry") == 0) return read_entry(argv[2]);
    std::fputs("usage: cvh-package-probe shortcut FILE.lnk | products UPGRADE-CODE | entry PRODUCT-CODE\n", stderr);
    return 2;
}
