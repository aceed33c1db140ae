#include "terminal/flow.h"

#include <gtest/gtest.h>

namespace {

using terminal::Packet;
using terminal::flow::Flow;

struct Recorded {
  std::vector<Packet> packets;
  int failures_left = 0;  // output packets to refuse before accepting again

  terminal::Sink sink() {
    return [this](Packet p) -> core::Status {
      if (std::holds_alternative<terminal::OutputPacket>(p) && failures_left > 0) {
        --failures_left;
        return core::fail("renderer gone");
      }
      packets.push_back(std::move(p));
      return {};
    };
  }
  std::vector<terminal::OutputPacket> outputs() const {
    std::vector<terminal::OutputPacket> out;
    for (const auto& p : packets) {
      if (auto* o = std::get_if<terminal::OutputPacket>(&p)) out.push_back(*o);
    }
    return out;
  }
  std::size_t states() const {
    std::size_t n = 0;
    for (const auto& p : packets) n += std::holds_alternative<terminal::Diagnostics>(p);
    return n;
  }
};

void attach(Flow& flow, Recorded& r) {
  flow.consumer = terminal::flow::Consumer{
      "a1", r.sink(), {}, {flow.status.sequence, flow.status.accepted_bytes}, false};
}

void accept(Flow& flow, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 'x');
  flow.accept(bytes);
}

// The end offset of frame `sequence` when the frames had the sizes in `sizes` (a frame that
// was never accepted counts one byte).
std::uint64_t end_of(const std::vector<std::size_t>& sizes, std::size_t sequence) {
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < sequence; ++i) end += i < sizes.size() ? sizes[i] : 1;
  return end;
}

TEST(Flow, WindowsAndCumulativeAcknowledgement) {
  struct Ack {
    std::size_t sequence;  // 0: the boundary the consumer was attached at
    bool ok;
  };
  struct Case {
    const char* name;
    bool consumer;
    std::vector<std::size_t> frames;  // sizes, accepted while the reader would
    std::vector<Ack> acks;
    std::size_t sent, queued_frames;
    std::uint64_t queued_bytes, in_flight_bytes;
    bool room;
  };
  const std::vector<std::size_t> full(24, 4096);    // 98,304 bytes: past 95,904
  const std::vector<std::size_t> one_byte(512, 1);  // the frame bound
  std::vector<std::size_t> window(24, 4000);        // 96,000 bytes in flight ...
  window.push_back(4096);                           // ... block a 4,096-byte frame
  const std::vector<std::size_t> five(5, 100);
  const std::vector<std::size_t> many(513, 1);
  const Case cases[] = {
      {"no consumer: bytes stop the queue", false, full, {}, 0, 24, 98'304, 0, false},
      {"no consumer: frames stop the queue", false, one_byte, {}, 0, 512, 512, 0, false},
      {"96,000 in flight hold back 4,096", true, window, {}, 24, 1, 4096, 96'000, true},
      {"one ack lets it through", true, window, {{1, true}}, 25, 0, 0, 96'096, true},
      {"ack of the third releases three", true, five, {{3, true}}, 5, 0, 0, 200, true},
      {"repeated ack changes nothing", true, five, {{3, true}, {3, true}}, 5, 0, 0, 200, true},
      {"attach boundary acks as a no-op", true, five, {{0, true}}, 5, 0, 0, 500, true},
      {"unsent boundary refused", true, five, {{6, false}}, 5, 0, 0, 500, true},
      {"acked boundary cannot be acked out of order",
       true,
       five,
       {{3, true}, {2, false}},
       5,
       0,
       0,
       200,
       true},
      {"512 frames in flight stop sending", true, many, {}, 512, 1, 1, 512, true},
  };
  for (const auto& c : cases) {
    Flow flow(80, 24);
    Recorded r;
    if (c.consumer) attach(flow, r);
    for (auto size : c.frames) {
      ASSERT_TRUE(flow.has_room()) << c.name;
      accept(flow, size);
    }
    for (const auto& a : c.acks) {
      const auto result = flow.ack("a1", a.sequence, a.sequence ? end_of(c.frames, a.sequence) : 0);
      EXPECT_EQ(result.has_value(), a.ok) << c.name;
      if (!a.ok) {
        EXPECT_EQ(result.error(), "Invalid terminal ACK boundary.") << c.name;
      }
    }
    EXPECT_EQ(r.outputs().size(), c.sent) << c.name;
    EXPECT_EQ(flow.queue.size(), c.queued_frames) << c.name;
    EXPECT_EQ(flow.status.queued_bytes, c.queued_bytes) << c.name;
    EXPECT_EQ(flow.status.in_flight_bytes, c.in_flight_bytes) << c.name;
    EXPECT_EQ(flow.has_room(), c.room) << c.name;
    EXPECT_LE(flow.status.in_flight_bytes, terminal::flow::kHighWatermark) << c.name;
    // Frames go out whole, in order, with contiguous offsets.
    std::uint64_t end = 0, sequence = 0;
    for (const auto& o : r.outputs()) {
      EXPECT_EQ(o.sequence, ++sequence) << c.name;
      end += o.bytes.size();
      EXPECT_EQ(o.end_offset, end) << c.name;
      EXPECT_EQ(o.attachment_id, "a1") << c.name;
    }
  }
}

TEST(Flow, AckFromAnotherAttachmentIsStale) {
  Flow flow(80, 24);
  Recorded r;
  EXPECT_EQ(flow.ack("a1", 0, 0).error(), "Stale terminal attachment.");
  attach(flow, r);
  accept(flow, 10);
  EXPECT_EQ(flow.ack("other", 1, 10).error(), "Stale terminal attachment.");
  EXPECT_TRUE(flow.ack("a1", 1, 10));
}

TEST(Flow, FailingSinkDetachesAndKeepsTheFrame) {
  Flow flow(80, 24);
  Recorded r;
  r.failures_left = 1;
  attach(flow, r);
  accept(flow, 100);
  EXPECT_FALSE(flow.consumer) << "the renderer is detached";
  EXPECT_EQ(flow.queue.size(), 1u);
  EXPECT_EQ(flow.status.queued_bytes, 100u);
  EXPECT_EQ(flow.status.in_flight_bytes, 0u);
  // The next renderer gets it.
  Recorded next;
  attach(flow, next);
  flow.pump();
  ASSERT_EQ(next.outputs().size(), 1u);
  EXPECT_EQ(next.outputs()[0].sequence, 1u);
}

TEST(Flow, StatusChangesAreSentOnlyWhenTheyChange) {
  Flow flow(80, 24);
  Recorded r;
  attach(flow, r);
  flow.set_recording("off");
  EXPECT_EQ(r.states(), 0u) << "unchanged recording state sends nothing";
  flow.set_recording("armed");
  EXPECT_EQ(r.states(), 1u);
  flow.fail("read_failed");
  flow.fail("write_failed");
  EXPECT_EQ(flow.diagnostics().error, "write_failed");
  EXPECT_EQ(flow.diagnostics().state, "running") << "a failure leaves the state";
  flow.exit({.code = 137, .signal = "SIGKILL"});
  const auto d = flow.diagnostics();
  EXPECT_EQ(d.state, "exited");
  EXPECT_EQ(d.exit_code, 137u);
  EXPECT_EQ(d.exit_signal, "SIGKILL");
  EXPECT_EQ(r.states(), 4u);
  ASSERT_TRUE(std::holds_alternative<terminal::Diagnostics>(r.packets.back()));
  EXPECT_EQ(std::get<terminal::Diagnostics>(r.packets.back()), d);
}

TEST(Flow, AcceptedOutputReachesScreenAndLiveBufferInOrder) {
  struct Live : terminal::LiveHook {
    std::vector<std::pair<std::uint64_t, std::uint64_t>>* calls;
    void accept(std::uint64_t s, std::uint64_t o, std::span<const std::uint8_t>) override {
      calls->emplace_back(s, o);
    }
    void clear() override {}
    void invalidate() override {}
    core::Result<std::string> capture(const terminal::Binding&, std::string_view, std::uint64_t,
                                      std::uint64_t) override {
      return "id";
    }
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto live = std::make_unique<Live>();
  live->calls = &calls;
  Flow flow(20, 5, std::move(live));
  flow.accept(std::span(reinterpret_cast<const std::uint8_t*>("hello "), 6));
  flow.accept(std::span(reinterpret_cast<const std::uint8_t*>("world"), 5));
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {2, 6}}));
  EXPECT_EQ(flow.status.sequence, 2u);
  EXPECT_EQ(flow.status.accepted_bytes, 11u);
  const auto snap = flow.snapshot();
  EXPECT_EQ(snap.text, "hello world");
  EXPECT_EQ(snap.sequence, 2u);
  EXPECT_EQ(snap.accepted_bytes, 11u);
}

}  // namespace
