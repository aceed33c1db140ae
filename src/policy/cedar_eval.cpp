// The Cedar expression evaluator over an empty entity store.
//
// Operands are evaluated left to right (record literals in key order) before their types are
// checked, `&&`, `||` and `if` short-circuit, and the first error ends the policy. With no
// entities, attribute and tag reads on an entity fail, `has`/`hasTag` are false and `in` is
// equality.
#include <algorithm>
#include <climits>

#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar::detail {

namespace {

constexpr std::string_view kAnyEntity = "(entity of type `any_entity_type`)";

class Evaluator {
 public:
  Evaluator(Arena& arena, const Request& request) : arena_(arena), request_(request) {}

  bool eval(const Expr* e, Value& out) {
    switch (e->op) {
      case Op::Lit:
        out = e->lit;
        return true;
      case Op::Var:
        switch (e->var) {
          case Var::Principal:
            out = request_.principal;
            break;
          case Var::Action:
            out = request_.action;
            break;
          case Var::Resource:
            out = request_.resource;
            break;
          case Var::Context:
            out = request_.context;
            break;
        }
        return true;
      case Op::If: {
        Value c;
        if (!eval(e->kids[0], c) || !expect_bool(c)) return false;
        return eval(e->kids[c.b ? 1 : 2], out);
      }
      case Op::And:
      case Op::Or: {
        const bool stop = e->op == Op::Or;
        for (const Expr* k : e->kids) {
          Value v;
          if (!eval(k, v) || !expect_bool(v)) return false;
          if (v.b == stop) {
            out = Value::boolean(stop);
            return true;
          }
        }
        out = Value::boolean(!stop);
        return true;
      }
      case Op::Not: {
        Value v;
        if (!eval(e->kids[0], v) || !expect_bool(v)) return false;
        out = Value::boolean(!v.b);
        return true;
      }
      case Op::Neg: {
        Value v;
        if (!eval(e->kids[0], v) || !expect(v, Type::Long, "long")) return false;
        if (v.n == INT64_MIN)
          return fail("integer overflow while attempting to negate the value `" +
                      std::to_string(v.n) + "`");
        out = Value::integer(Type::Long, -v.n);
        return true;
      }
      case Op::Eq:
      case Op::Neq: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        out = Value::boolean(equal(l, r) == (e->op == Op::Eq));
        return true;
      }
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        int c;
        if (!order(l, r, c)) return false;
        bool res = e->op == Op::Lt   ? c < 0
                   : e->op == Op::Le ? c <= 0
                   : e->op == Op::Gt ? c > 0
                                     : c >= 0;
        out = Value::boolean(res);
        return true;
      }
      case Op::Add:
      case Op::Sub:
      case Op::Mul: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        if (!expect(l, Type::Long, "long") || !expect(r, Type::Long, "long")) return false;
        std::int64_t res;
        bool overflow;
        const char* verb;
        if (e->op == Op::Add) {
          overflow = __builtin_add_overflow(l.n, r.n, &res);
          verb = "add";
        } else if (e->op == Op::Sub) {
          overflow = __builtin_sub_overflow(l.n, r.n, &res);
          verb = "subtract";
        } else {
          overflow = __builtin_mul_overflow(l.n, r.n, &res);
          verb = "multiply";
        }
        if (overflow)
          return fail(std::string("integer overflow while attempting to ") + verb +
                      " the values `" + std::to_string(l.n) + "` and `" + std::to_string(r.n) +
                      "`");
        out = Value::integer(Type::Long, res);
        return true;
      }
      case Op::In: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        return in(l, r, out);
      }
      case Op::Contains: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        if (!expect(l, Type::Set, "set")) return false;
        out = Value::boolean(set_has(*l.set, r));
        return true;
      }
      case Op::ContainsAll:
      case Op::ContainsAny: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        if (!expect(l, Type::Set, "set") || !expect(r, Type::Set, "set")) return false;
        bool all = e->op == Op::ContainsAll;
        bool res = all;
        for (const Value& item : r.set->items) {
          if (set_has(*l.set, item) != all) {
            res = !all;
            break;
          }
        }
        out = Value::boolean(res);
        return true;
      }
      case Op::IsEmpty: {
        Value l;
        if (!eval(e->kids[0], l) || !expect(l, Type::Set, "set")) return false;
        out = Value::boolean(l.set->items.empty());
        return true;
      }
      case Op::HasTag:
      case Op::GetTag: {
        Value l, r;
        if (!eval(e->kids[0], l) || !eval(e->kids[1], r)) return false;
        if (!expect_entity(l) || !expect(r, Type::String, "string")) return false;
        if (e->op == Op::HasTag) {
          out = Value::boolean(false);
          return true;
        }
        return missing_entity(*l.entity);
      }
      case Op::Like: {
        Value l;
        if (!eval(e->kids[0], l) || !expect(l, Type::String, "string")) return false;
        out = Value::boolean(like(l.str(), e->pattern));
        return true;
      }
      case Op::Is:
      case Op::IsIn: {
        Value l;
        if (!eval(e->kids[0], l) || !expect_entity(l)) return false;
        if (l.entity->type != e->names[0]) {
          out = Value::boolean(false);
          return true;
        }
        if (e->op == Op::Is) {
          out = Value::boolean(true);
          return true;
        }
        Value r;
        if (!eval(e->kids[1], r)) return false;
        return in(l, r, out);
      }
      case Op::Has: {
        Value v;
        if (!eval(e->kids[0], v)) return false;
        for (std::string_view attr : e->names) {
          if (v.type == Type::Entity) {
            out = Value::boolean(false);
            return true;
          }
          if (v.type != Type::Record)
            return type_error("one of [record, " + std::string(kAnyEntity) + "]", v);
          const Value* found = field(*v.record, attr);
          if (!found) {
            out = Value::boolean(false);
            return true;
          }
          v = *found;
        }
        out = Value::boolean(true);
        return true;
      }
      case Op::GetAttr: {
        Value v;
        if (!eval(e->kids[0], v)) return false;
        if (v.type == Type::Entity) return missing_entity(*v.entity);
        if (v.type != Type::Record)
          return type_error("one of [record, " + std::string(kAnyEntity) + "]", v);
        const Value* found = field(*v.record, e->names[0]);
        if (!found)
          return fail("record does not have the attribute `" + std::string(e->names[0]) + "`");
        out = *found;
        return true;
      }
      case Op::SetLit: {
        std::vector<Value> items(e->kids.size());
        for (std::size_t i = 0; i < e->kids.size(); ++i)
          if (!eval(e->kids[i], items[i])) return false;
        out = make_set(arena_, items);
        return true;
      }
      case Op::RecordLit: {
        auto* values = arena_.array<Value>(e->kids.size());
        for (std::size_t i = 0; i < e->kids.size(); ++i)
          if (!eval(e->kids[i], values[i])) return false;
        auto* data = arena_.make<RecordData>();
        data->keys = e->names;
        data->values = {values, e->kids.size()};
        out.type = Type::Record;
        out.record = data;
        return true;
      }
      case Op::Call: {
        Value args[8];
        std::vector<Value> many;
        Value* a = args;
        if (e->kids.size() > 8) {
          many.resize(e->kids.size());
          a = many.data();
        }
        for (std::size_t i = 0; i < e->kids.size(); ++i)
          if (!eval(e->kids[i], a[i])) return false;
        ExtResult r = call_extension(arena_, e->fn, {a, e->kids.size()});
        if (!r.ok) return fail(std::move(r.error));
        out = r.value;
        return true;
      }
    }
    return fail("unsupported expression");
  }

  std::string message;

 private:
  bool fail(std::string m) {
    message = std::move(m);
    return false;
  }
  bool type_error(const std::string& expected, const Value& got) {
    return fail("type error: expected " + expected + ", got " + type_name(got));
  }
  bool expect(const Value& v, Type t, const char* name) {
    return v.type == t || type_error(name, v);
  }
  bool expect_bool(const Value& v) { return expect(v, Type::Bool, "bool"); }
  bool expect_entity(const Value& v) {
    return v.type == Type::Entity || type_error(std::string(kAnyEntity), v);
  }
  bool missing_entity(const EntityUid& uid) {
    return fail("entity `" + entity_display(uid) + "` does not exist");
  }

  // Ordering for < <= > >=: longs with longs, datetimes with datetimes, durations with durations.
  bool order(const Value& l, const Value& r, int& c) {
    auto same = [&](Type t) { return l.type == t && r.type == t; };
    if (same(Type::Long) || same(Type::Datetime) || same(Type::Duration)) {
      c = l.n < r.n ? -1 : (l.n > r.n ? 1 : 0);
      return true;
    }
    if (l.type == Type::Long) return type_error("long", r);
    if (r.type == Type::Long) return type_error("long", l);
    if (l.type == Type::Datetime) return type_error("datetime", r);
    if (l.type == Type::Duration) return type_error("duration", r);
    if (r.type == Type::Datetime) return type_error("datetime", l);
    if (r.type == Type::Duration) return type_error("duration", l);
    return type_error("one of [long, datetime, duration]", l);
  }

  // With no entities an entity is only in itself.
  bool in(const Value& l, const Value& r, Value& out) {
    if (!expect_entity(l)) return false;
    if (r.type == Type::Entity) {
      out = Value::boolean(equal(l, r));
      return true;
    }
    if (r.type != Type::Set) return type_error("one of [set, " + std::string(kAnyEntity) + "]", r);
    for (const Value& item : r.set->items)
      if (!expect_entity(item)) return false;
    out = Value::boolean(set_has(*r.set, l));
    return true;
  }

  static bool set_has(const SetData& s, const Value& v) {
    auto it = std::lower_bound(s.items.begin(), s.items.end(), v,
                               [](const Value& a, const Value& b) { return compare(a, b) < 0; });
    return it != s.items.end() && equal(*it, v);
  }

  static const Value* field(const RecordData& r, std::string_view key) {
    auto it = std::lower_bound(r.keys.begin(), r.keys.end(), key);
    if (it == r.keys.end() || *it != key) return nullptr;
    return &r.values[static_cast<std::size_t>(it - r.keys.begin())];
  }

  // Wildcard matching in time linear in text and pattern: the first segment must be a prefix,
  // the last a suffix, and each middle segment is found at its leftmost place after the previous
  // one (leftmost is always safe when `*` is the only wildcard). Byte matching is exact on valid
  // UTF-8 because every segment starts and ends on a character boundary.
  bool like(std::string_view s, const Pattern& p) {
    const auto& seg = p.segments;
    if (seg.size() == 1) return s == seg[0];
    std::string_view first = seg.front(), last = seg.back();
    if (s.size() < first.size() + last.size()) return false;
    if (!s.starts_with(first) || !s.ends_with(last)) return false;
    std::size_t pos = first.size();
    const std::size_t end = s.size() - last.size();
    for (std::size_t i = 1; i + 1 < seg.size(); ++i) {
      std::size_t at = find(s.substr(pos, end - pos), seg[i]);
      if (at == std::string_view::npos) return false;
      pos += at + seg[i].size();
    }
    return true;
  }

  // Knuth–Morris–Pratt search.
  std::size_t find(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > text.size()) return std::string_view::npos;
    failure_.assign(needle.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
      while (k > 0 && needle[i] != needle[k]) k = failure_[k - 1];
      if (needle[i] == needle[k]) ++k;
      failure_[i] = k;
    }
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
      while (k > 0 && text[i] != needle[k]) k = failure_[k - 1];
      if (text[i] == needle[k]) ++k;
      if (k == needle.size()) return i + 1 - k;
    }
    return std::string_view::npos;
  }

  Arena& arena_;
  const Request& request_;
  std::vector<std::size_t> failure_;
};

}  // namespace

PolicyOutcome evaluate_policy(Arena& arena, const Policy& policy, const Request& request) {
  Evaluator ev(arena, request);
  PolicyOutcome out;
  for (const Expr* clause : policy.clauses) {
    Value v;
    if (!ev.eval(clause, v)) {
      out.error = true;
      out.message = std::move(ev.message);
      return out;
    }
    if (v.type != Type::Bool) {
      out.error = true;
      out.message = "type error: expected bool, got " + type_name(v);
      return out;
    }
    if (!v.b) return out;
  }
  out.satisfied = true;
  return out;
}

}  // namespace orvex_terminal_policy::cedar::detail
