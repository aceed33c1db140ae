// The live output of a terminal session as evidence: `LiveBuffer` keeps the session's most
// recent complete output lines exactly as accepted from the pseudo-terminal, freezes them as a
// 120-second capture with a digest-bound citation, and re-reads that capture byte for byte. The
// live context operations build and re-prove one-item previews from it.
//
//   Host host({.live = context_live::factory()});
//   auto preview = QS_TRY(context_live::compile(host, binding, attachment_id));
//   auto fresh = QS_TRY(context_live::recheck(host, binding, preview));
//
// The buffer has no lock of its own: the session calls it under its state mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context_records.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "terminal/host.h"
#include "terminal/live_hook.h"

namespace terminal::context_live {

inline constexpr std::size_t kLineLimit = 200;
inline constexpr std::size_t kByteLimit = 32'768;
inline constexpr std::string_view kBasis = "native_accepted_pty_complete_lines_v1";

struct Freshness {
  std::uint64_t captured_sequence = 0;
  std::uint64_t current_sequence = 0;
  bool new_output_available = false;
  [[nodiscard]] core::json::Value to_json() const;
  friend bool operator==(const Freshness&, const Freshness&) = default;
};

struct LiveItem {
  ContextItem item;
  Freshness freshness;
};

class LiveBuffer final : public LiveHook {
 public:
  explicit LiveBuffer(std::shared_ptr<core::Clock> clock = nullptr);

  void accept(std::uint64_t sequence, std::uint64_t offset,
              std::span<const std::uint8_t> bytes) override;
  void width(std::uint16_t cols) override;
  void clear() override;
  void invalidate() override;
  [[nodiscard]] core::Result<std::string> capture(const Binding& binding,
                                                  std::string_view attachment_id,
                                                  std::uint64_t captured_sequence,
                                                  std::uint64_t captured_offset) override;
  [[nodiscard]] core::Result<core::SecretString> range(const LiveCitation& citation) const;
  [[nodiscard]] core::Result<LiveItem> read(const Binding& binding, std::string_view attachment_id,
                                            std::string_view live_capture_id,
                                            std::uint64_t current_sequence);

  std::size_t retained_lines() const { return lines_.size(); }
  std::uint64_t retained_bytes() const { return retained_bytes_; }

 private:
  struct Line {
    core::SecretString bytes;
    std::uint64_t start_offset = 0;
    std::uint64_t end_offset = 0;
    std::uint64_t first_sequence = 0;
    std::uint64_t last_sequence = 0;
    std::uint16_t cols = 0;  // the terminal's width when the line started, 0 if not known
    // Where the width changed while the line arrived: its bytes from `at` on, at `cols`.
    struct Change {
      std::size_t at;
      std::uint16_t cols;
    };
    std::vector<Change> changes;
    bool oversized = false;
  };
  struct Capture {
    Binding binding;
    LiveCitation citation;
    core::Instant expires_at;
  };

  std::shared_ptr<core::Clock> owned_clock_;
  core::Clock* clock_;
  std::deque<Line> lines_;
  core::SecretString partial_;
  std::uint64_t partial_bytes_ = 0;
  std::uint64_t partial_start_offset_ = 0;
  std::uint64_t partial_start_sequence_ = 0;
  std::uint16_t partial_cols_ = 0;
  std::vector<Line::Change> partial_changes_;
  std::uint16_t cols_ = 0;
  std::uint64_t retained_bytes_ = 0;
  std::uint64_t accepted_lines_ = 0;
  std::optional<Capture> capture_;
};

// A live factory for `Host::Options::live`: every session gets its own buffer.
[[nodiscard]] LiveFactory factory(std::shared_ptr<core::Clock> clock = nullptr);

// SHA-256 of the compact [binding, generation, citation without digest, bytes] text.
[[nodiscard]] core::Result<std::string> source_digest(const Binding& binding,
                                                      const LiveCitation& citation,
                                                      std::string_view bytes);

[[nodiscard]] core::Result<ContextPreview> compile(session::Host& host, const Binding& binding,
                                                   std::string_view attachment_id);
[[nodiscard]] core::Result<Freshness> recheck(session::Host& host, const Binding& binding,
                                              const ContextPreview& preview);
[[nodiscard]] core::Result<ContextPreview> prepare(session::Host& host, const Binding& binding,
                                                   const ContextPreview& preview,
                                                   const terminal_provider::SelectedProfile& profile);

// Re-checks, runs the request review, re-checks again; the review is dropped if the second
// re-check fails.
template <class Review>
auto review(session::Host& host, const Binding& binding, const ContextPreview& preview,
            const terminal_provider::SelectedProfile& profile, std::string_view question,
            Review&& review_request) -> decltype(review_request(binding, preview, profile, question)) {
  if (auto first = recheck(host, binding, preview); !first) return std::unexpected(first.error());
  auto reviewed = review_request(binding, preview, profile, question);
  if (!reviewed) return reviewed;
  if (auto second = recheck(host, binding, preview); !second)
    return std::unexpected(second.error());
  return reviewed;
}

}  // namespace terminal::context_live
