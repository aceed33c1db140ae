// A page's command call for tests that drive the dispatcher: fixed arguments text and window
// label, and a reply the test waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "platform/calling_window.h"
#include "platform/web_app.h"

namespace test_support {

class Invocation final : public platform::IpcMessage {
 public:
  Invocation(std::string command, std::string arguments, std::string label = "main")
      : command_(std::move(command)),
        arguments_(std::move(arguments)),
        window_(std::move(label)),
        label_(window_.label()) {}
  const std::string& command() const override { return command_; }
  const std::string& arguments() const override { return arguments_; }
  const platform::CallingWindow& window() const override { return window_; }
  const std::string& webview_label() const override { return label_; }
  const std::string& page_uri() const override { return uri_; }
  platform::ChannelRef channel(std::uint64_t) const override { return channel_; }
  // The channel the page opened for this call (any number names it).
  void set_channel(platform::ChannelRef channel) { channel_ = std::move(channel); }
  bool answered() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void reply_value(std::string json) override { answer(true, std::move(json)); }
  void reply_error(std::string sentence) override { answer(false, std::move(sentence)); }

  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; });
    return {ok_, text_};
  }

 private:
  void answer(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    text_ = std::move(text);
    done_ = true;
    cv_.notify_all();
  }
  std::string command_, arguments_;
  platform::CallingWindow window_;
  std::string label_;
  std::string uri_ = "quillspan://localhost/index.html";
  platform::ChannelRef channel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::string text_;
};

}  // namespace test_support
