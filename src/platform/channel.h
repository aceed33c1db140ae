// A binary message channel from the native side to one page. The page opens it and passes it
// by reference as a command argument; the command's owner then sends whole binary messages,
// which the page receives in order, one message per send.
//
// send() never blocks and may be called from any thread. A channel dies when the page that
// opened it goes away (navigation, reload, window closed, web process gone); every later send
// fails.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace platform {

class Channel {
 public:
  virtual ~Channel() = default;

  // Queues one message. Fails with "Channel closed." once the page's end is gone.
  virtual core::Status send(std::span<const std::uint8_t> message) = 0;
  // Queues several messages in order, handed to the page together where the transport can (one
  // write for all of them); the page still receives them one message each. Fails like send.
  virtual core::Status send_all(std::span<const std::span<const std::uint8_t>> messages) {
    for (const auto message : messages) QS_TRY(send(message));
    return {};
  }
  virtual bool alive() const = 0;
  // The page's own number for the channel.
  virtual std::uint64_t id() const = 0;
};

using ChannelRef = std::shared_ptr<Channel>;

inline constexpr const char* kChannelClosed = "Channel closed.";

}  // namespace platform
