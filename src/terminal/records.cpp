#include "terminal/records.h"

#include <charconv>

#include "core/record.h"

namespace terminal {
namespace {

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The cursor: exactly two unsigned 16-bit integers.
core::Result<std::array<std::uint16_t, 2>> read_cursor(const Json& v) {
  if (!v.is_array()) return core::fail(core::record::invalid_type(v, "a tuple of size 2"));
  if (v.size() != 2) return core::fail(core::record::invalid_length(v.size(), "a tuple of size 2"));
  return std::array<std::uint16_t, 2>{QS_TRY(core::record::as_u16(v[0])),
                                      QS_TRY(core::record::as_u16(v[1]))};
}

}  // namespace

Json Binding::to_json() const {
  Json o = Json::object();
  o["origin"] = origin;
  o["tenant_id"] = tenant_id;
  o["workspace_id"] = workspace_id;
  o["owner_id"] = owner_id;
  o["device_id"] = device_id;
  o["session_id"] = session_id;
  return o;
}

std::string Binding::to_compact() const { return core::json::write(to_json()); }

core::Status Dimensions::validate(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 10 || cols > 500 || rows < 4 || rows > 300) {
    return core::fail(std::string(kDimensionsSentence));
  }
  return {};
}

core::Result<Dimensions> Dimensions::from_json(const Json& value) {
  core::record::Reader r(value, "struct Dimensions", {"cols", "rows"});
  Dimensions d{.cols = r.required("cols", core::record::as_u16),
               .rows = r.required("rows", core::record::as_u16)};
  return r.finish(std::move(d));
}

Json Snapshot::to_json() const {
  Json o = Json::object();
  o["sequence"] = sequence;
  o["accepted_bytes"] = accepted_bytes;
  o["cols"] = cols;
  o["rows"] = rows;
  o["cursor"] = Json::array({cursor[0], cursor[1]});
  o["alternate_screen"] = alternate_screen;
  Json bytes = Json::array();
  bytes.get_ref<Json::array_t&>().reserve(ansi.size());
  for (auto b : ansi) bytes.push_back(b);
  o["ansi"] = std::move(bytes);
  o["text"] = text;
  return o;
}

void Snapshot::append_compact(std::string& out) const {
  out.reserve(out.size() + 160 + ansi.size() * 3 + text.size());
  out += "{\"sequence\":";
  append_number(out, sequence);
  out += ",\"accepted_bytes\":";
  append_number(out, accepted_bytes);
  out += ",\"cols\":";
  append_number(out, cols);
  out += ",\"rows\":";
  append_number(out, rows);
  out += ",\"cursor\":[";
  append_number(out, cursor[0]);
  out.push_back(',');
  append_number(out, cursor[1]);
  out += "],\"alternate_screen\":";
  out += alternate_screen ? "true" : "false";
  out += ",\"ansi\":[";
  for (std::size_t i = 0; i < ansi.size(); ++i) {
    if (i) out.push_back(',');
    append_number(out, ansi[i]);
  }
  out += "],\"text\":";
  core::json::append_quoted(out, text);
  out.push_back('}');
}

std::string Snapshot::to_compact() const {
  std::string out;
  append_compact(out);
  return out;
}

core::Result<Snapshot> Snapshot::from_json(const Json& value) {
  core::record::Reader r(
      value, "struct Snapshot",
      {"sequence", "accepted_bytes", "cols", "rows", "cursor", "alternate_screen", "ansi", "text"});
  Snapshot s{
      .sequence = r.u64("sequence"),
      .accepted_bytes = r.u64("accepted_bytes"),
      .cols = r.required("cols", core::record::as_u16),
      .rows = r.required("rows", core::record::as_u16),
      .cursor = r.required("cursor", read_cursor),
      .alternate_screen = r.boolean("alternate_screen"),
      .ansi = r.required("ansi", core::record::list_of(core::record::as_u8)),
      .text = r.string("text"),
  };
  return r.finish(std::move(s));
}

Json Attachment::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["read_only"] = read_only;
  o["snapshot"] = snapshot.to_json();
  return o;
}

std::string Attachment::to_compact() const {
  std::string out = "{\"id\":";
  core::json::append_quoted(out, id);
  out += ",\"read_only\":";
  out += read_only ? "true" : "false";
  out += ",\"snapshot\":";
  snapshot.append_compact(out);
  out.push_back('}');
  return out;
}

Json Diagnostics::to_json() const {
  Json o = Json::object();
  o["state"] = state;
  o["sequence"] = sequence;
  o["accepted_bytes"] = accepted_bytes;
  o["queued_bytes"] = queued_bytes;
  o["in_flight_bytes"] = in_flight_bytes;
  o["high_watermark"] = high_watermark;
  o["ack_threshold"] = ack_threshold;
  o["queue_limit"] = queue_limit;
  o["input_queue_limit"] = input_queue_limit;
  o["read_chunk"] = read_chunk;
  o["frame_limit"] = frame_limit;
  o["recording"] = recording;
  o["error"] = error ? Json(*error) : Json(nullptr);
  o["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  o["exit_signal"] = exit_signal ? Json(*exit_signal) : Json(nullptr);
  o["reader_done"] = reader_done;
  return o;
}

void to_json(Json& out, const Binding& binding) { out = binding.to_json(); }
void to_json(Json& out, const Snapshot& snapshot) { out = snapshot.to_json(); }
void to_json(Json& out, const Attachment& attachment) { out = attachment.to_json(); }
void to_json(Json& out, const Diagnostics& diagnostics) { out = diagnostics.to_json(); }

}  // namespace terminal
