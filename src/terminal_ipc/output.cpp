/*
 * Turns session packets into tagged binary messages for the renderer's channel. The sink writes a
 * packet's JSON header and, for terminal output, puts the raw bytes in a second message handed
 * over in the same call. A refused send comes back to the session as a failed status.
 */
#include "terminal_ipc/output.h"

#include <cstring>
#include <vector>

namespace terminal::ipc {
namespace {

// Borrows the text without copying, so the text must outlive the send.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Has one overload per packet kind; a new kind without one does not compile.
struct HeaderWriter {
  std::string& out;
  void operator()(const Diagnostics& diagnostics) const {
    out += R"({"kind":"state","diagnostics":)";
    out += core::json::write(diagnostics.to_json());
    out += '}';
  }
  void operator()(const Attachment& attachment) const {
    out += R"({"kind":"attached","attachment":)";
    out += attachment.to_compact();
    out += '}';
  }
  void operator()(const OutputPacket& output) const {
    out += R"({"kind":"output","attachment_id":)";
    // The id goes through the JSON writer so that quotes or control characters in it are escaped.
    out += core::json::write(Json(output.attachment_id));
    out += R"(,"sequence":)";
    out += std::to_string(output.sequence);
    out += R"(,"end_offset":)";
    out += std::to_string(output.end_offset);
    out += R"(,"length":)";
    out += std::to_string(output.bytes.size());
    out += '}';
  }
};

}  // namespace

core::Status raw(platform::Channel& channel, std::uint8_t tag,
                 std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> message(payload.size() + 1);
  message[0] = tag;
  // Skipped when empty, since memcpy must not be given a null pointer even for zero bytes.
  if (!payload.empty()) std::memcpy(message.data() + 1, payload.data(), payload.size());
  if (!channel.send(message)) return core::fail(std::string(kRendererDetached));
  return {};
}

std::string header(const Packet& packet) {
  std::string out;
  out.reserve(128);
  std::visit(HeaderWriter{out}, packet);
  return out;
}

Sink sink(platform::ChannelRef channel) {
  QS_CHECK(channel != nullptr, "an output sink needs a channel");
  return [channel = std::move(channel)](Packet packet) -> core::Status {
    const auto* output = std::get_if<OutputPacket>(&packet);
    if (output == nullptr) return raw(*channel, kTagHeader, bytes_of(header(packet)));
    // A raw message always follows the header that announces its length, never alone: both go
    // to the page together.
    const std::string text = header(packet);
    // One buffer holds both messages. With a 90-byte header and 4096 output bytes it has 4188
    // bytes: the second tag sits at index 91 and the output starts at 92.
    std::vector<std::uint8_t> both(text.size() + 1 + output->bytes.size() + 1);
    both[0] = kTagHeader;
    std::memcpy(both.data() + 1, text.data(), text.size());
    both[text.size() + 1] = kTagOutput;
    if (!output->bytes.empty()) {
      std::memcpy(both.data() + text.size() + 2, output->bytes.data(), output->bytes.size());
    }
    const std::span<const std::uint8_t> all(both);
    // Splits at the second tag, giving 91 and 4097 bytes in that example.
    const std::span<const std::uint8_t> messages[2] = {all.first(text.size() + 1),
                                                       all.subspan(text.size() + 1)};
    if (!channel->send_all(messages)) return core::fail(std::string(kRendererDetached));
    return {};
  };
}

}  // namespace terminal::ipc
