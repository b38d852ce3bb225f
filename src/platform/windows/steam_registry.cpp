// Windows: Steam's values are read from the registry itself, read only.
#include "platform/steam_registry.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/wide.hpp"

namespace cvh::platform {

using windows::to_wide;

// Owns one open HKEY. Copying is barred because two copies would close the same key twice.
struct RegistryKey::Impl {
    HKEY key = nullptr;
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (key != nullptr) RegCloseKey(key);
    }
};

RegistryKey::RegistryKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::~RegistryKey() = default;
// A moved-from key has no Impl, so impl() must not be called on it until it is assigned again.
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

std::expected<RegistryKey, int> open_registry_key(const Folders& /*folders*/, RegistryRoot root,
                                                  std::string_view subkey) {
    const HKEY base = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::wstring name = to_wide(subkey);
    auto impl = std::make_shared<RegistryKey::Impl>();
    const LSTATUS rc = RegOpenKeyExW(base, name.c_str(), 0, KEY_READ, &impl->key);
    if (rc != ERROR_SUCCESS) {
        // Keeps the destructor from closing a key that was never opened.
        impl->key = nullptr;
        return std::unexpected(static_cast<int>(rc));
    }
    return RegistryKey(std::move(impl));
}

std::expected<RegistryValue, int> read_registry_value(const RegistryKey& key, std::string_view name) {
    const std::wstring value_name = to_wide(name);
    RegistryValue v;
    v.bytes.resize(2048);
    for (;;) {
        DWORD type = 0;
        // In: the room in the buffer; out: the value's size in bytes. It is therefore set afresh
        // on each round.
        DWORD size = static_cast<DWORD>(v.bytes.size());
        const LSTATUS rc =
            RegQueryValueExW(key.impl().key, value_name.c_str(), nullptr, &type, v.bytes.data(), &size);
        // Growing by at least one byte guarantees progress: a 5000-byte value takes the buffer
        // from 2048 to 5000, and a reported size of 2048 or less still gives 2049.
        if (rc == ERROR_MORE_DATA) {
            // The value may grow again before the next call; the loop asks until it fits.
            v.bytes.resize(std::max<std::size_t>(size, v.bytes.size() + 1));
            continue;
        }
        if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<int>(rc));
        // Cuts the buffer to what was stored. A DWORD leaves 4 of the 2048 bytes, and
        // decode_registry_dword accepts exactly 4.
        v.bytes.resize(size);
        v.type = type;
        return check_registry_type(std::move(v));
    }
}

// A missing value, a failed read and a wrong type all give the same empty answer.
std::optional<std::uint32_t> read_registry_dword(const RegistryKey& key, std::string_view name) {
    auto v = read_registry_value(key, name);
    if (!v) return std::nullopt;
    return decode_registry_dword(*v);
}

}  // namespace cvh::platform
