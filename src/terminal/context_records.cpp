#include "terminal/context_records.h"

#include <array>
#include <limits>

namespace terminal {
namespace {

constexpr std::string_view kProfile = "orvex-context-redaction-1";
constexpr std::string_view kCoverage = "heuristic_not_complete";
constexpr std::uint64_t kCounterLimit = 2'097'152;

// The fields of a record read either by name (unknown keys refused; duplicate keys are refused by
// the strict parser) or by position. Every field of the records read here is required.
template <std::size_t N>
std::expected<std::array<const core::json::Value*, N>, std::string> fields(
    const core::json::Value& value, const std::array<std::string_view, N>& names,
    std::string_view record) {
  std::array<const core::json::Value*, N> out{};
  if (value.is_array()) {
    if (value.size() != N)
      return std::unexpected(std::string(record) + ": expected " + std::to_string(N) + " fields");
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::unexpected(std::string(record) + ": expected an object");
  for (const auto& [key, item] : value.items()) {
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) return std::unexpected(std::string(record) + ": unknown field `" + key + "`");
    if (out[i] != nullptr)
      return std::unexpected(std::string(record) + ": duplicate field `" + key + "`");
    out[i] = &item;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (out[i] == nullptr)
      return std::unexpected(std::string(record) + ": missing field `" + std::string(names[i]) + "`");
  return out;
}

bool read_text(const core::json::Value* v, std::string& out) {
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_u64(const core::json::Value* v, std::uint64_t& out) {
  if (!v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool Redaction::valid(std::string_view text) const {
  return profile == kProfile && coverage == kCoverage && masked_spans <= kCounterLimit &&
         removed_control_characters <= kCounterLimit && lower_hex_digest(projection_digest) &&
         projection_digest == context::hash(text);
}

bool Redaction::write_compact(context::Compact& out) const {
  out.open_object();
  bool ok = out.key("profile") && out.string(profile) && out.key("masked_spans");
  if (!ok) return false;
  out.number(masked_spans);
  if (!out.key("removed_control_characters")) return false;
  out.number(removed_control_characters);
  ok = out.key("projection_digest") && out.string(projection_digest) && out.key("coverage") &&
       out.string(coverage);
  out.close_object();
  return ok;
}

core::json::Value Redaction::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["profile"] = profile;
  v["masked_spans"] = masked_spans;
  v["removed_control_characters"] = removed_control_characters;
  v["projection_digest"] = projection_digest;
  v["coverage"] = coverage;
  return v;
}

std::expected<Redaction, std::string> Redaction::read(const core::json::Value& value) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "profile", "masked_spans", "removed_control_characters", "projection_digest", "coverage"};
  auto f = fields(value, kNames, "redaction");
  if (!f) return std::unexpected(f.error());
  Redaction r;
  if (!read_text((*f)[0], r.profile)) return std::unexpected("redaction: `profile` is not a text");
  if (!read_u64((*f)[1], r.masked_spans))
    return std::unexpected("redaction: `masked_spans` is not an unsigned integer");
  if (!read_u64((*f)[2], r.removed_control_characters))
    return std::unexpected("redaction: `removed_control_characters` is not an unsigned integer");
  if (!read_text((*f)[3], r.projection_digest))
    return std::unexpected("redaction: `projection_digest` is not a text");
  if (!read_text((*f)[4], r.coverage)) return std::unexpected("redaction: `coverage` is not a text");
  return r;
}

std::expected<Redaction, std::string> Redaction::parse(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value) return std::unexpected(value.error());
  return read(*value);
}

}  // namespace terminal
