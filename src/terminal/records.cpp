#include "terminal/records.h"

#include <charconv>
#include <limits>

namespace terminal {
namespace {

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An unsigned integer member that fits `Max`; floats, negatives and booleans are refused.
template <class T>
core::Result<T> read_unsigned(const Json& value, std::string_view record, std::string_view key) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  }
  return core::fail("Invalid " + std::string(record) + ": \"" + std::string(key) +
                    "\" must be an integer from 0 to " +
                    std::to_string(std::numeric_limits<T>::max()) + ".");
}

// Refuses members outside `keys` and requires each of them.
core::Status exact_members(const Json& value, std::string_view record,
                           std::initializer_list<std::string_view> keys) {
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) {
      return core::fail("Invalid " + std::string(record) + ": unknown member \"" + key + "\".");
    }
  }
  for (auto k : keys) {
    if (!value.contains(k)) {
      return core::fail("Invalid " + std::string(record) + ": missing member \"" +
                        std::string(k) + "\".");
    }
  }
  return {};
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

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

std::string Binding::to_compact() const { return dump(to_json()); }

core::Status Dimensions::validate(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 10 || cols > 500 || rows < 4 || rows > 300) {
    return core::fail(std::string(kDimensionsSentence));
  }
  return {};
}

core::Result<Dimensions> Dimensions::from_json(const Json& value) {
  constexpr std::string_view kRecord = "dimensions";
  if (value.is_array()) {
    if (value.size() != 2) {
      return core::fail("Invalid dimensions: expected an array of 2 elements.");
    }
    return Dimensions{QS_TRY(read_unsigned<std::uint16_t>(value[0], kRecord, "cols")),
                      QS_TRY(read_unsigned<std::uint16_t>(value[1], kRecord, "rows"))};
  }
  if (!value.is_object()) return core::fail("Invalid dimensions: expected an object or array.");
  QS_TRY(exact_members(value, kRecord, {"cols", "rows"}));
  return Dimensions{QS_TRY(read_unsigned<std::uint16_t>(value["cols"], kRecord, "cols")),
                    QS_TRY(read_unsigned<std::uint16_t>(value["rows"], kRecord, "rows"))};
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
  append_json_string(out, text);
  out.push_back('}');
}

std::string Snapshot::to_compact() const {
  std::string out;
  append_compact(out);
  return out;
}

core::Result<Snapshot> Snapshot::from_json(const Json& value) {
  static constexpr std::string_view kKeys[] = {"sequence",         "accepted_bytes", "cols",
                                               "rows",             "cursor",         "alternate_screen",
                                               "ansi",             "text"};
  constexpr std::string_view kRecord = "snapshot";
  const Json* members[8];
  if (value.is_array()) {
    if (value.size() != 8) return core::fail("Invalid snapshot: expected an array of 8 elements.");
    for (std::size_t i = 0; i < 8; ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    QS_TRY(exact_members(value, kRecord,
                         {kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5], kKeys[6],
                          kKeys[7]}));
    for (std::size_t i = 0; i < 8; ++i) members[i] = &value.at(std::string(kKeys[i]));
  } else {
    return core::fail("Invalid snapshot: expected an object or array.");
  }
  Snapshot s;
  s.sequence = QS_TRY(read_unsigned<std::uint64_t>(*members[0], kRecord, kKeys[0]));
  s.accepted_bytes = QS_TRY(read_unsigned<std::uint64_t>(*members[1], kRecord, kKeys[1]));
  s.cols = QS_TRY(read_unsigned<std::uint16_t>(*members[2], kRecord, kKeys[2]));
  s.rows = QS_TRY(read_unsigned<std::uint16_t>(*members[3], kRecord, kKeys[3]));
  const Json& cursor = *members[4];
  if (!cursor.is_array() || cursor.size() != 2) {
    return core::fail("Invalid snapshot: \"cursor\" must be an array of 2 integers.");
  }
  s.cursor = {QS_TRY(read_unsigned<std::uint16_t>(cursor[0], kRecord, "cursor")),
              QS_TRY(read_unsigned<std::uint16_t>(cursor[1], kRecord, "cursor"))};
  if (!members[5]->is_boolean()) {
    return core::fail("Invalid snapshot: \"alternate_screen\" must be a boolean.");
  }
  s.alternate_screen = members[5]->get<bool>();
  const Json& ansi = *members[6];
  if (!ansi.is_array()) return core::fail("Invalid snapshot: \"ansi\" must be an array of bytes.");
  s.ansi.reserve(ansi.size());
  for (const auto& b : ansi) s.ansi.push_back(QS_TRY(read_unsigned<std::uint8_t>(b, kRecord, "ansi")));
  if (!members[7]->is_string()) return core::fail("Invalid snapshot: \"text\" must be a string.");
  s.text = members[7]->get<std::string>();
  return s;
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
  append_json_string(out, id);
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
