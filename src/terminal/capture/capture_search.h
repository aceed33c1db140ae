// Raw byte search over the recorded output of one recording, run as the visitor of a verified
// scan: every occurrence of the query, also across the boundary between output events, as
// raw bytes (no decoding, case folding or escape stripping). A gap ends any partial match; a
// snapshot does not.
//
//   auto search = QS_TRY(capture_search::RawSearch::create(query, kSearchByteLimit));
//   QS_TRY(capture_store::scan_verified(path, key, binding, limit,
//       [&](const auto& header, auto payload) { return search.accept(header, payload); }));
//   for (const auto& hit : search.hits()) ...
//
// Knuth-Morris-Pratt: one pass, amortised constant work per byte, memory bounded by the
// query and 100 hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"
#include "terminal/capture/capture_crypto.h"

namespace terminal::capture_search {

inline constexpr std::size_t kMaxQueryBytes = 256;
inline constexpr std::size_t kMaxHits = 100;
// The byte budget the search command passes.
inline constexpr std::uint64_t kSearchByteLimit = 67'108'864;  // 64 MiB

struct SearchHit {
  std::uint64_t start_sequence = 0;
  std::uint64_t end_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
  nlohmann::ordered_json to_json() const;
};

class RawSearch {
 public:
  // "Recording search query invalid." for an empty query, one over 256 bytes or holding a
  // zero byte, or a byte limit of 0.
  [[nodiscard]] static core::Result<RawSearch> create(std::span<const std::uint8_t> query,
                                                      std::uint64_t byte_limit);

  // Feeds one decrypted event, in recording order.
  [[nodiscard]] core::Status accept(const capture_crypto::RecordHeader& header,
                                    std::span<const std::uint8_t> payload);

  const std::vector<SearchHit>& hits() const noexcept { return hits_; }
  std::uint64_t bytes_searched() const noexcept { return bytes_searched_; }
  bool truncated() const noexcept { return truncated_; }
  bool more_matches() const noexcept { return more_matches_; }

 private:
  RawSearch() = default;

  std::vector<std::uint8_t> query_;
  std::vector<std::size_t> failure_;
  // Where the most recent output bytes since the last gap came from, newest last: enough
  // earlier events to locate a match's first byte up to query-length bytes back. Kept per
  // event rather than per byte.
  struct Segment {
    std::uint64_t sequence;
    std::uint64_t start_offset;
    std::uint64_t bytes;
  };
  std::deque<Segment> window_;
  std::uint64_t window_bytes_ = 0;
  std::vector<SearchHit> hits_;
  std::size_t matched_ = 0;
  std::uint64_t byte_limit_ = 0;
  std::uint64_t bytes_searched_ = 0;
  bool truncated_ = false;
  bool more_matches_ = false;
};

}  // namespace terminal::capture_search
