#include "terminal/capture/capture_search.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace terminal::capture_search {

nlohmann::ordered_json SearchHit::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["start_sequence"] = start_sequence;
  j["end_sequence"] = end_sequence;
  j["start_offset"] = start_offset;
  j["end_offset"] = end_offset;
  return j;
}

core::Result<RawSearch> RawSearch::create(std::span<const std::uint8_t> query,
                                          std::uint64_t byte_limit) {
  if (query.empty() || query.size() > kMaxQueryBytes || byte_limit == 0 ||
      std::find(query.begin(), query.end(), 0) != query.end())
    return core::fail("Recording search query invalid.");
  RawSearch search;
  search.query_.assign(query.begin(), query.end());
  search.failure_.assign(query.size(), 0);
  for (std::size_t i = 1; i < query.size(); ++i) {
    std::size_t k = search.failure_[i - 1];
    while (k > 0 && query[i] != query[k]) k = search.failure_[k - 1];
    search.failure_[i] = query[i] == query[k] ? k + 1 : k;
  }
  search.byte_limit_ = byte_limit;
  return search;
}

core::Status RawSearch::accept(const capture_crypto::RecordHeader& header,
                               std::span<const std::uint8_t> payload) {
  using capture_crypto::RecordKind;
  if (header.kind == RecordKind::gap) {
    matched_ = 0;
    window_.clear();
    window_bytes_ = 0;
    return {};
  }
  if (header.kind != RecordKind::output || payload.empty()) return {};

  // Bytes beyond the budget are not examined.
  const std::uint64_t budget = byte_limit_ - std::min(bytes_searched_, byte_limit_);
  const std::size_t examined =
      static_cast<std::size_t>(std::min<std::uint64_t>(payload.size(), budget));
  if (examined < payload.size()) truncated_ = true;
  if (examined == 0) return {};
  if (header.start_offset > std::numeric_limits<std::uint64_t>::max() - (examined - 1))
    return core::fail("Recording search offset invalid.");

  const std::size_t n = query_.size();
  const std::uint8_t* bytes = payload.data();
  // Records the match that ends at byte k of this event. Its first byte lies n - 1 bytes
  // back, in this event or in the ones before it since the last gap.
  auto record = [&](std::size_t k) -> core::Status {
    std::optional<Segment> first;
    const std::uint64_t back = n - 1;
    if (back <= k) {
      first = Segment{header.sequence, header.start_offset + (k - back), 0};
    } else {
      std::uint64_t remaining = back - k;
      for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
        if (remaining <= it->bytes) {
          first = Segment{it->sequence, it->start_offset + (it->bytes - remaining), 0};
          break;
        }
        remaining -= it->bytes;
      }
    }
    if (!first) return core::fail("Recording search boundary invalid.");
    if (hits_.size() >= kMaxHits) {
      more_matches_ = true;
    } else {
      hits_.push_back(SearchHit{.start_sequence = first->sequence,
                                .end_sequence = header.sequence,
                                .start_offset = first->start_offset,
                                .end_offset = header.start_offset + k + 1});
    }
    return {};
  };
  // One step of the automaton.
  auto step = [&](std::uint8_t byte) {
    while (matched_ > 0 && byte != query_[matched_]) matched_ = failure_[matched_ - 1];
    if (byte == query_[matched_]) ++matched_;
  };

  std::size_t k = 0;
  while (k < examined) {
    if (matched_ > 0) {
      step(bytes[k]);
      if (matched_ == n) {
        QS_TRY(record(k));
        matched_ = failure_[n - 1];
      }
      ++k;
      continue;
    }
    // From the empty state the next match is the next whole occurrence; only the tail after
    // the last one can leave a partial match, and that is at most n - 1 bytes long.
    const void* found = ::memmem(bytes + k, examined - k, query_.data(), n);
    if (!found) {
      const std::size_t tail = std::min(examined - k, n - 1);
      for (std::size_t i = examined - tail; i < examined; ++i) step(bytes[i]);
      break;
    }
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + n - 1;
    QS_TRY(record(end));
    matched_ = failure_[n - 1];
    k = end + 1;
  }
  bytes_searched_ += examined;

  window_.push_back(Segment{header.sequence, header.start_offset, examined});
  window_bytes_ += examined;
  // Keep only what a later match can reach back into.
  while (window_.size() > 1 && window_bytes_ - window_.front().bytes >= n) {
    window_bytes_ -= window_.front().bytes;
    window_.pop_front();
  }
  return {};
}

}  // namespace terminal::capture_search
