// The recorder of one terminal session. The session hands it every chunk of output before
// accepting the chunk for display; the recorder decides what goes into the recording file:
// output events in transport order, a gap for output produced before consent, a gap for
// every pause, a screen snapshot every 256 KiB of recorded output, before the terminal's width
// changes, at a pause and at the end (each when output was recorded since the last one), and a
// final end event. A snapshot is also stored before the first output of a recording, and after
// a pause or a change of width before the next output when the last one stored has another
// width, so that the output after any snapshot was drawn at that snapshot's width (the reader of
// a recording still being written, or cut short, knows the width of every byte). A snapshot
// shows only recorded output: the shadow screen starts blank at arming and again after a pause.
// The file is created by the first event after arming, so arming and stopping without output
// leaves nothing on disk.
//
//   CaptureRuntime recorder(identity, screens);                 // when the session starts
//   QS_TRY(recorder.output(chunk, sequence, start));             // reader thread, every chunk
//   recorder.arm(recording_id, rows, cols, path, key, quota);    // the user starts a capture
//   recorder.pause();  QS_TRY(recorder.resume());                // capture controls
//   QS_TRY(recorder.finish());                                   // stop, or end of output
//
// Not thread-safe: the session keeps it under its capture lock, so output and the controls
// never overlap and chunks arrive in transport order. Writes happen on the calling thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/capture/capture_hook.h"
#include "terminal/capture/capture_store.h"

namespace terminal::capture_runtime {

using capture_crypto::GapReason;
using capture_crypto::RecordHeader;
using capture_crypto::RecordKind;

// Recorded output between two periodic snapshots.
inline constexpr std::uint64_t kSnapshotInterval = 262'144;  // 256 KiB
inline constexpr std::string_view kSnapshotBasis = "consented_output_only";

// The screen a recorder feeds with recorded output only: the source of its snapshots.
class ShadowScreen {
 public:
  virtual ~ShadowScreen() = default;
  virtual void feed(std::span<const std::uint8_t> bytes) = 0;
  virtual void resize(std::uint16_t rows, std::uint16_t cols) = 0;
  virtual std::uint16_t rows() const = 0;
  virtual std::uint16_t cols() const = 0;
  // Zero-based [row, column].
  virtual std::array<std::uint16_t, 2> cursor() const = 0;
  virtual bool alternate_screen() const = 0;
  // The escape sequences that redraw the screen.
  virtual std::vector<std::uint8_t> ansi() const = 0;
  // The screen's plain contents.
  virtual std::string text() const = 0;
};

// Makes a blank screen of the given size without scrollback.
using ScreenFactory =
    std::function<std::unique_ptr<ShadowScreen>(std::uint16_t rows, std::uint16_t cols)>;

// Whose recordings these are: the session's binding without its device.
struct Identity {
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;

  template <class B>
  static Identity of(const B& binding) {
    return {binding.origin, binding.owner_id, binding.tenant_id, binding.workspace_id,
            binding.session_id};
  }
};

// A recording armed by the user whose file does not exist yet.
struct Arm {
  std::string path;
  core::SecretBytes key;  // the workspace recording key, wiped when the arm is dropped
  std::uint64_t quota = 0;
  std::uint64_t last_sequence = 0;  // transport position at arming
  std::uint64_t end_offset = 0;
};

// The recorder's state as the session reads it.
struct Flags {
  bool failed = false;
  bool stopped = false;  // a recording was finished
  bool paused = false;
  bool file_open = false;  // a recording file exists and is being written
  bool armed = false;      // armed, file not created yet
};

// "failed", "paused", "recording", "stopped", "off" or "armed": the first that applies.
std::string recording_state(const Flags& flags);

class CaptureRuntime {
 public:
  // The clock (wall time and monotonic time of the headers) must outlive the recorder.
  CaptureRuntime(Identity identity, ScreenFactory screens,
                 const core::Clock& clock = core::system_clock());

  CaptureRuntime(const CaptureRuntime&) = delete;
  CaptureRuntime& operator=(const CaptureRuntime&) = delete;

  // One chunk of output, before the session accepts it: at most 4,096 bytes, its sequence
  // (chunks accepted so far + 1) and its start offset (bytes accepted so far). An error
  // refuses the chunk and the session stops accepting output.
  [[nodiscard]] core::Status output(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                                    std::uint64_t start);
  // Writes the gap for the paused output and leaves the paused state.
  [[nodiscard]] core::Status resume();
  // Ends the recording: pause gap if paused, final snapshot, end event. With only an arm,
  // drops it; nothing was written.
  [[nodiscard]] core::Status finish();

  // The session host's controls on the recorder's fields. `arm` sets the recording id, a
  // blank shadow screen of the session's size and the arm with the current transport
  // position; `pause` stores a snapshot of output recorded since the last one, marks the pause
  // boundary and drops the shadow screen (`resume` starts a blank one); `resize` stores a
  // snapshot first when the width changes after output was stored since the last one (and the
  // next output stores one of the new width before it).
  void arm(std::string recording_id, std::uint16_t rows, std::uint16_t cols, std::string path,
           core::SecretBytes key, std::uint64_t quota);
  void pause();
  void resize(std::uint16_t rows, std::uint16_t cols);

  Flags flags() const;
  std::string state() const { return recording_state(flags()); }
  std::uint64_t last_sequence() const noexcept { return last_sequence_; }
  std::uint64_t end_offset() const noexcept { return end_offset_; }
  // How many periodic, resize or final snapshots were left out because their frame would have been
  // too large for the file format.
  std::uint64_t skipped_snapshots() const noexcept { return skipped_snapshots_; }

 private:
  core::Status store_event(RecordKind kind, std::optional<GapReason> reason, std::uint64_t sequence,
                           std::uint64_t start, std::uint64_t end,
                           std::span<const std::uint8_t> payload);
  core::Result<RecordHeader> header(RecordKind kind, std::optional<GapReason> reason,
                                    std::uint64_t sequence, std::uint64_t start,
                                    std::uint64_t end) const;
  core::Status snapshot();
  core::Status before_consent_gap();
  core::Status fail_with(core::Status status);

  Identity identity_;
  ScreenFactory screens_;
  const core::Clock* clock_;
  core::Instant clock_origin_;
  std::optional<Arm> arm_;
  std::optional<capture_store::CaptureStore> store_;
  std::optional<std::string> recording_id_;
  std::unique_ptr<ShadowScreen> shadow_;
  // The session's screen size, for the blank shadow screen a resume starts.
  std::uint16_t rows_ = 0;
  std::uint16_t cols_ = 0;
  // The shadow screen holds recorded output that no stored snapshot shows yet.
  bool screen_unsaved_ = false;
  // The width of the last snapshot stored (or left out for its size) in this recording; 0 when
  // none was.
  std::uint16_t stored_cols_ = 0;
  std::uint64_t next_event_index_ = 1;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t end_offset_ = 0;
  std::uint64_t last_snapshot_offset_ = 0;
  std::optional<std::uint64_t> pause_boundary_;
  bool failed_ = false;
  bool finished_ = false;
  bool paused_ = false;
  std::uint64_t skipped_snapshots_ = 0;
};

// The snapshot payload: {"basis":"consented_output_only","image":{sequence, accepted_bytes,
// cols, rows, cursor, alternate_screen, ansi, text}}; nullopt when the text is not UTF-8.
std::optional<std::string> snapshot_payload(const ShadowScreen& screen, std::uint64_t sequence,
                                            std::uint64_t accepted_bytes);

// The longest event frame a payload of `payload_bytes` can make under `header` (every byte
// written with three digits). A snapshot whose bound exceeds the frame limit is not stored.
std::uint64_t worst_case_frame_bytes(const RecordHeader& header, std::size_t payload_bytes);

}  // namespace terminal::capture_runtime

// ---- The session host's capture hook -------------------------------------------------------
// The recorder behind a session's capture hook, with the host's screen emulator as its
// shadow screen.
namespace terminal::capture_runtime {

// A blank screen emulator of the given size, without scrollback, that ignores queries.
std::unique_ptr<ShadowScreen> emulator_screen(std::uint16_t rows, std::uint16_t cols);

// The encrypted recorder of one session. `clock` (the system clock when null) is kept alive
// by the recorder.
std::unique_ptr<terminal::CaptureHook> recorder(const terminal::Binding& binding,
                                                std::shared_ptr<const core::Clock> clock = nullptr);

// What the host builds every session's recorder with.
terminal::CaptureFactory capture_factory(std::shared_ptr<const core::Clock> clock = nullptr);

}  // namespace terminal::capture_runtime
