#include "platform/page_channels.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/main_loop.h"

namespace platform {
namespace {

// Messages queued for a page that is not reading are bounded: past this the channel is treated
// as broken rather than growing without end.
constexpr std::size_t kMaxBacklog = 64u << 20;

class PageChannel : public Channel {
 public:
  virtual void kill() = 0;
};

// Frames each message as a 4-byte little-endian length and the bytes, and writes the frames
// to a pipe whose read end is the body of the page's streaming response. The very first byte
// on the pipe is a one-byte prelude: the page's fetch() resolves only once a body byte arrives.
class StreamChannel final : public PageChannel, public std::enable_shared_from_this<StreamChannel> {
 public:
  explicit StreamChannel(std::uint64_t id) : id_(id) {}
  ~StreamChannel() override {
    if (fd_ >= 0) ::close(fd_);
  }

  core::Status send(std::span<const std::uint8_t> message) override {
    return send_all(std::span(&message, 1));
  }

  core::Status send_all(std::span<const std::span<const std::uint8_t>> messages) override {
    std::lock_guard lock(mutex_);
    if (dead_) return core::fail(kChannelClosed);
    for (const auto message : messages) {
      if (message.size() > 0xffffffffu || pending() + message.size() + 4 > kMaxBacklog) {
        die_locked();
        return core::fail(kChannelClosed);
      }
      const auto n = static_cast<std::uint32_t>(message.size());
      const char header[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff),
                              char((n >> 24) & 0xff)};
      backlog_.append(header, 4);
      backlog_.append(reinterpret_cast<const char*>(message.data()), message.size());
    }
    if (fd_ >= 0 && !watching_) flush_locked();
    if (dead_) return core::fail(kChannelClosed);
    return {};
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !dead_;
  }

  std::uint64_t id() const override { return id_; }

  void kill() override {
    std::lock_guard lock(mutex_);
    die_locked();
  }

  // Main thread: the page's stream request arrived.
  void attach(int write_fd) {
    std::lock_guard lock(mutex_);
    if (dead_ || fd_ >= 0) {
      ::close(write_fd);
      return;
    }
    fd_ = write_fd;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    backlog_.insert(offset_, 1, '\0');
    flush_locked();
  }

 private:
  std::size_t pending() const { return backlog_.size() - offset_; }

  void flush_locked() {
    while (pending() > 0) {
      const ssize_t n = ::write(fd_, backlog_.data() + offset_, pending());
      if (n > 0) {
        offset_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch_locked();
        break;
      }
      die_locked();  // EPIPE: the page closed its end
      return;
    }
    if (offset_ > 0 && (pending() == 0 || offset_ > backlog_.size() / 2)) {
      backlog_.erase(0, offset_);
      offset_ = 0;
    }
  }

  void watch_locked() {
    if (watching_) return;
    watching_ = true;
    watch_id_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd_, GIOCondition(G_IO_OUT | G_IO_ERR | G_IO_HUP),
        [](gint, GIOCondition condition, gpointer data) -> gboolean {
          auto& self = *static_cast<std::shared_ptr<StreamChannel>*>(data);
          std::lock_guard lock(self->mutex_);
          if (self->dead_) return G_SOURCE_REMOVE;
          if (condition & (G_IO_ERR | G_IO_HUP)) {
            self->watching_ = false;
            self->die_locked();
            return G_SOURCE_REMOVE;
          }
          self->watching_ = false;
          self->flush_locked();
          // flush_locked re-arms a watch of its own when the pipe is still full.
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<StreamChannel>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<StreamChannel>*>(data); });
  }

  void die_locked() {
    if (dead_) return;
    dead_ = true;
    if (watching_) {
      g_source_remove(watch_id_);
      watching_ = false;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    backlog_.clear();
    offset_ = 0;
  }

  mutable std::mutex mutex_;
  const std::uint64_t id_;
  bool dead_ = false;
  int fd_ = -1;
  std::string backlog_;
  std::size_t offset_ = 0;
  bool watching_ = false;
  guint watch_id_ = 0;
};

// Delivers batches of Base64 messages by evaluating a call of the page's channel hook.
class ScriptChannel final : public PageChannel, public std::enable_shared_from_this<ScriptChannel> {
 public:
  ScriptChannel(std::uint64_t id, std::shared_ptr<ScriptTarget> target)
      : id_(id), target_(std::move(target)) {}

  core::Status send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (dead_) return core::fail(kChannelClosed);
    if (pending_bytes_ + message.size() > kMaxBacklog) {
      dead_ = true;
      pending_.clear();
      return core::fail(kChannelClosed);
    }
    gchar* encoded = g_base64_encode(message.data(), message.size());
    pending_.emplace_back(encoded);
    g_free(encoded);
    pending_bytes_ += message.size();
    if (!posted_) {
      posted_ = true;
      post_to_main([self = shared_from_this()] { self->deliver(); });
    }
    return {};
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !dead_;
  }

  std::uint64_t id() const override { return id_; }

  void kill() override {
    std::lock_guard lock(mutex_);
    dead_ = true;
    pending_.clear();
  }

 private:
  void deliver() {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      posted_ = false;
      if (dead_) return;
      batch.swap(pending_);
      pending_bytes_ = 0;
    }
    WebKitWebView* view = target_->view;
    if (view == nullptr) {
      kill();
      return;
    }
    std::string script = "window.__QUILLSPAN_INTERNALS__.push(" + std::to_string(id_) + ",[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i) script += ',';
      script += '"';
      script += batch[i];
      script += '"';
    }
    script += "])";
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  mutable std::mutex mutex_;
  const std::uint64_t id_;
  std::shared_ptr<ScriptTarget> target_;
  bool dead_ = false;
  bool posted_ = false;
  std::vector<std::string> pending_;
  std::size_t pending_bytes_ = 0;
};

}  // namespace

ChannelRef PageChannels::get_or_create(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (dead_) return nullptr;
  auto it = channels_.find(id);
  if (it != channels_.end()) return it->second;
  ChannelRef made;
  if (transport_ == ChannelTransport::stream) {
    made = std::make_shared<StreamChannel>(id);
  } else {
    made = std::make_shared<ScriptChannel>(id, target_);
  }
  channels_.emplace(id, made);
  return made;
}

void PageChannels::attach_stream(std::uint64_t id, WebKitURISchemeRequest* request) {
  auto fail = [request] {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, kChannelClosed);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (transport_ != ChannelTransport::stream) return fail();
  auto channel = std::dynamic_pointer_cast<StreamChannel>(get_or_create(id));
  int fds[2];
  if (channel == nullptr || ::pipe2(fds, O_CLOEXEC) != 0) return fail();
  // A larger pipe lets bursts of output through without waiting for the page.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  GInputStream* in = g_unix_input_stream_new(fds[0], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, -1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  channel->attach(fds[1]);
}

void PageChannels::kill_all() {
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(mutex_);
    dead_ = true;
    channels.swap(channels_);
  }
  for (auto& [id, channel] : channels) static_cast<PageChannel&>(*channel).kill();
}

}  // namespace platform
