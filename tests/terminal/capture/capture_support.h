// Builders shared by the recording tests: bindings, headers, workspace keys, recordings
// written through the real writer, and a map of a recording file's frames for tampering.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/secret.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/capture/capture_storage.h"
#include "terminal/capture/capture_store.h"
#include "terminal/records.h"

namespace capture_test {

using terminal::capture_crypto::GapReason;
using terminal::capture_crypto::RecordHeader;
using terminal::capture_crypto::RecordKind;
using terminal::capture_crypto::WrapBinding;

inline constexpr std::string_view kSession = "0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10";
inline constexpr std::string_view kOtherSession = "1c5d7e22-8f3b-4a6c-b2d4-9e0f1a2b3c4d";
inline constexpr std::string_view kRecording = "7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b";

inline WrapBinding binding(std::string_view recording = kRecording,
                           std::string_view session = kSession) {
  return WrapBinding{.version = 1,
                     .origin = "https://app.example.com",
                     .owner_id = "user-1",
                     .tenant_id = "tenant-1",
                     .workspace_id = "workspace-1",
                     .session_id = std::string(session),
                     .recording_id = std::string(recording)};
}

// The terminal session whose recording `binding()` scopes, as its caller's binding.
inline terminal::Binding session_binding() {
  const auto wrap = binding();
  return terminal::Binding{.origin = wrap.origin,
                 .tenant_id = wrap.tenant_id,
                 .workspace_id = wrap.workspace_id,
                 .owner_id = wrap.owner_id,
                 .device_id = "3a1c7e52-0d4b-4f6e-8a9b-1c2d3e4f5a6b",
                 .session_id = wrap.session_id,
                 .generation = 1};
}

inline RecordHeader header(const WrapBinding& b, std::uint64_t index, std::uint64_t sequence,
                           RecordKind kind, std::uint64_t start, std::uint64_t end,
                           std::optional<GapReason> reason = std::nullopt) {
  RecordHeader h;
  h.version = b.version;
  h.origin = b.origin;
  h.owner_id = b.owner_id;
  h.tenant_id = b.tenant_id;
  h.workspace_id = b.workspace_id;
  h.session_id = b.session_id;
  h.recording_id = b.recording_id;
  h.event_index = index;
  h.sequence = sequence;
  h.kind = kind;
  h.gap_reason = reason;
  h.wall_time_ms = 1'700'000'000'000 + index;
  h.monotonic_ns = 1'000 * index;
  h.start_offset = start;
  h.end_offset = end;
  return h;
}

inline core::SecretBytes workspace_key(std::uint8_t fill = 7) {
  return core::SecretBytes(32, fill);
}

inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One event of a recording written by `write_recording`, in order. Offsets and event indexes
// are filled in.
struct Event {
  RecordKind kind = RecordKind::output;
  std::string payload;
  std::optional<GapReason> reason;
  std::uint64_t gap_end = 0;  // a gap's end offset (its start is the current offset)
};

inline std::vector<RecordHeader> headers_for(const WrapBinding& b,
                                             const std::vector<Event>& events) {
  std::vector<RecordHeader> out;
  std::uint64_t offset = 0;
  std::uint64_t sequence = 0;
  std::uint64_t index = 1;
  for (const auto& e : events) {
    std::uint64_t end = offset;
    if (e.kind == RecordKind::output) {
      ++sequence;
      end = offset + e.payload.size();
    } else if (e.kind == RecordKind::gap) {
      end = e.gap_end;
    }
    out.push_back(header(b, index++, sequence, e.kind, offset, end, e.reason));
    offset = end;
  }
  return out;
}

// A typical small recording: gap before consent, outputs, a snapshot, the end.
inline std::vector<Event> sample_events() {
  return {
      {RecordKind::gap, "", GapReason::before_consent, 5},
      {RecordKind::output, "hello "},
      {RecordKind::output, "world\r\n"},
      {RecordKind::snapshot, R"({"basis":"consented_output_only"})"},
      {RecordKind::output, "\x1b[31mred\x1b[0m"},
      {RecordKind::end, ""},
  };
}

// Writes a recording with the real writer into `folder`/<recording id>.orec.
inline std::string write_recording(const std::string& folder, const WrapBinding& b,
                                   std::span<const std::uint8_t> key,
                                   const std::vector<Event>& events,
                                   std::uint64_t size_limit = 1 << 30) {
  const std::string path = folder + "/" + b.recording_id + ".orec";
  auto headers = headers_for(b, events);
  auto store = terminal::capture_store::CaptureStore::create_with_budget(
      path, key, headers[0], bytes(events[0].payload), size_limit);
  EXPECT_TRUE(store) << store.error();
  if (!store) return path;
  for (std::size_t i = 1; i < events.size(); ++i) {
    auto r = store->append(headers[i], bytes(events[i].payload));
    EXPECT_TRUE(r) << r.error();
  }
  return path;
}

// Where the frames of a recording file are.
struct Span {
  std::size_t at = 0;      // offset of the 4-byte length
  std::size_t length = 0;  // frame length (without the 4 bytes)
  std::size_t end() const { return at + 4 + length; }
};
struct Layout {
  Span key;
  std::vector<Span> events;
};

inline Layout layout_of(const std::string& file) {
  auto be = [&](std::size_t at) {
    return (std::size_t(std::uint8_t(file[at])) << 24) |
           (std::size_t(std::uint8_t(file[at + 1])) << 16) |
           (std::size_t(std::uint8_t(file[at + 2])) << 8) | std::size_t(std::uint8_t(file[at + 3]));
  };
  Layout l;
  l.key = {8, be(8)};
  for (std::size_t at = l.key.end(); at + 4 <= file.size();) {
    Span s{at, be(at)};
    l.events.push_back(s);
    at = s.end();
  }
  return l;
}

inline void put_file(const std::string& path, std::string_view content) {
  test_support::write_file(path, content, 0600);
}

}  // namespace capture_test
