// The real file calls, watched: `seen` is shown each created name and each written text before
// the call, `after_sync` runs after each completed sync; both on the thread making the call.
//
//   runbook_fixture::WatchedLayer layer;
//   layer.seen = [&](std::string_view text) { if (text.find("\"phase\":\"started\"") ...) ... };
//   env.command.journal_files = &layer;
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/file_layer.h"

namespace runbook_fixture {

class WatchedLayer final : public core::FileLayer {
 public:
  std::function<void(std::string_view)> seen;
  std::function<void()> after_sync;

  core::SysResult<core::UniqueFd> create_exclusive(int d, const std::string& n, mode_t m) override {
    if (seen) seen(n);
    return real().create_exclusive(d, n, m);
  }
  core::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    if (seen) seen({reinterpret_cast<const char*>(b.data()), b.size()});
    return real().write(fd, b);
  }
  core::SysResult<void> sync(int fd) override {
    auto done = real().sync(fd);
    if (after_sync) after_sync();
    return done;
  }
  core::SysResult<void> rename(int d, const std::string& f, const std::string& t) override {
    return real().rename(d, f, t);
  }
  core::SysResult<void> rename_noreplace(int d, const std::string& f, const std::string& t) override {
    return real().rename_noreplace(d, f, t);
  }
  core::SysResult<void> link(int d, const std::string& f, const std::string& t) override {
    return real().link(d, f, t);
  }
  core::SysResult<void> unlink(int d, const std::string& n) override { return real().unlink(d, n); }
  core::SysResult<void> make_directory(int d, const std::string& n, mode_t m) override {
    return real().make_directory(d, n, m);
  }
  core::SysResult<core::UniqueFd> open_directory(int d, const std::string& n) override {
    return real().open_directory(d, n);
  }
  core::SysResult<struct stat> status(int fd) override { return real().status(fd); }
  core::SysResult<struct stat> status_at(int d, const std::string& n) override {
    return real().status_at(d, n);
  }

 private:
  static core::FileLayer& real() { return core::posix_file_layer(); }
};

}  // namespace runbook_fixture
