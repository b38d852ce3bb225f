#pragma once
// Fetching whole files from the update server through the shared download client.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "payload/http.hpp"
#include "core/context.hpp"

namespace cvh::payload {

// A GET for `url` as the shared download client sends it for this context: the
// context's download time-outs and, in tests, the deployment's extra CA.
HttpRequest download_request(const Context& ctx, std::string url);

// The whole body of `url`, fetched with at most 3 attempts. Network faults and the
// statuses 408, 429 and 500 and above are retried after pauses of 1 and 2 units of
// ctx.timings.fetch_retry_pause; other statuses end at once. Fails with `HttpStatus`
// (the URL as passed, the status) or `Network` "network: {}" of the last attempt. A body
// announced or grown beyond max_bytes fails with `Message` "{url} is larger than expected"
// and is not retried. Blocks the calling thread, pauses included; a stop asked through
// ctx.stop ends a pause at once, and the fetch then fails with the last attempt's error.
Result<Bytes> fetch_bytes(const Context& ctx, const std::string& url, std::uint64_t max_bytes);

// The body of `url` streamed into `file` through the shared download client
// (HttpClient::download_to_file: a part file beside it, checked by `check`, renamed over
// it), with the attempts, pauses and errors of fetch_bytes; max_bytes caps the body as
// there. A failed check is not retried. Whatever fails leaves `file` as it was and no part
// file behind, so a body too large to hold in memory never has to be.
Status fetch_to_file(const Context& ctx, const std::string& url, const std::filesystem::path& file,
                     std::uint64_t max_bytes, const DownloadCheck& check);

// Everything before the last '/' or '\' of the text; the whole text when it holds neither.
std::string url_base(std::string_view text);

}  // namespace cvh::payload
