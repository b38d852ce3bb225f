/*
 * Turns one command-line flag and its value into a change to the deployment or the timings. There
 * are three outcomes: true when the flag was applied, false when it is not known here, and an
 * error text when a --timing setting is bad. Both lookups walk a table of names and member
 * pointers, so one loop serves all the fields in a table.
 */
#include "app/test_flags.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace cvh::app {
namespace {

using TimingField = std::chrono::milliseconds Timings::*;
// Names are matched exactly, and a field without a row here cannot be set by --timing.
constexpr std::pair<std::string_view, TimingField> kTimingFields[] = {
    {"download_connect_timeout", &Timings::download_connect_timeout},
    {"download_read_timeout", &Timings::download_read_timeout},
    {"fetch_retry_pause", &Timings::fetch_retry_pause},
    {"progress_interval", &Timings::progress_interval},
    {"start_wait", &Timings::start_wait},
    {"start_poll", &Timings::start_poll},
    {"stamp_wait", &Timings::stamp_wait},
    {"stamp_poll", &Timings::stamp_poll},
    {"gone_missing_for", &Timings::gone_missing_for},
    {"gone_after_launch", &Timings::gone_after_launch},
    {"join_poll", &Timings::join_poll},
    {"press_first_wait", &Timings::press_first_wait},
    {"press_period", &Timings::press_period},
    {"films_first_wait", &Timings::films_first_wait},
    {"films_period", &Timings::films_period},
    {"link_accept_poll", &Timings::link_accept_poll},
    {"link_accept_error_pause", &Timings::link_accept_error_pause},
    {"link_handshake_timeout", &Timings::link_handshake_timeout},
    {"relay_connect_timeout", &Timings::relay_connect_timeout},
    {"relay_request_timeout", &Timings::relay_request_timeout},
    {"upload_retry_pause", &Timings::upload_retry_pause},
    {"watch_retry_pause", &Timings::watch_retry_pause},
    {"watch_head_refresh", &Timings::watch_head_refresh},
    {"watch_missing_head_refresh", &Timings::watch_missing_head_refresh},
    {"watch_missing_poll", &Timings::watch_missing_poll},
    {"query_budget", &Timings::query_budget},
    {"shutdown_grace", &Timings::shutdown_grace},
};

// "NAME=MS": one field of the timings in whole milliseconds.
std::expected<bool, std::string> set_timing(Timings& timings, std::string_view setting) {
    const auto eq = setting.find('=');
    // Without an equals sign the whole setting is the name, so "start_wait" still finds its field
    // and is then refused for its empty value, not as an unknown name.
    const std::string_view name = setting.substr(0, eq == std::string_view::npos ? setting.size() : eq);
    for (const auto& [field_name, field] : kTimingFields) {
        if (field_name != name) continue;
        const std::string digits(eq == std::string_view::npos ? std::string_view{} : setting.substr(eq + 1));
        char* end = nullptr;
        // strtoull sets errno on overflow but never clears it, so an old ERANGE would make a good
        // number look bad.
        errno = 0;
        const unsigned long long ms = std::strtoull(digits.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value, so "-5" is caught by its first
        // character; "250ms" is caught because parsing stops at the m. The upper bound keeps the
        // cast to the signed count below from changing the value.
        if (digits.empty() || *end != '\0' || digits.front() == '-' || errno == ERANGE ||
            ms > static_cast<unsigned long long>(std::chrono::milliseconds::max().count()))
            return std::unexpected(fmt::format("--timing {}: the value must be whole milliseconds", setting));
        timings.*field = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
        return true;
    }
    return std::unexpected(fmt::format("--timing {}: no timing of that name", setting));
}

}  // namespace

std::expected<bool, std::string> apply_test_flag(Deployment& deployment, Timings& timings, std::string_view flag,
                                                 const std::string& value) {
    using Field = std::string Deployment::*;
    // Only std::string members fit this table. The value is stored as given, with no check of its
    // form.
    constexpr std::pair<std::string_view, Field> kTextFields[] = {
        {"--update-server", &Deployment::update_server}, {"--manifest-key", &Deployment::manifest_key_hex},
        {"--updater-key", &Deployment::updater_key_b64}, {"--relay", &Deployment::relay_url},
        {"--steam-api", &Deployment::steam_api_url},     {"--press-key", &Deployment::press_key_hex},
        {"--films-prefix", &Deployment::films_prefix},
    };
    for (const auto& [name, field] : kTextFields) {
        if (flag != name) continue;
        deployment.*field = value;
        return true;
    }
    if (flag == "--ca") {
        deployment.extra_ca = value;
        return true;
    }
    if (flag == "--timing") return set_timing(timings, value);
    // Not an error here: the caller decides what an unknown flag means.
    return false;
}

}  // namespace cvh::app
