#include "terminal/capture_search.h"

#include <algorithm>
#include <limits>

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
  search.window_.resize(query.size());
  search.byte_limit_ = byte_limit;
  return search;
}

core::Status RawSearch::accept(const capture_crypto::RecordHeader& header,
                               std::span<const std::uint8_t> payload) {
  using capture_crypto::RecordKind;
  if (header.kind == RecordKind::gap) {
    matched_ = 0;
    window_size_ = 0;
    return {};
  }
  if (header.kind != RecordKind::output) return {};

  const std::size_t n = query_.size();
  for (std::size_t k = 0; k < payload.size(); ++k) {
    if (bytes_searched_ >= byte_limit_) {
      truncated_ = true;
      break;
    }
    ++bytes_searched_;
    const std::uint8_t byte = payload[k];
    while (matched_ > 0 && byte != query_[matched_]) matched_ = failure_[matched_ - 1];
    if (byte == query_[matched_]) ++matched_;

    if (header.start_offset > std::numeric_limits<std::uint64_t>::max() - k)
      return core::fail("Recording search offset invalid.");
    const std::uint64_t offset = header.start_offset + k;
    window_[window_next_] = {header.sequence, offset};
    if (++window_next_ == n) window_next_ = 0;
    if (window_size_ < n) ++window_size_;

    if (matched_ == n) {
      if (window_size_ == 0) return core::fail("Recording search boundary invalid.");
      const std::size_t oldest = (window_next_ + n - window_size_) % n;
      if (hits_.size() >= kMaxHits) {
        more_matches_ = true;
      } else {
        hits_.push_back(SearchHit{.start_sequence = window_[oldest].first,
                                  .end_sequence = header.sequence,
                                  .start_offset = window_[oldest].second,
                                  .end_offset = offset + 1});
      }
      matched_ = failure_[matched_ - 1];
    }
  }
  return {};
}

}  // namespace terminal::capture_search
