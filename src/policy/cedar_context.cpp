// The request context: a JSON value in the Cedar JSON value format, read without a schema.
//
// Numbers must be 64-bit integers, null is refused, arrays become sets and objects records. An
// object whose only member is "__entity" holding {"type", "id"} strings is an entity reference,
// one whose only member is "__extn" holding {"fn", "arg"} or {"fn", "args": [...]} is an
// extension call (evaluated now; its failure refuses the context), and one whose only member is
// "__expr" holding a string is refused as an escape the language no longer has. Any other object,
// including near misses of those shapes, is a plain record.
#include <algorithm>

#include "core/utf8.h"
#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar::detail {

namespace {

using Json = nlohmann::ordered_json;

// Nesting the JSON readers of the reference implementation accept.
constexpr int kMaxJsonDepth = 128;

bool valid_name(std::string_view s) {
  // IDENT {:: IDENT}, no reserved word, no whitespace.
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    if (i >= s.size()) return false;
    char c = s[i];
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    ++i;
    while (i < s.size() && (s[i] == '_' || (s[i] >= 'a' && s[i] <= 'z') ||
                            (s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9')))
      ++i;
    std::string_view part = s.substr(start, i - start);
    if (part == "true" || part == "false" || part == "if" || part == "then" || part == "else" ||
        part == "in" || part == "like" || part == "has" || part == "is" || part == "__cedar")
      return false;
    if (i == s.size()) return true;
    if (s.substr(i, 2) != "::") return false;
    i += 2;
  }
}

class Reader {
 public:
  explicit Reader(Arena& arena) : arena_(arena) {}

  bool read(const Json& j, Value& out, int depth) {
    switch (j.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
      case Json::value_t::binary:
      case Json::value_t::number_float:
        return false;
      case Json::value_t::boolean:
        out = Value::boolean(j.get<bool>());
        return true;
      case Json::value_t::number_integer:
        out = Value::integer(Type::Long, j.get<std::int64_t>());
        return true;
      case Json::value_t::number_unsigned: {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = Value::integer(Type::Long, static_cast<std::int64_t>(u));
        return true;
      }
      case Json::value_t::string: {
        const auto& s = j.get_ref<const std::string&>();
        if (!core::utf8::is_valid(s)) return false;
        out = Value::string(s);
        return true;
      }
      case Json::value_t::array: {
        if (depth + 1 > kMaxJsonDepth) return false;
        std::vector<Value> items(j.size());
        for (std::size_t k = 0; k < j.size(); ++k)
          if (!read(j[k], items[k], depth + 1)) return false;
        out = make_set(arena_, items);
        return true;
      }
      case Json::value_t::object:
        if (depth + 1 > kMaxJsonDepth) return false;
        return object(j, out, depth + 1);
    }
    return false;
  }

 private:
  enum class Escape { None, Valid, Invalid };

  bool object(const Json& j, Value& out, int depth) {
    if (j.size() == 1) {
      auto first = j.begin();
      const std::string& key = first.key();
      const Json& inner = first.value();
      if (key == "__expr" && inner.is_string()) return false;
      Escape e = Escape::None;
      if (key == "__entity")
        e = entity(inner, out);
      else if (key == "__extn")
        e = extension(inner, out, depth);
      if (e != Escape::None) return e == Escape::Valid;
    }
    std::vector<std::pair<std::string_view, const Json*>> fields;
    fields.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (!core::utf8::is_valid(k)) return false;
      fields.emplace_back(k, &it.value());
    }
    std::sort(fields.begin(), fields.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string_view> keys(fields.size());
    std::vector<Value> values(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) {
      keys[k] = fields[k].first;
      if (!read(*fields[k].second, values[k], depth)) return false;
    }
    out = make_record(arena_, keys, values);
    return true;
  }

  // {"type": name, "id": string}; other members are ignored.
  Escape entity(const Json& inner, Value& out) {
    if (!inner.is_object()) return Escape::None;
    auto t = inner.find("type");
    auto i = inner.find("id");
    if (t == inner.end() || i == inner.end() || !t->is_string() || !i->is_string())
      return Escape::None;
    const auto& type = t->get_ref<const std::string&>();
    const auto& id = i->get_ref<const std::string&>();
    if (!core::utf8::is_valid(type) || !core::utf8::is_valid(id) || !valid_name(type))
      return Escape::Invalid;
    out.type = Type::Entity;
    out.entity = arena_.make<EntityUid>(EntityUid{type, id});
    return Escape::Valid;
  }

  // {"fn": name, "arg": value} or {"fn": name, "args": [values]}; "arg" wins when both appear.
  Escape extension(const Json& inner, Value& out, int depth) {
    if (!inner.is_object()) return Escape::None;
    auto f = inner.find("fn");
    if (f == inner.end() || !f->is_string()) return Escape::None;
    auto a = inner.find("arg");
    auto as = inner.find("args");
    std::vector<const Json*> arg_json;
    int arg_depth = depth + 1;
    if (a != inner.end()) {
      arg_json.push_back(&*a);
    } else if (as != inner.end() && as->is_array()) {
      for (const auto& x : *as) arg_json.push_back(&x);
      ++arg_depth;
    } else {
      return Escape::None;
    }
    const auto& name = f->get_ref<const std::string&>();
    if (!core::utf8::is_valid(name) || !valid_name(name)) return Escape::Invalid;
    auto fn = fn_by_name(name);
    if (!fn) return Escape::Invalid;
    std::vector<Value> args(arg_json.size());
    for (std::size_t k = 0; k < arg_json.size(); ++k)
      if (!read(*arg_json[k], args[k], arg_depth)) return Escape::Invalid;
    ExtResult r = call_extension(arena_, *fn, args);
    if (!r.ok) return Escape::Invalid;
    out = r.value;
    return Escape::Valid;
  }

  Arena& arena_;
};

}  // namespace

std::optional<Value> context_from_json(Arena& arena, const nlohmann::ordered_json& json) {
  if (!json.is_object()) return std::nullopt;
  Reader reader(arena);
  Value v;
  if (!reader.read(json, v, 0) || v.type != Type::Record) return std::nullopt;
  return v;
}

}  // namespace orvex_terminal_policy::cedar::detail
