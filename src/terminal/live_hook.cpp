#include "terminal/live_hook.h"

namespace terminal {
namespace {

class NoLiveOutput final : public LiveHook {
 public:
  void accept(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override {}
  void clear() override {}
  void invalidate() override {}
  core::Result<std::string> capture(const Binding&, std::string_view, std::uint64_t,
                                    std::uint64_t) override {
    return core::fail(
        "No complete output lines are available. Wait for a newline and capture again.");
  }
};

}  // namespace

std::unique_ptr<LiveHook> no_live_output() { return std::make_unique<NoLiveOutput>(); }

}  // namespace terminal
