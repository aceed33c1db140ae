// The terminal output channel: how a session's messages reach the attached renderer over a
// binary channel the page opened. Every message is one channel send of a tag byte and a
// payload:
//
//   0 {"kind":"attached","attachment":{...}}                      compact JSON header
//   0 {"kind":"state","diagnostics":{...}}
//   0 {"kind":"output","attachment_id":"…","sequence":7,"end_offset":8192,"length":4096}
//   1 <exactly "length" bytes of terminal output>                 only after its header
//
// Output bytes are copied once, behind the tag, and never escaped. The renderer acknowledges
// each output message with `terminal_control` {"kind":"ack", sequence, end_offset}; the session
// keeps at most 512 messages and 100,000 bytes unacknowledged.
//
//   QS_TRY(session->attach(read_only, terminal::ipc::sink(channel)));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/channel.h"
#include "terminal/flow.h"

namespace terminal::ipc {

inline constexpr std::string_view kRendererDetached = "Terminal renderer detached.";
inline constexpr std::uint8_t kTagHeader = 0;
inline constexpr std::uint8_t kTagOutput = 1;

// Sends the tag and the payload as one message; any refusal of the channel becomes
// "Terminal renderer detached.".
[[nodiscard]] core::Status raw(platform::Channel& channel, std::uint8_t tag,
                               std::span<const std::uint8_t> payload);

// The compact JSON header of a packet (for output: without its bytes).
[[nodiscard]] std::string header(const Packet& packet);

// The output sink of an attachment: each packet becomes its header, and output its raw
// message after a header that was sent. Called under the session's flow lock; never blocks.
[[nodiscard]] Sink sink(platform::ChannelRef channel);

}  // namespace terminal::ipc
