/*
 * Keeps a session's recording controls and transport position in step without storing any output.
 * Each accepted chunk moves a shared end offset, which pausing copies as a boundary and resuming
 * consumes. Once the failed flag is set, output, resume and finish all refuse. The state text is
 * derived from the flags alone.
 */
#include "terminal/capture/capture_hook.h"

#include <optional>

namespace terminal {
namespace {

class TransportOnly final : public CaptureHook {
 public:
  core::Status output(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                      std::uint64_t start) override {
    if (flags_.failed) return core::fail("Recording failed and is incomplete.");
    // Sequences may skip ahead but offsets may not: after 10 bytes at offset 0 with sequence 1,
    // the next chunk needs start 10 and a sequence of at least 2.
    if (sequence <= last_sequence_ || start != end_offset_) {
      flags_.failed = true;
      return core::fail("Recording transport order invalid.");
    }
    // Unsigned addition wraps, so a sum below start means the end offset does not fit in 64 bits;
    // testing before the updates leaves the position unchanged on failure.
    if (start + bytes.size() < start) {
      flags_.failed = true;
      return core::fail("Recording output range invalid.");
    }
    last_sequence_ = sequence;
    end_offset_ = start + bytes.size();
    return {};
  }

  core::Status resume() override {
    if (!flags_.paused || flags_.failed) return core::fail("Recording is not paused.");
    if (!boundary_) {
      flags_.failed = true;
      return core::fail("Recording pause boundary missing.");
    }
    boundary_.reset();
    flags_.paused = false;
    return {};
  }

  core::Status finish() override {
    if (flags_.failed) return core::fail("Recording failed and is incomplete.");
    // Resuming first clears the boundary and the paused flag, so a recording finished while paused
    // ends up off.
    if (flags_.paused) QS_TRY(resume());
    flags_.armed = false;  // nothing was ever written: the recorder is off again
    arm_.reset();
    return {};
  }

  Flags flags() const override { return flags_; }

  void arm(std::string recording_id, std::uint16_t, std::uint16_t, Arm arm) override {
    recording_id_ = std::move(recording_id);
    arm_ = std::move(arm);
    flags_.armed = true;
  }

  void pause() override {
    flags_.paused = true;
    boundary_ = end_offset_;
  }

  void resize(std::uint16_t, std::uint16_t) override {}

 private:
  Flags flags_;
  std::optional<Arm> arm_;
  std::string recording_id_;
  std::optional<std::uint64_t> boundary_;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t end_offset_ = 0;
};

}  // namespace

std::string recording_state(const CaptureHook::Flags& f) {
  if (f.failed) return "failed";
  if (f.paused) return "paused";
  if (f.file_open) return "recording";
  if (!f.armed) return f.stopped ? "stopped" : "off";
  return "armed";
}

std::unique_ptr<CaptureHook> transport_only_capture(const Binding&) {
  return std::make_unique<TransportOnly>();
}

}  // namespace terminal
