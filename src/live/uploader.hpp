#pragma once
// The cast uploader (thread "live-upload"): PUTs the cast's segments to the relay one
// after another, skips the oldest when it falls behind, retries a failed upload twice,
// stops for good on a refused token, reports each upload to the game and ends the stream
// on the relay when the cast is over.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "live/cast_encoder.hpp"
#include "live/mpsc.hpp"
#include "live/link.hpp"

namespace cvh::live {

// UploadSegment (cast_encoder.hpp): a finished segment's number and bytes, sent unchanged.
struct UploadEnd {};
using UploadItem = std::variant<UploadSegment, UploadEnd>;
inline constexpr std::size_t upload_queue_items = 64;

// Pending segments above this many are dropped, oldest first, down to upload_keep.
inline constexpr std::size_t upload_backlog_limit = 6;
inline constexpr std::size_t upload_keep = 5;

// Returns once the end marker has come (or every sender is gone) and every pending
// segment has been handled, after the relay's end request.
void run_cast_uploader(const Context& ctx, mpsc::Receiver<UploadItem> segments, LinkSender sender, std::string relay,
                       std::string token, std::string stream_id);

// The cast encoder's way to the uploader: a queue of 64 with the thread "live-upload"
// behind it. offer() never waits; finish() puts the end marker in (waiting for room) and
// waits for the uploader to end, after its end request. If the thread cannot start,
// every offer fails, so each segment counts as dropped.
std::unique_ptr<SegmentSink> start_uploader(const Context& ctx, LinkSender sender, std::string relay,
                                            std::string token, std::string stream_id);

}  // namespace cvh::live
