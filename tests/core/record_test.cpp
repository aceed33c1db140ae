#include "core/record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using core::json::Value;
namespace record = core::record;

// Small records written the way the system's records use the reader.
struct Scope {
  std::string tenant_id;
  std::string workspace_id;

  static core::Result<Scope> read(const Value& v) {
    record::Reader r(v, "struct Scope", {"tenant_id", "workspace_id"});
    Scope s{.tenant_id = r.string("tenant_id"), .workspace_id = r.string("workspace_id")};
    return r.finish(std::move(s));
  }
};

struct Envelope {
  std::string key_id, payload, signature;

  static core::Result<Envelope> read(const Value& v) {
    record::Reader r(v, "struct Envelope", {"key_id", "payload", "signature"});
    Envelope e{r.string("key_id"), r.string("payload"), r.string("signature")};
    return r.finish(std::move(e));
  }
};

// Every member kind in one record: required nested record, list, optional, bounded integers and
// trailing members with defaults.
struct Profile {
  std::string name;
  Scope scope;
  std::vector<std::string> tags;
  std::optional<std::string> previous;
  std::uint32_t port = 0;
  bool enabled = false;
  std::string region;
  std::int64_t offset = 0;

  static constexpr std::array<std::string_view, 8> kMembers = {
      "name", "scope", "tags", "previous", "port", "enabled", "region", "offset"};

  static core::Result<Profile> read(const Value& v, record::Shape shape = {}) {
    record::Reader r(v, "struct Profile", kMembers, shape);
    Profile p;
    p.name = r.string("name");
    p.scope = r.required("scope", Scope::read);
    p.tags = r.required("tags", record::list_of(record::as_string));
    p.previous = r.optional("previous", record::as_string);
    p.port = r.u32("port");
    p.enabled = r.defaulted("enabled", record::as_bool, true);
    p.region = r.defaulted("region", record::as_string, std::string("eu"));
    p.offset = r.defaulted("offset", record::as_i64, std::int64_t{-1});
    return r.finish(std::move(p));
  }
};

Value json(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v.value_or(Value());
}

TEST(RecordReader, BothFormsAndTheirRefusals) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"key_id":"k","payload":"p","signature":"s"})", ""},
      {R"({"signature":"s","payload":"p","key_id":"k"})", ""},
      {R"(["k","p","s"])", ""},
      {R"({"key_id":"k","payload":"p"})", "missing field `signature`"},
      {R"({"signature":"s"})", "missing field `key_id`"},
      {R"({})", "missing field `key_id`"},
      {R"({"key_id":"k","payload":"p","signature":"s","note":1})",
       "unknown field `note`, expected one of `key_id`, `payload`, `signature`"},
      {R"({"Key_id":"k","payload":"p","signature":"s"})",
       "unknown field `Key_id`, expected one of `key_id`, `payload`, `signature`"},
      {R"({"key_id":1,"payload":"p","signature":"s"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"key_id":null,"payload":"p","signature":"s"})", "invalid type: null, expected a string"},
      {R"(["k","p"])", "invalid length 2, expected struct Envelope with 3 elements"},
      {R"([])", "invalid length 0, expected struct Envelope with 3 elements"},
      {R"(["k","p","s","x"])", "invalid length 4, expected fewer elements in array"},
      {R"(["k",true,"s"])", "invalid type: boolean `true`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct Envelope"},
      {"-5", "invalid type: integer `-5`, expected struct Envelope"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Envelope"},
      {"null", "invalid type: null, expected struct Envelope"},
      {"false", "invalid type: boolean `false`, expected struct Envelope"},
      {R"("k")", "invalid type: string \"k\", expected struct Envelope"},
  };
  for (const auto& c : cases) {
    const auto e = Envelope::read(json(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error();
      EXPECT_EQ(e->key_id, "k");
      EXPECT_EQ(e->payload, "p");
      EXPECT_EQ(e->signature, "s");
    } else {
      ASSERT_FALSE(e.has_value()) << c.text;
      EXPECT_EQ(e.error(), c.error) << c.text;
    }
  }
}

// When several things are wrong, the refusal is the one met first reading the input: members
// in the order they appear, missing members after all present ones, in declared order.
TEST(RecordReader, FirstRefusalInInputOrder) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"payload":5,"key_id":7})", "invalid type: integer `5`, expected a string"},
      {R"({"key_id":7,"payload":5})", "invalid type: integer `7`, expected a string"},
      {R"({"payload":5})", "invalid type: integer `5`, expected a string"},
      {R"({"x":1,"payload":5})",
       "unknown field `x`, expected one of `key_id`, `payload`, `signature`"},
      {R"({"payload":5,"x":1})", "invalid type: integer `5`, expected a string"},
      {R"({"signature":"s","x":1})",
       "unknown field `x`, expected one of `key_id`, `payload`, `signature`"},
      {R"(["k",1])", "invalid type: integer `1`, expected a string"},
      {R"([1,"p","s",4])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto e = Envelope::read(json(c.text));
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error(), c.error) << c.text;
  }
}

TEST(RecordReader, MemberKinds) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // Trailing members with defaults may be left out, in both forms.
      {R"({"name":"n","scope":{"tenant_id":"t","workspace_id":"w"},"tags":[],"port":1})", ""},
      {R"(["n",["t","w"],[],null,1])", ""},
      {R"(["n",["t","w"],["a","b"],"p",65535,false,"us",-5])", ""},
      // Nested refusals surface unchanged.
      {R"({"name":"n","scope":{"tenant_id":"t"},"tags":[],"port":1})",
       "missing field `workspace_id`"},
      {R"({"name":"n","scope":["t"],"tags":[],"port":1})",
       "invalid length 1, expected struct Scope with 2 elements"},
      {R"({"name":"n","scope":"t","tags":[],"port":1})",
       "invalid type: string \"t\", expected struct Scope"},
      {R"({"name":"n","scope":["t","w"],"tags":["a",5],"port":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","scope":["t","w"],"tags":"a","port":1})",
       "invalid type: string \"a\", expected a sequence"},
      // Optional: absent or null is nothing, anything else must read.
      {R"({"name":"n","scope":["t","w"],"tags":[],"previous":null,"port":1})", ""},
      {R"({"name":"n","scope":["t","w"],"tags":[],"previous":7,"port":1})",
       "invalid type: integer `7`, expected a string"},
      // ...but the positional form needs the element.
      {R"(["n",["t","w"],[]])", "invalid length 3, expected struct Profile with 8 elements"},
      {R"(["n",["t","w"],[],null])", "invalid length 4, expected struct Profile with 8 elements"},
      {R"(["n",["t","w"],[],null,1,true,"eu",0,9])",
       "invalid length 9, expected fewer elements in array"},
      // A member with a default must still have its type when present; null is not absent.
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":1,"enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":1,"region":1})",
       "invalid type: integer `1`, expected a string"},
      // Integer widths and kinds.
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":4294967295})", ""},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":1e0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":-0})",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":"1"})",
       "invalid type: string \"1\", expected u32"},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":1,"offset":-9223372036854775808})", ""},
      {R"({"name":"n","scope":["t","w"],"tags":[],"port":1,"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    const auto p = Profile::read(json(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << c.text << ": " << p.error();
    } else {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error) << c.text;
    }
  }

  const auto full = Profile::read(json(R"(["n",["t","w"],["a","b"],"p",65535,false,"us",-5])"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->scope.workspace_id, "w");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->previous, "p");
  EXPECT_EQ(full->port, 65535u);
  EXPECT_FALSE(full->enabled);
  EXPECT_EQ(full->region, "us");
  EXPECT_EQ(full->offset, -5);

  const auto defaults = Profile::read(json(R"(["n",["t","w"],[],null,1])"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->previous.has_value());
  EXPECT_TRUE(defaults->enabled);
  EXPECT_EQ(defaults->region, "eu");
  EXPECT_EQ(defaults->offset, -1);
}

TEST(RecordReader, Shapes) {
  const auto extra = json(R"({"name":"n","scope":["t","w"],"tags":[],"port":1,"future":{"x":1}})");
  EXPECT_EQ(Profile::read(extra).error(),
            "unknown field `future`, expected one of `name`, `scope`, `tags`, `previous`, "
            "`port`, `enabled`, `region`, `offset`");
  EXPECT_TRUE(Profile::read(extra, {.unknown = record::Unknown::ignore}).has_value());
  // Ignoring unknown members does not relax the positional form.
  EXPECT_EQ(Profile::read(json(R"(["n",["t","w"],[],null,1,true,"eu",0,9])"),
                          {.unknown = record::Unknown::ignore})
                .error(),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(
      Profile::read(json(R"(["n",["t","w"],[],null,1])"), {.forms = record::Forms::object_only})
          .error(),
      "invalid type: sequence, expected struct Profile");
  EXPECT_EQ(Profile::read(json(R"(["n",["t","w"],[],null,1,true,"eu",0,9])"),
                          {.too_long = "trailing characters"})
                .error(),
            "invalid length 9, expected trailing characters");
}

// A tagged variant in positional form: the tag first, then the variant's members.
TEST(RecordReader, PositionalVariantAfterItsTag) {
  const auto read = [](const Value& v) -> core::Result<std::string> {
    record::Reader r(v, "struct variant ContextAction::Load", {"context_id"},
                     {.too_long = "1 element in sequence", .skip = 1});
    auto id = r.string("context_id");
    return r.finish(std::move(id));
  };
  EXPECT_EQ(read(json(R"(["load","c1"])")), "c1");
  EXPECT_EQ(read(json(R"({"context_id":"c2"})")), "c2");
  EXPECT_EQ(read(json(R"(["load"])")).error(),
            "invalid length 0, expected struct variant ContextAction::Load with 1 element");
  EXPECT_EQ(read(json(R"(["load","c1",2])")).error(),
            "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(read(json(R"(["load",5])")).error(), "invalid type: integer `5`, expected a string");
}

TEST(RecordReader, RawTellsAbsentFromNull) {
  const auto read = [](const Value& v) -> std::string {
    record::Reader r(v, "struct Probe", {"a", "b"});
    const Value* a = r.raw("a");
    const Value* b = r.raw("b");
    EXPECT_TRUE(r.finish().has_value());
    return std::string(a ? (a->is_null() ? "null" : "value") : "absent") + "/" +
           (b ? (b->is_null() ? "null" : "value") : "absent");
  };
  EXPECT_EQ(read(json(R"({"a":null})")), "null/absent");
  EXPECT_EQ(read(json(R"({"b":1})")), "absent/value");
  EXPECT_EQ(read(json(R"([null])")), "null/absent");
}

TEST(RecordReader, CustomRefusalAndOneMemberExpectations) {
  const auto read = [](const Value& v) -> core::Status {
    record::Reader r(v, "struct variant Action::Unlink", {"password"});
    const auto password = r.string("password");
    if (password.size() > 4) r.refuse("password", "Password too long.");
    return r.finish();
  };
  EXPECT_TRUE(read(json(R"({"password":"abcd"})")).has_value());
  EXPECT_EQ(read(json(R"({"password":"abcde"})")).error(), "Password too long.");
  EXPECT_EQ(read(json(R"([])")).error(),
            "invalid length 0, expected struct variant Action::Unlink with 1 element");
  EXPECT_EQ(read(json(R"({"password":"a","x":1})")).error(),
            "unknown field `x`, expected `password`");
}

TEST(RecordReader, ForgettingADeclaredMemberIsAProgrammingError) {
  EXPECT_DEATH(
      {
        record::Reader r(Value::object(), "struct Two", {"a", "b"});
        (void)r.raw("a");
        (void)r.finish();
      },
      "never read");
  EXPECT_DEATH(
      {
        record::Reader r(Value::object(), "struct Two", {"a"});
        (void)r.raw("z");
      },
      "not declared");
}

TEST(RecordTexts, ReaderWording) {
  const std::string_view none[] = {""};
  const std::string_view two[] = {"grant_id", "receipt_digest"};
  const std::string_view four[] = {"a", "b", "c", "d"};
  EXPECT_EQ(record::unknown_field("note", std::span(none, 0)),
            "unknown field `note`, there are no fields");
  EXPECT_EQ(record::unknown_field("note", two),
            "unknown field `note`, expected `grant_id` or `receipt_digest`");
  EXPECT_EQ(record::unknown_field("e", four),
            "unknown field `e`, expected one of `a`, `b`, `c`, `d`");
  EXPECT_EQ(record::unknown_variant("loadx", two),
            "unknown variant `loadx`, expected `grant_id` or `receipt_digest`");
  EXPECT_EQ(record::duplicate_field("kind"), "duplicate field `kind`");
  EXPECT_EQ(record::missing_field("kind"), "missing field `kind`");

  struct Case {
    Value found;
    std::string text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Value(-3), "integer `-3`"},
      {Value(0.5), "floating point `0.5`"},
      {Value(1e300), "floating point `1e300`"},
      {Value("a\"b\\c\n\t\x01\x7F\xC2\x85\xC3\xA9"),
       "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\\u{85}\xC3\xA9\""},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(record::describe(c.found), c.text);
}

TEST(RecordText, ParsesStrictlyThenReads) {
  EXPECT_EQ(record::from_text(R"({"tenant_id":"t","workspace_id":"w"})", Scope::read)->tenant_id,
            "t");
  EXPECT_EQ(
      record::from_text(R"({"tenant_id":"t","tenant_id":"u","workspace_id":"w"})", Scope::read)
          .error(),
      "duplicate field `tenant_id` at line 1 column 18 (byte 17)");
  EXPECT_EQ(record::from_text(R"(["t","w"] x)", Scope::read).error(),
            "trailing characters at line 1 column 11 (byte 10)");
  EXPECT_EQ(record::from_text(R"(["t"])", Scope::read).error(),
            "invalid length 1, expected struct Scope with 2 elements");
}

TEST(RecordValueReaders, MapsAndNullables) {
  const auto env = record::map_of(record::as_string)(json(R"({"b":"2","a":"1"})"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->begin()->first, "a");
  EXPECT_EQ(record::map_of(record::as_string)(json(R"({"a":1})")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(record::map_of(record::as_string)(json("[]")).error(),
            "invalid type: sequence, expected a map");
  EXPECT_FALSE(record::nullable(record::as_u64)(Value())->has_value());
  EXPECT_EQ(**record::nullable(record::as_u64)(Value(7)), 7u);
  EXPECT_EQ(record::as_f64(Value(3)).value(), 3.0);
  EXPECT_EQ(record::as_u8(Value(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(record::as_usize(Value(-1)).error(), "invalid value: integer `-1`, expected usize");
}

}  // namespace
