// A binary channel as a page holds it, for tests: it keeps every message, can be closed the
// way a page that navigates away closes it, and reads the terminal output protocol back.
//
//   auto channel = std::make_shared<test_support::TestChannel>();
//   ...
//   ASSERT_TRUE(channel->wait_for([](const auto& c) { return c.output().find("hi") != npos; }));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/channel.h"

namespace test_support {

class TestChannel final : public platform::Channel {
 public:
  // One decoded message: a header (tag 0) or raw output (tag 1).
  struct Message {
    std::uint8_t tag = 0;
    std::string payload;
    core::json::Value header;  // tag 0 only
  };

  core::Status send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (!alive_) return core::fail(platform::kChannelClosed);
    if (fail_next_ > 0) {
      --fail_next_;
      return core::fail(platform::kChannelClosed);
    }
    Message m;
    m.tag = message.empty() ? 0xff : message[0];
    if (!message.empty())
      m.payload.assign(reinterpret_cast<const char*>(message.data()) + 1, message.size() - 1);
    if (m.tag == 0) m.header = core::json::parse(m.payload).value_or(core::json::Value());
    raw_.emplace_back(message.begin(), message.end());
    messages_.push_back(std::move(m));
    changed_.notify_all();
    return {};
  }
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return alive_;
  }
  std::uint64_t id() const override { return 1; }

  void close() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }
  // The next `n` sends fail while the channel stays open.
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::vector<std::uint8_t>> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // Every raw output payload, joined.
  static std::string output(const std::vector<Message>& messages) {
    std::string out;
    for (const auto& m : messages)
      if (m.tag == 1) out += m.payload;
    return out;
  }
  std::string output() const { return output(messages()); }

  // Waits (up to `limit`) until `done` holds for the messages received so far.
  bool wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(messages_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool alive_ = true;
  int fail_next_ = 0;
  std::vector<Message> messages_;
  std::vector<std::vector<std::uint8_t>> raw_;
};

}  // namespace test_support
