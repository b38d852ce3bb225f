#pragma once
// Read-only access to Steam's registry values. On Windows these live in the registry;
// Steam for Linux keeps the same tree in ~/.steam/registry.vdf under
// Registry/HKCU/... . Errors are operating-system style codes; callers treat any of
// them as "value absent".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"

namespace cvh::platform {

// Windows value type codes.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Operating-system error codes answered by this layer.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorBadFileType = 222;

enum class RegistryRoot { CurrentUser, LocalMachine };

struct RegistryValue {
    std::vector<std::uint8_t> bytes;
    std::uint32_t type = 0;
};

// An open key; closed when it goes out of scope.
class RegistryKey {
public:
    struct Impl;
    explicit RegistryKey(std::shared_ptr<const Impl> impl);
    ~RegistryKey();
    RegistryKey(RegistryKey&&) noexcept;
    RegistryKey& operator=(RegistryKey&&) noexcept;
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// `subkey` uses '\' between its parts, as on Windows ("Software\Valve\Steam"). Linux
// reads folders.steam_registry; Windows reads the registry itself.
std::expected<RegistryKey, int> open_registry_key(const Folders& folders, RegistryRoot root,
                                                  std::string_view subkey);
std::expected<RegistryValue, int> read_registry_value(const RegistryKey& key, std::string_view name);
std::expected<std::string, int> read_registry_string(const RegistryKey& key, std::string_view name);
// A 32-bit value; nothing when absent or not a DWORD.
std::optional<std::uint32_t> read_registry_dword(const RegistryKey& key, std::string_view name);

// Pure decoders of raw values, shared by every platform.
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ as little-endian UTF-16 (an odd trailing byte is
// ignored, an unpaired surrogate becomes U+FFFD), trailing NULs removed, and for
// REG_MULTI_SZ every inner NUL turned into '\n'. Other types: kErrorBadFileType.
std::expected<std::string, int> decode_registry_string(const RegistryValue& value);
// REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN of exactly 4 bytes; else nothing.
std::optional<std::uint32_t> decode_registry_dword(const RegistryValue& value);
// Type codes above REG_QWORD are refused with kErrorBadFileType.
std::expected<RegistryValue, int> check_registry_type(RegistryValue value);

}  // namespace cvh::platform
