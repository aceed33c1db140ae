#include "terminal/capture/capture_runtime.h"

#include <limits>

#include "core/json.h"
#include "core/json_records.h"
#include "terminal/screen.h"

namespace terminal::capture_runtime {
namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string recording_state(const Flags& f) {
  if (f.failed) return "failed";
  if (f.paused) return "paused";
  if (f.file_open) return "recording";
  if (!f.armed) return f.stopped ? "stopped" : "off";
  return "armed";
}

std::optional<std::string> snapshot_payload(const ShadowScreen& screen, std::uint64_t sequence,
                                            std::uint64_t accepted_bytes) {
  using core::json::append_u64;
  const std::vector<std::uint8_t> ansi = screen.ansi();
  const std::string text = screen.text();
  const auto cursor = screen.cursor();
  std::string out;
  out.reserve(160 + ansi.size() * 4 + text.size() * 2);
  out.append("{\"basis\":\"");
  out.append(kSnapshotBasis);
  out.append("\",\"image\":{\"sequence\":");
  append_u64(out, sequence);
  out.append(",\"accepted_bytes\":");
  append_u64(out, accepted_bytes);
  out.append(",\"cols\":");
  append_u64(out, screen.cols());
  out.append(",\"rows\":");
  append_u64(out, screen.rows());
  out.append(",\"cursor\":[");
  append_u64(out, cursor[0]);
  out.push_back(',');
  append_u64(out, cursor[1]);
  out.append("],\"alternate_screen\":");
  out.append(screen.alternate_screen() ? "true" : "false");
  out.append(",\"ansi\":");
  capture_crypto::append_byte_array(out, ansi);
  out.append(",\"text\":");
  if (!core::json::append_quoted_strict(out, text)) return std::nullopt;
  out.append("}}");
  return out;
}

std::uint64_t worst_case_frame_bytes(const RecordHeader& header, std::size_t payload_bytes) {
  auto aad = header.aad();
  const std::uint64_t header_bytes = aad ? aad->size() : capture_store::kEventFrameLimit;
  auto array_bytes = [](std::uint64_t n) { return n == 0 ? 2 : 4 * n + 1; };  // "[255,...,255]"
  return std::string_view("{\"header\":").size() + header_bytes +
         std::string_view(",\"nonce\":").size() + array_bytes(capture_crypto::kNonceBytes) +
         std::string_view(",\"ciphertext_and_tag\":").size() +
         array_bytes(std::uint64_t{payload_bytes} + capture_crypto::kTagBytes) + 1;
}

CaptureRuntime::CaptureRuntime(Identity identity, ScreenFactory screens, const core::Clock& clock)
    : identity_(std::move(identity)),
      screens_(std::move(screens)),
      clock_(&clock),
      clock_origin_(clock.now()) {}

Flags CaptureRuntime::flags() const {
  return Flags{.failed = failed_,
               .stopped = finished_,
               .paused = paused_,
               .file_open = store_.has_value(),
               .armed = arm_.has_value()};
}

void CaptureRuntime::arm(std::string recording_id, std::uint16_t rows, std::uint16_t cols,
                         std::string path, core::SecretBytes key, std::uint64_t quota) {
  recording_id_ = std::move(recording_id);
  rows_ = rows;
  cols_ = cols;
  shadow_ = screens_ ? screens_(rows, cols) : nullptr;
  screen_unsaved_ = false;
  stored_cols_ = 0;
  arm_ = Arm{.path = std::move(path),
             .key = std::move(key),
             .quota = quota,
             .last_sequence = last_sequence_,
             .end_offset = end_offset_};
}

void CaptureRuntime::pause() {
  // The screen of what was recorded since the last snapshot is saved before the shadow screen
  // goes, so a recording paused (and perhaps stopped while paused) keeps its last screen. A
  // failure marks the recording failed, as any other event's does, and the next chunk of
  // output reports it.
  if (store_ && shadow_ && screen_unsaved_ && !failed_) (void)snapshot();
  paused_ = true;
  pause_boundary_ = end_offset_;
  shadow_.reset();
  screen_unsaved_ = false;
}

void CaptureRuntime::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (!shadow_) return;
  // Output stored since the last snapshot was drawn at the old width: a snapshot stored before
  // the width changes keeps it, so that a reader draws each piece of output at its own width
  // (lines typed at a prompt wrap at the width). A failure marks the recording failed, as any
  // other event's does.
  if (store_ && !failed_ && cols != shadow_->cols() && screen_unsaved_) (void)snapshot();
  shadow_->resize(rows, cols);
  // The output from here on is drawn at the new width: the next chunk stores a snapshot of it
  // first (output()).
}

core::Status CaptureRuntime::fail_with(core::Status status) {
  if (!status) failed_ = true;
  return status;
}

core::Result<RecordHeader> CaptureRuntime::header(RecordKind kind, std::optional<GapReason> reason,
                                                  std::uint64_t sequence, std::uint64_t start,
                                                  std::uint64_t end) const {
  using namespace std::chrono;
  const auto since_epoch = clock_->wall_now().time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return fail("Recording clock unavailable.");
  const auto elapsed = clock_->now() - clock_origin_;
  if (elapsed < steady_clock::duration::zero()) return fail("Recording clock unavailable.");
  if (!recording_id_) return fail("Recording unavailable.");
  RecordHeader h;
  h.version = capture_crypto::kRecordVersion;
  h.origin = identity_.origin;
  h.owner_id = identity_.owner_id;
  h.tenant_id = identity_.tenant_id;
  h.workspace_id = identity_.workspace_id;
  h.session_id = identity_.session_id;
  h.recording_id = *recording_id_;
  h.event_index = next_event_index_;
  h.sequence = sequence;
  h.kind = kind;
  h.gap_reason = reason;
  // Whole milliseconds, rounded down; both counts are non-negative 64-bit values here.
  h.wall_time_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
  h.monotonic_ns = static_cast<std::uint64_t>(duration_cast<nanoseconds>(elapsed).count());
  h.start_offset = start;
  h.end_offset = end;
  return h;
}

core::Status CaptureRuntime::store_event(RecordKind kind, std::optional<GapReason> reason,
                                         std::uint64_t sequence, std::uint64_t start,
                                         std::uint64_t end, std::span<const std::uint8_t> payload) {
  auto h = header(kind, reason, sequence, start, end);
  if (!h) return fail_with(std::unexpected(std::move(h).error()));
  if (arm_) {
    // The arm is used up whatever happens: its key is wiped when it goes.
    Arm arm = std::move(*arm_);
    arm_.reset();
    auto created =
        capture_store::CaptureStore::create_with_budget(arm.path, arm.key, *h, payload, arm.quota);
    if (!created) return fail_with(std::unexpected(std::move(created).error()));
    store_.emplace(std::move(*created));
  } else if (store_) {
    QS_TRY(fail_with(store_->append(*h, payload)));
  } else {
    return fail_with(fail("Recording unavailable."));
  }
  ++next_event_index_;
  return {};
}

core::Status CaptureRuntime::before_consent_gap() {
  if (!arm_ || arm_->end_offset == 0) return {};
  return store_event(RecordKind::gap, GapReason::before_consent, arm_->last_sequence, 0,
                     arm_->end_offset, {});
}

core::Status CaptureRuntime::snapshot() {
  if (!shadow_ || (!store_ && !arm_)) return {};
  auto payload = snapshot_payload(*shadow_, last_sequence_, end_offset_);
  if (!payload) return fail("Recording snapshot unavailable.");
  auto h = header(RecordKind::snapshot, std::nullopt, last_sequence_, end_offset_, end_offset_);
  if (!h) return fail_with(std::unexpected(std::move(h).error()));
  // A screen whose snapshot cannot fit an event frame is left out instead of failing the
  // recording (and with it the terminal's output); the distance to the next periodic one is
  // measured from here all the same, so a big screen is not serialised for every chunk.
  if (worst_case_frame_bytes(*h, payload->size()) > capture_store::kEventFrameLimit) {
    ++skipped_snapshots_;
    last_snapshot_offset_ = end_offset_;
    screen_unsaved_ = false;
    stored_cols_ = shadow_->cols();
    return {};
  }
  QS_TRY(store_event(RecordKind::snapshot, std::nullopt, last_sequence_, end_offset_, end_offset_,
                     as_bytes(*payload)));
  last_snapshot_offset_ = end_offset_;
  screen_unsaved_ = false;
  stored_cols_ = shadow_->cols();
  return {};
}

core::Status CaptureRuntime::output(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                                    std::uint64_t start) {
  if (failed_) return fail("Recording failed and is incomplete.");
  if (sequence <= last_sequence_ || start != end_offset_) {
    failed_ = true;
    return fail("Recording transport order invalid.");
  }
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - start) {
    failed_ = true;
    return fail("Recording output range invalid.");
  }
  const std::uint64_t end = start + bytes.size();
  if (!paused_ && (arm_ || store_)) {
    QS_TRY(before_consent_gap());
    // Every output byte has its width in the file: a snapshot comes before the first output of
    // a recording, after a pause and after a change of width, so that the output after a
    // snapshot was drawn at its width, also in a recording still being written or cut short.
    if (shadow_ && shadow_->cols() != stored_cols_) QS_TRY(snapshot());
    QS_TRY(store_event(RecordKind::output, std::nullopt, sequence, start, end, bytes));
    if (shadow_) {
      shadow_->feed(bytes);
      screen_unsaved_ = true;
    }
  }
  last_sequence_ = sequence;
  end_offset_ = end;
  if (shadow_ && store_ && end_offset_ >= last_snapshot_offset_ &&
      end_offset_ - last_snapshot_offset_ >= kSnapshotInterval)
    QS_TRY(snapshot());
  return {};
}

core::Status CaptureRuntime::resume() {
  if (!paused_ || failed_) return fail("Recording is not paused.");
  if (!pause_boundary_) {
    failed_ = true;
    return fail("Recording pause boundary missing.");
  }
  QS_TRY(before_consent_gap());
  QS_TRY(store_event(RecordKind::gap, GapReason::paused, last_sequence_, *pause_boundary_,
                     end_offset_, {}));
  pause_boundary_.reset();
  paused_ = false;
  // A blank shadow screen of the session's size, as at arming: what the terminal showed while
  // paused was not recorded, so the screens saved from here on hold only output recorded after
  // the pause, and the recording has its final screen again.
  shadow_ = screens_ ? screens_(rows_, cols_) : nullptr;
  return {};
}

core::Status CaptureRuntime::finish() {
  if (failed_) return fail("Recording failed and is incomplete.");
  if (paused_) QS_TRY(resume());
  if (store_ && shadow_ && screen_unsaved_) QS_TRY(snapshot());
  if (!store_) {
    arm_.reset();
    return {};
  }
  capture_store::CaptureStore store = std::move(*store_);
  store_.reset();
  auto h = header(RecordKind::end, std::nullopt, last_sequence_, end_offset_, end_offset_);
  if (!h) return fail_with(std::unexpected(std::move(h).error()));
  QS_TRY(fail_with(store.append(*h, {})));
  finished_ = true;
  return {};
}

}  // namespace terminal::capture_runtime

namespace terminal::capture_runtime {
namespace {

class EmulatorScreen final : public ShadowScreen {
 public:
  EmulatorScreen(std::uint16_t rows, std::uint16_t cols)
      : screen_(rows, cols, terminal::Screen::Queries::kIgnore) {}
  void feed(std::span<const std::uint8_t> bytes) override { screen_.feed(bytes); }
  void resize(std::uint16_t rows, std::uint16_t cols) override { screen_.resize(rows, cols); }
  std::uint16_t rows() const override { return screen_.rows(); }
  std::uint16_t cols() const override { return screen_.cols(); }
  std::array<std::uint16_t, 2> cursor() const override { return screen_.cursor(); }
  bool alternate_screen() const override { return screen_.alternate_screen(); }
  std::vector<std::uint8_t> ansi() const override { return screen_.ansi(); }
  std::string text() const override { return screen_.text(); }

 private:
  terminal::Screen screen_;
};

class Recorder final : public terminal::CaptureHook {
 public:
  Recorder(const terminal::Binding& binding, std::shared_ptr<const core::Clock> clock)
      : clock_(std::move(clock)), runtime_(Identity::of(binding), emulator_screen, *clock_) {}

  core::Status output(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                      std::uint64_t start) override {
    return runtime_.output(bytes, sequence, start);
  }
  core::Status resume() override { return runtime_.resume(); }
  core::Status finish() override { return runtime_.finish(); }
  Flags flags() const override {
    const auto f = runtime_.flags();
    return Flags{.failed = f.failed,
                 .stopped = f.stopped,
                 .paused = f.paused,
                 .file_open = f.file_open,
                 .armed = f.armed};
  }
  void arm(std::string recording_id, std::uint16_t rows, std::uint16_t cols, Arm arm) override {
    runtime_.arm(std::move(recording_id), rows, cols, std::move(arm.path), std::move(arm.key),
                 arm.quota);
  }
  void pause() override { runtime_.pause(); }
  void resize(std::uint16_t rows, std::uint16_t cols) override { runtime_.resize(rows, cols); }

 private:
  std::shared_ptr<const core::Clock> clock_;  // before the runtime, which borrows it
  CaptureRuntime runtime_;
};

std::shared_ptr<const core::Clock> or_system(std::shared_ptr<const core::Clock> clock) {
  if (clock) return clock;
  // The process-wide clock lives for the whole run; the handle only borrows it.
  return std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {});
}

}  // namespace

std::unique_ptr<ShadowScreen> emulator_screen(std::uint16_t rows, std::uint16_t cols) {
  return std::make_unique<EmulatorScreen>(rows, cols);
}

std::unique_ptr<terminal::CaptureHook> recorder(const terminal::Binding& binding,
                                                std::shared_ptr<const core::Clock> clock) {
  return std::make_unique<Recorder>(binding, or_system(std::move(clock)));
}

terminal::CaptureFactory capture_factory(std::shared_ptr<const core::Clock> clock) {
  return [clock = or_system(std::move(clock))](const terminal::Binding& binding) {
    return recorder(binding, clock);
  };
}

}  // namespace terminal::capture_runtime
