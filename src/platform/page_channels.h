// The channels one page has opened, for the web view layer. A page's channels live as long as
// the page: a new document, a crashed web process or a closed window kills them all at once.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/channel.h"
#include "platform/web_app.h"

namespace platform {

// Evaluates channel deliveries in the page for the script transport; main thread only. Holds
// no reference: the window clears it when its view goes away.
struct ScriptTarget {
  WebKitWebView* view = nullptr;
};

class PageChannels {
 public:
  PageChannels(ChannelTransport transport, std::shared_ptr<ScriptTarget> target)
      : transport_(transport), target_(std::move(target)) {}

  // The channel with this number, made on first use: the page's stream request and the command
  // that receives the channel as an argument may arrive in either order. Null once dead.
  ChannelRef get_or_create(std::uint64_t id);

  // The page's stream request for a channel (stream transport): answers it with the read end
  // of a pipe that the channel writes its framed messages to.
  void attach_stream(std::uint64_t id, WebKitURISchemeRequest* request);

  // Every channel of the page fails from now on.
  void kill_all();

  ChannelTransport transport() const { return transport_; }

 private:
  std::mutex mutex_;
  bool dead_ = false;
  ChannelTransport transport_;
  std::shared_ptr<ScriptTarget> target_;
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels_;
};

}  // namespace platform
