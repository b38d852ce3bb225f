#pragma once
// A tolerant reader for Steam's KeyValues text files (libraryfolders.vdf,
// loginusers.vdf, appworkshop_108600.acf, registry.vdf). It never fails: what it cannot
// make sense of is skipped, and a damaged file yields the pairs that could be read.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cvh {

struct VdfValue;
using VdfPair = std::pair<std::string, VdfValue>;
using VdfObject = std::vector<VdfPair>;

// A string, or an ordered list of pairs whose keys may repeat.
struct VdfValue {
    std::variant<std::string, VdfObject> value;

    bool is_string() const { return std::holds_alternative<std::string>(value); }
    bool is_object() const { return std::holds_alternative<VdfObject>(value); }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    const VdfObject* as_object() const { return std::get_if<VdfObject>(&value); }
};

// Blocks deeper than this below the root come back empty.
inline constexpr int kVdfMaxDepth = 32;

// Always answers an object (the root).
VdfValue parse_vdf(std::string_view text);

// The value of the first child whose key equals `key` with ASCII letter case ignored;
// null when there is none or when the node is a string.
const VdfValue* vdf_find(const VdfValue& node, std::string_view key);
// The string value of the first matching child; null when absent or a block.
const std::string* vdf_find_string(const VdfValue& node, std::string_view key);

}  // namespace cvh
