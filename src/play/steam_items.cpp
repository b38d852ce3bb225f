#include "play/steam_items.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "payload/http.hpp"

namespace cvh::play {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kDetailsPath = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";
// Far beyond what 100 items' details take; only a broken server comes near it.
constexpr std::uint64_t kMaxAnswerBytes = 16u << 20;

// The Web API's own client (connect 5 s, whole request 10 s), made by the first call that
// gets one and kept for the process, so that a later Play reuses its connection and TLS
// session instead of opening new ones. A client that cannot be made fails that call; the
// next one tries again.
Result<payload::HttpClient> web_api_client() {
    static std::mutex mu;
    static std::optional<payload::HttpClient> client;
    std::lock_guard lock(mu);
    if (!client) {
        payload::ClientSettings settings;
        settings.connect_timeout = 5s;
        settings.total_timeout = 10s;
        client = CVH_TRY(payload::HttpClient::create(settings));
    }
    return *client;
}

// application/x-www-form-urlencoded: unreserved bytes as they are, space as '+', the
// rest as %XX.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string steam_items_form(const std::vector<std::string>& chunk) {
    std::string body = "itemcount=" + std::to_string(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i)
        body += "&" + form_encode(fmt::format("publishedfileids[{}]", i)) + "=" + form_encode(chunk[i]);
    return body;
}

Status merge_steam_items(std::string_view body, steam::SteamItemInfoMap& into) {
    Json answer;
    try {
        answer = Json::parse(body);
    } catch (const Json::exception& e) {
        return fail(err::Message{fmt::format("the Workshop API answered no JSON: {}", e.what())});
    }
    const Json* response = member(answer, "response");
    const Json* details = response ? member(*response, "publishedfiledetails") : nullptr;
    if (!details || !details->is_array()) return {};
    for (const Json& item : *details) {
        if (json_u64_text(member(item, "result")) != 1) continue;
        const Json* id = member(item, "publishedfileid");
        if (!id || !id->is_string()) continue;
        const std::uint64_t updated = json_u64_text(member(item, "time_updated"));
        if (updated == 0) continue;
        into[id->get<std::string>()] = steam::SteamItemInfo{updated, json_u64_text(member(item, "file_size"))};
    }
    return {};
}

Result<steam::SteamItemInfoMap> fetch_steam_item_info(const Context& ctx, const std::vector<std::string>& ids) {
    steam::SteamItemInfoMap items;
    if (ids.empty()) return items;
    const auto client = CVH_TRY(web_api_client());
    const std::string url = ctx.deployment.steam_api_url + std::string(kDetailsPath);
    for (std::size_t at = 0; at < ids.size(); at += kSteamItemsPerRequest) {
        const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                             ids.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(ids.size(), at + kSteamItemsPerRequest)));
        payload::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = steam_items_form(chunk);
        request.extra_ca = ctx.deployment.extra_ca;
        const StopToken stop = ctx.stop;
        request.stopped = [stop] { return stop.stop_requested(); };
        const auto answer = CVH_TRY(client.fetch(request, kMaxAnswerBytes));
        if (answer.head.status < 200 || answer.head.status > 299)
            return fail(err::HttpStatus{url, answer.head.status});
        CVH_TRY(merge_steam_items(
            std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()), items));
    }
    return items;
}

}  // namespace cvh::play
