/*
 * Moves accepted output into a queue and from there to the attached renderer, keeping byte counts
 * that decide when to send and when reading must pause. A chunk goes through the live buffer and
 * the screen before it is queued; pump then turns it from queued to in flight, and a matching ack
 * releases it and pumps again. With no renderer attached, output stays queued until has_room turns
 * false.
 */
#include "terminal/flow.h"

#include <exception>

namespace terminal::flow {

core::Status deliver(const Sink& sink, Packet packet) {
  if (!sink) return core::fail("Terminal renderer unavailable.");
  try {
    return sink(std::move(packet));
  } catch (const std::exception& e) {
    return core::fail(e.what());
  } catch (...) {
    return core::fail("Terminal renderer failed.");
  }
}

Flow::Flow(std::uint16_t cols, std::uint16_t rows, std::unique_ptr<LiveHook> live_hook)
    : screen(rows, cols, Screen::Queries::kAnswer),
      live(live_hook ? std::move(live_hook) : no_live_output()) {
  live->width(cols);
}

void Flow::pump() {
  if (!consumer || consumer->in_flight.size() >= kFrameLimit) return;
  while (!queue.empty() && consumer->in_flight.size() < kFrameLimit) {
    const Frame& frame = queue.front();
    // With 24 frames of 4,096 bytes in flight (98,304), a 25th would make 102,400, so it waits at
    // the front until an ack makes room.
    if (frame.bytes.size() + status.in_flight_bytes > kHighWatermark) return;
    auto sent = deliver(consumer->sink,
                        OutputPacket{consumer->id, frame.sequence, frame.end_offset, frame.bytes});
    if (!sent) {
      // The renderer is gone: it is detached silently and the frame stays queued for the
      // next one.
      consumer.reset();
      // The in-flight records went with the consumer, so a count left here would shrink the next
      // renderer's window.
      status.in_flight_bytes = 0;
      return;
    }
    status.queued_bytes -= frame.bytes.size();
    status.in_flight_bytes += frame.bytes.size();
    consumer->in_flight.push_back({frame.sequence, frame.end_offset, frame.bytes.size()});
    queue.pop_front();
  }
}

void Flow::send_state() {
  if (consumer) (void)deliver(consumer->sink, status);
}

void Flow::set_recording(std::string_view state) {
  if (status.recording == state) return;
  status.recording = std::string(state);
  send_state();
}

void Flow::exit(const platform::pty::ExitStatus& exit_status) {
  status.exit_code = exit_status.code;
  status.exit_signal = exit_status.signal;
  status.state = "exited";
  send_state();
}

void Flow::fail(std::string_view word) {
  status.error = std::string(word);
  send_state();
}

bool Flow::has_room() const {
  return !status.error && status.queued_bytes + kReadChunk <= kQueueLimit &&
         queue.size() < kFrameLimit;
}

void Flow::accept(std::span<const std::uint8_t> bytes, Send send) {
  // Both values are derived from the counters, so they have to be read before status advances
  // below.
  const std::uint64_t sequence = next_sequence();
  const std::uint64_t start = next_offset();
  live->accept(sequence, start, bytes);
  screen.feed(bytes);
  status.sequence = sequence;
  status.accepted_bytes += bytes.size();
  status.queued_bytes += bytes.size();
  queue.push_back(Frame{{bytes.begin(), bytes.end()}, sequence, start + bytes.size()});
  if (send == Send::kNow || !has_room()) pump();
}

core::Status Flow::ack(std::string_view id, std::uint64_t sequence, std::uint64_t end_offset) {
  if (!consumer || consumer->id != id) return core::fail("Stale terminal attachment.");
  // A repeat of the last ack succeeds here, as its frame has already left in_flight and would not
  // be found.
  if (consumer->last_ack == std::pair{sequence, end_offset}) return {};
  auto& in_flight = consumer->in_flight;
  std::size_t match = 0;
  while (match < in_flight.size() &&
         !(in_flight[match].sequence == sequence && in_flight[match].end_offset == end_offset)) {
    ++match;
  }
  if (match == in_flight.size()) return core::fail("Invalid terminal ACK boundary.");
  // With frames 5, 6 and 7 in flight, an ack of 6 releases 5 and 6.
  for (std::size_t i = 0; i <= match; ++i) {
    status.in_flight_bytes -= in_flight.front().length;
    in_flight.pop_front();
  }
  consumer->last_ack = {sequence, end_offset};
  pump();
  return {};
}

}  // namespace terminal::flow
