#pragma once
// The page's origin in the Windows web view: a plain-HTTP host that never reaches the
// network, every request under it answered from the embedded table.

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace cvh::shell {

inline constexpr std::string_view kWebViewOrigin = "http://cvh.localhost";

// One response of the origin, in the parts the web view's response takes.
struct OriginResponse {
    int status = 0;
    std::string reason;
    std::string headers;  // "Name: value" lines joined by CR LF
    std::string body;
};

// What the origin answers for the address `uri` the web view asks for: the asset of its
// path (query and fragment dropped; see resolve_asset) with 200, its content type and,
// for a document, the policy. An address outside the origin, or a table that has nothing
// for it, answers 404 with an empty body.
OriginResponse answer_origin_request(const AppConfig& config, std::string_view uri);

}  // namespace cvh::shell
