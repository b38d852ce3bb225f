#include "app/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace cvh::app {

namespace {

std::string_view expected_text(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text: return "a string";
        case ArgKind::OptionalText: return "a string or null";
        case ArgKind::Bool: return "a boolean";
        case ArgKind::U32: return "u32";
        case ArgKind::U16: return "u16";
        case ArgKind::Number: return "f64";
    }
    return "a value";
}

// How the mismatch reads to whoever debugs the page: what was sent, what was wanted.
std::string found_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "value";
}

std::string invalid(std::string_view command, const ArgSpec& spec, std::string_view what) {
    return fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command, what);
}

std::string invalid_type(std::string_view command, const ArgSpec& spec, const Json& v) {
    return invalid(command, spec, fmt::format("invalid type: {}, expected {}", found_text(v), expected_text(spec.kind)));
}

// Only integers written as integers count: nlohmann keeps a literal with a fraction or an
// exponent (4096.0, 4e3) as a floating-point value, and those are refused here.
std::expected<ArgValue, std::string> read_unsigned(std::string_view command, const ArgSpec& spec, const Json& v,
                                                   std::uint64_t max) {
    // A page's JSON text gives every non-negative integer as unsigned; a value built in code
    // may hold one as signed.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) return std::unexpected(invalid(command, spec, fmt::format("invalid value: integer `{}`, expected {}", n, expected_text(spec.kind))));
        if (spec.kind == ArgKind::U16) return ArgValue{static_cast<std::uint16_t>(n)};
        return ArgValue{static_cast<std::uint32_t>(n)};
    }
    if (v.is_number_integer()) {  // negative
        return std::unexpected(invalid(command, spec, fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected_text(spec.kind))));
    }
    return std::unexpected(invalid_type(command, spec, v));
}

}  // namespace

std::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgSource& source, const ArgSpec& spec) {
    if (source.raw_bytes) {
        return std::unexpected(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command, spec.key));
    }
    const Json* v = nullptr;
    if (source.args.is_object()) {
        const auto it = source.args.find(spec.key);
        if (it != source.args.end()) v = &*it;
    }
    if (spec.kind == ArgKind::OptionalText) {
        if (v == nullptr || v->is_null()) return ArgValue{std::optional<std::string>{}};
        if (v->is_string()) return ArgValue{std::optional<std::string>{v->get<std::string>()}};
        return std::unexpected(invalid_type(command, spec, *v));
    }
    if (v == nullptr) return std::unexpected(fmt::format("command {} missing required key {}", command, spec.key));

    switch (spec.kind) {
        case ArgKind::Text:
            if (v->is_string()) return ArgValue{v->get<std::string>()};
            break;
        case ArgKind::Bool:
            if (v->is_boolean()) return ArgValue{v->get<bool>()};
            break;
        case ArgKind::U32: return read_unsigned(command, spec, *v, std::numeric_limits<std::uint32_t>::max());
        case ArgKind::U16: return read_unsigned(command, spec, *v, std::numeric_limits<std::uint16_t>::max());
        case ArgKind::Number:
            if (v->is_number()) return ArgValue{v->get<double>()};
            break;
        case ArgKind::OptionalText: break;  // handled above
    }
    return std::unexpected(invalid_type(command, spec, *v));
}

std::expected<ArgValues, std::string> read_args(std::string_view command, const ArgSource& source,
                                                const std::vector<ArgSpec>& specs) {
    ArgValues values;
    values.reserve(specs.size());
    for (const auto& spec : specs) {
        auto value = read_arg(command, source, spec);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return values;
}

}  // namespace cvh::app
