#pragma once
// Reading a command's named arguments out of the page's JSON object. Each argument has
// a fixed type; a value of another JSON type, out of range, or an integer written with
// a fraction or exponent is refused with a text the page can show.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvh::app {

using Json = nlohmann::ordered_json;

enum class ArgKind { Text, OptionalText, Bool, U32, U16, Number };

struct ArgSpec {
    std::string_view key;  // camelCase, matched exactly
    ArgKind kind;
};

// One read value; the alternative follows the kind (Text: string, OptionalText:
// optional<string>, Bool: bool, U32: uint32_t, U16: uint16_t, Number: double).
using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint32_t, std::uint16_t, double>;
using ArgValues = std::vector<ArgValue>;

// What the page's call carries as arguments.
struct ArgSource {
    const Json& args;      // normally an object; anything else holds no key
    bool raw_bytes = false;  // the call carried bytes instead of JSON
};

// Reads one argument of `command`; on failure, the text the call is answered with.
std::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgSource& source, const ArgSpec& spec);

// Reads the arguments in the order given; stops at the first that fails.
std::expected<ArgValues, std::string> read_args(std::string_view command, const ArgSource& source,
                                                const std::vector<ArgSpec>& specs);

}  // namespace cvh::app
