// Hand-written cases for the Cedar evaluator: the boundary's edge cases, the language's error
// texts and semantics, parse acceptance, the nesting bound and the result record. Expected
// texts are those of the official 4.12.0 build (the differential test checks far more).
#include "policy/cedar.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "policy/cedar_oracle.h"

namespace {

namespace cedar = orvex_terminal_policy::cedar;
using cedar::CedarResult;
using Json = core::json::Value;

Json ctx(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json::object();
}

std::string when(std::string_view condition) {
  return "permit(principal, action, resource) when { " + std::string(condition) + " };";
}

std::string err(std::string_view id, std::string_view message) {
  return "error while evaluating policy `" + std::string(id) + "`: " + std::string(message);
}

const CedarResult kInvalid = CedarResult::invalid_input();
const CedarResult kDenyNothing{"Deny", {}, {}};

// ---- The boundary's cases ----

TEST(CedarEvaluate, BoundaryEdgeCases) {
  std::string eleven;
  for (int i = 0; i < 11; ++i)
    eleven += (i == 2 || i == 10) ? "permit(principal, action, resource);\n"
                                  : "permit(principal, action, resource) when { false };\n";
  struct Case {
    const char* name;
    std::string policies;
    std::string context;
    CedarResult expect;
  } cases[] = {
      {"text that is not Cedar", "permit(principal, action, resource)", "{}", kInvalid},
      {"a template is never linked", "permit(principal == ?principal, action, resource);", "{}",
       kInvalid},
      {"context is an array", "permit(principal, action, resource);", "[1]", kInvalid},
      {"context is a string", "permit(principal, action, resource);", "\"x\"", kInvalid},
      {"context is null", "permit(principal, action, resource);", "null", kInvalid},
      {"context is an entity escape", "permit(principal, action, resource);",
       R"({"__entity": {"type": "A", "id": "b"}})", kInvalid},
      {"context holds null", "permit(principal, action, resource);", R"({"a": [null]})", kInvalid},
      {"context holds a fraction", "permit(principal, action, resource);", R"({"a": 1.5})",
       kInvalid},
      {"context holds a number beyond 64 bits", "permit(principal, action, resource);",
       R"({"a": 9223372036854775808})", kInvalid},
      {"context holds a failing extension call", "permit(principal, action, resource);",
       R"({"a": {"__extn": {"fn": "decimal", "arg": "1.23456"}}})", kInvalid},
      {"empty policy set", "", "{}", kDenyNothing},
      {"no permit applies", "permit(principal == Principal::\"other\", action, resource);", "{}",
       kDenyNothing},
      {"reasons in byte order", eleven, "{}", {"Allow", {"policy10", "policy2"}, {}}},
      {"missing attribute next to a permit",
       "permit(principal, action, resource);\n" + when("context.missing == 1"),
       "{}",
       {"Allow", {"policy0"}, {err("policy1", "record does not have the attribute `missing`")}}},
      {"forbid overrides permit",
       "permit(principal, action, resource);\nforbid(principal, action, resource) when { "
       "context.kind == \"command\" };",
       R"({"kind": "command"})",
       {"Deny", {"policy1"}, {}}},
      {"an erroring forbid is skipped",
       "forbid(principal, action, resource) when { context.risk > 1 };\npermit(principal, "
       "action, resource);",
       R"({"risk": "destructive"})",
       {"Allow", {"policy1"}, {err("policy0", "type error: expected long, got string")}}},
      {"annotations keep positional ids",
       "@id(\"first\") permit(principal, action, resource) when { false };\n@id(\"second\") "
       "permit(principal, action, resource);",
       "{}",
       {"Allow", {"policy1"}, {}}},
      {"errors sorted byte-wise",
       when("context.b") + when("context.a") + when("context.c") + when("1 + \"x\""),
       "{}",
       {"Deny",
        {},
        {err("policy0", "record does not have the attribute `b`"),
         err("policy1", "record does not have the attribute `a`"),
         err("policy2", "record does not have the attribute `c`"),
         err("policy3", "type error: expected long, got string")}}},
      {"a boundary-shaped decision",
       "permit(principal == Principal::\"authenticated\", action == Action::\"evaluate\", "
       "resource == Resource::\"bound\")\nwhen { context.kind == \"command\" && context.risk == "
       "\"observational\" && context.argv.contains(\"%s\") && context.timeout_seconds <= 300 && "
       "context.environment.LC_ALL like \"C*\" }\nunless { context has target_kind && "
       "context.target_kind != \"local_shell\" };",
       R"({"tenant": "t", "kind": "command", "risk": "observational", "argv": ["%s", "hello"],
           "environment": {"LC_ALL": "C.UTF-8"}, "timeout_seconds": 300,
           "local_generation": 9007199254740991, "consent_bound": true})",
       {"Allow", {"policy0"}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cedar::evaluate(c.policies, ctx(c.context)), c.expect) << c.name;
  }
}

// ---- Error texts ----

TEST(CedarEvaluate, ErrorTexts) {
  struct Case {
    const char* condition;
    const char* context;
    const char* message;
  } cases[] = {
      {"9223372036854775807 + 1", "{}",
       "integer overflow while attempting to add the values `9223372036854775807` and `1`"},
      {"-9223372036854775808 - 1", "{}",
       "integer overflow while attempting to subtract the values `-9223372036854775808` and `1`"},
      {"-1 * -9223372036854775808", "{}",
       "integer overflow while attempting to multiply the values `-1` and `-9223372036854775808`"},
      {"--9223372036854775808 == 1", "{}",
       "integer overflow while attempting to negate the value `-9223372036854775808`"},
      {"1 + \"a\"", "{}", "type error: expected long, got string"},
      {"if 1 then true else false", "{}", "type error: expected bool, got long"},
      {"true && 1", "{}", "type error: expected bool, got long"},
      {"\"a\" < \"b\"", "{}", "type error: expected one of [long, datetime, duration], got string"},
      {"duration(\"1h\") < 1", "{}", "type error: expected long, got duration"},
      {"datetime(\"2024-01-01\") > duration(\"1h\")", "{}",
       "type error: expected datetime, got duration"},
      {"\"s\" >= datetime(\"2024-01-01\")", "{}", "type error: expected datetime, got string"},
      {"context.x.y", R"({"x": 1})",
       "type error: expected one of [record, (entity of type `any_entity_type`)], got long"},
      {"context[\"a\\nb\"]", "{}", "record does not have the attribute `a\nb`"},
      {"principal.x", "{}", "entity `Principal::\"authenticated\"` does not exist"},
      {"A::\"a\\\"b\\n\\u{1F600}\\u{0}\\u{7f}\\u{200b}\\t\\\\'\".x", "{}",
       "entity `A::\"a\\\"b\\n😀\\0\\u{7f}\\u{200b}\\t\\\\\\'\"` does not exist"},
      {"A::\"\\u{301}x\\u{301}\".x", "{}", "entity `A::\"\\u{301}x\u0301\"` does not exist"},
      {"principal.getTag(\"a\")", "{}", "entity `Principal::\"authenticated\"` does not exist"},
      {"context.hasTag(\"a\")", "{}",
       "type error: expected (entity of type `any_entity_type`), got record"},
      {"principal in [principal, 1]", "{}",
       "type error: expected (entity of type `any_entity_type`), got long"},
      {"A::\"a\" in [duration(\"1h\"), ip(\"1.2.3.4\"), {}, []]", "{}",
       "type error: expected (entity of type `any_entity_type`), got set"},
      {"A::\"a\" in [duration(\"1h\"), ip(\"1.2.3.4\")]", "{}",
       "type error: expected (entity of type `any_entity_type`), got duration"},
      {"principal in 1", "{}",
       "type error: expected one of [set, (entity of type `any_entity_type`)], got long"},
      {"principal like \"a\"", "{}",
       "type error: expected string, got (entity of type `Principal`)"},
      {"{b: 1 + \"a\", a: context.m}.a", "{}", "record does not have the attribute `m`"},
      {"ip(\"1.2.3.4\", \"1\") == 1", "{}",
       "wrong number of arguments provided to extension function `ip`: expected 1, got 2"},
      {"decimal(\"1.0\").lessThan(1)", "{}", "type error: expected decimal, got long"},
      {"decimal(\"1.23456\")", "{}",
       "error while evaluating `decimal` extension function: too many digits after the decimal "
       "in `1.23456`"},
      {"decimal(\"1\")", "{}",
       "error while evaluating `decimal` extension function: `1` is not a well-formed decimal "
       "value"},
      {"decimal(\"922337203685477.5808\")", "{}",
       "error while evaluating `decimal` extension function: overflow when converting to decimal"},
      {"decimal(\"\\u{661}.0\")", "{}",
       "error while evaluating `decimal` extension function: overflow when converting to decimal"},
      {"ip(\"1.2.3.04\")", "{}",
       "error while evaluating `ipaddr` extension function: invalid IP address: 1.2.3.04"},
      {"ip(\"::ffff:1.2.3.4\")", "{}",
       "error while evaluating `ipaddr` extension function: error parsing IP address from "
       "string: We do not accept IPv4 embedded in IPv6 (e.g., ::ffff:127.0.0.1). Found: "
       "`::ffff:1.2.3.4`"},
      {"ip(\"1.2.3.4/33\")", "{}",
       "error while evaluating `ipaddr` extension function: error parsing prefix: 33 is larger "
       "than the limit 32"},
      {"ip(\"1.2.3.4/08\")", "{}",
       "error while evaluating `ipaddr` extension function: error parsing prefix `08`: leading "
       "zero(s)"},
      {"ip(\"::1/999\")", "{}",
       "error while evaluating `ipaddr` extension function: error parsing prefix from the "
       "string `999`: number too large to fit in target type"},
      {"ip(\"bad/8\")", "{}",
       "error while evaluating `ipaddr` extension function: error parsing IP address from the "
       "string `bad`: invalid IP address syntax"},
      {"datetime(\"2024-02-30\")", "{}",
       "error while evaluating `datetime` extension function: invalid date: 2024-02-30"},
      {"datetime(\"2024-01-01T24:00:00Z\")", "{}",
       "error while evaluating `datetime` extension function: invalid hour/minute/second: "
       "24:00:00"},
      {"datetime(\"2024-01-01T00:00:00+2405\")", "{}",
       "error while evaluating `datetime` extension function: invalid offset range: 245"},
      {"datetime(\"2024-01-01T00:00:00\")", "{}",
       "error while evaluating `datetime` extension function: invalid millisecond and/or offset "
       "pattern"},
      {"duration(\"1h1d\")", "{}",
       "error while evaluating `duration` extension function: invalid duration pattern"},
      {"duration(\"106751991168d\")", "{}",
       "error while evaluating `duration` extension function: Duration overflows internal "
       "representation"},
      {"datetime(\"1970-01-02\").offset(duration(\"9223372036854775807ms\"))", "{}",
       "error while evaluating `offset` extension function: overflows when adding an offset: "
       "(datetime(\"1970-01-01\")).offset(duration(\"86400000ms\"))+(9223372036854775807ms)"},
      {"datetime(\"1970-01-01\").offset(duration(\"-9223372036854775807ms\")).offset(duration(\"-"
       "1ms\")).toDate()",
       "{}",
       "error while evaluating `toDate` extension function: overflows when computing the date of "
       "(datetime(\"1970-01-01\")).offset(duration(\"-9223372036854775808ms\"))"},
  };
  for (const auto& c : cases) {
    auto r = cedar::evaluate(when(c.condition), ctx(c.context));
    EXPECT_EQ(r, (CedarResult{"Deny", {}, {err("policy0", c.message)}})) << c.condition;
  }
}

// ---- Semantics ----

TEST(CedarEvaluate, ExpressionValues) {
  const char* context = R"({"argv": ["%s", "x", "%s"], "n": 5, "nested": {"a": {"b": 1}},
      "ts": {"__extn": {"fn": "datetime", "arg": "2024-06-01T10:00:00Z"}},
      "who": {"__entity": {"type": "Principal", "id": "authenticated"}}})";
  struct Case {
    const char* condition;
    bool value;
  } cases[] = {
      {"false && context.missing", false},
      {"true || context.missing", true},
      {"context.argv == [\"x\", \"%s\"]", true},
      {"[1, [1], {a: 1}] == [{\"a\": 1}, [1], 1, 1]", true},
      {"1 == \"1\"", false},
      {"decimal(\"1.0\") == decimal(\"1.0000\")", true},
      {"ip(\"10.0.0.1/24\") == ip(\"10.0.0.2/24\")", false},
      {"context has nested.a.b", true},
      {"context has nested.a.c", false},
      {"principal has anything", false},
      {"principal.hasTag(\"t\")", false},
      {"principal in Principal::\"authenticated\"", true},
      {"principal in [Group::\"g\", Principal::\"authenticated\"]", true},
      {"principal in []", false},
      {"context.who is Principal in principal", true},
      {"principal is Principal in Group::\"g\"", false},
      {"\"a*b\" like \"a\\*b\"", true},
      {"\"axxb\" like \"a\\*b\"", false},
      {"\"aXbXc\" like \"*X*X*\"", true},
      {"\"aaa\" like \"a*a*a*a\"", false},
      {"\"😀é\" like \"?*\"", false},
      {"\"😀é\" like \"*é\"", true},
      {"\"x\" like \"\\u{2a}\"", true},
      {"[].containsAll([])", true},
      {"[].containsAny([])", false},
      {"context.argv.containsAny([\"y\", \"x\"])", true},
      {"ip(\"10.0.0.0/16\").isInRange(ip(\"10.1.0.0/8\"))", true},
      {"ip(\"10.0.0.0/8\").isInRange(ip(\"10.0.0.0/16\"))", false},
      {"ip(\"127.0.0.1/8\").isLoopback()", true},
      {"ip(\"::1/64\").isLoopback()", false},
      {"ip(\"ff00::/8\").isMulticast()", true},
      {"ip(\"1:2:3:4:5:6:7::\") == ip(\"1:2:3:4:5:6:7:0\")", true},
      {"decimal(\"-1.0\").lessThan(decimal(\"0.9999\"))", true},
      {"datetime(\"2024-01-01T00:00:00+0100\") == datetime(\"2023-12-31T23:00:00Z\")", true},
      {"datetime(\"1969-12-31T23:59:59.999Z\").toDate() == datetime(\"1969-12-31\")", true},
      {"datetime(\"1969-12-31T23:59:59.999Z\").toTime() == duration(\"23h59m59s999ms\")", true},
      {"context.ts.durationSince(datetime(\"2024-06-01\")) == duration(\"10h\")", true},
      {"duration(\"-90s\").toMinutes() == -1", true},
      {"duration(\"-1s9223372036854774808ms\") == duration(\"-9223372036854775808ms\")", true},
      {"-9223372036854775808 == -9223372036854775807 - 1", true},
      {"----1 == 1", true},
      {"!!!!true", true},
      {"(if context.n > 3 then \"big\" else 1) == \"big\"", true},
  };
  for (const auto& c : cases) {
    auto r = cedar::evaluate(when(c.condition), ctx(context));
    const CedarResult allow{"Allow", {"policy0"}, {}};
    EXPECT_EQ(r, c.value ? allow : kDenyNothing) << c.condition;
  }
}

// ---- Parse acceptance ----

TEST(CedarParse, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"// only a comment", true},
      {"permit(principal, action, resource,);", true},
      {"@id @if(\"x\") @__cedar(\"y\") permit(principal, action, resource);", true},
      {"permit(principal == (Principal::\"authenticated\"), action in ([Action::\"evaluate\"]), "
       "resource is Resource in Resource::\"bound\");",
       true},
      {"permit(principal, action == Foo::Action::\"x\", resource);", true},
      {"permit(principal, action in [], resource);", true},
      {"permit(principal, action, resource) when { {a: 1,}.a == 1 && [1,].contains(1,) };", true},
      {"permit(principal, action, resource) when { context.permit && context has principal };",
       true},
      {"permit(principal, action, resource) when { \"\\u{1_F600}\" == \"😀\" };", true},
      {"permit(principal,action,resource)\u2028when { true };", true},
      {"/* block */ permit(principal, action, resource);", false},
      {"permit(principal, action, resource);;", false},
      {"permit(principal, action);", false},
      {"permit(action, principal, resource);", false},
      {"permit(principal, action, resource, context);", false},
      {"permit(principal in [Principal::\"a\"], action, resource);", false},
      {"permit(principal, action == Foo::\"x\", resource);", false},
      {"permit(principal, action is Action, resource);", false},
      {"permit(principal is Principal == Principal::\"a\", action, resource);", false},
      {"permit(principal, action, resource) when { };", false},
      {"@id(\"x\") @id(\"y\") permit(principal, action, resource);", false},
      {"permit(principal, action, resource) when { context.if };", false},
      {"permit(principal, action, resource) when { context.__cedar };", false},
      {"permit(principal, action, resource) when { 1 == 1 == true };", false},
      {"permit(principal, action, resource) when { !!!!!true };", false},
      {"permit(principal, action, resource) when { !-1 };", false},
      {"permit(principal, action, resource) when { 9223372036854775808 > 0 };", false},
      {"permit(principal, action, resource) when { -9223372036854775808.contains(1) };", false},
      {"permit(principal, action, resource) when { 1 / 1 == 1 };", false},
      {"permit(principal, action, resource) when { {a: 1, \"a\": 2} == {} };", false},
      {"permit(principal, action, resource) when { context has a[\"b\"] };", false},
      {"permit(principal, action, resource) when { \"\\x80\" == \"\" };", false},
      {"permit(principal, action, resource) when { \"\\*\" == \"\" };", false},
      {"permit(principal, action, resource) when { isIpv4(ip(\"1.2.3.4\")) };", false},
      {"permit(principal, action, resource) when { \"1.0\".decimal() };", false},
      {"permit(principal, action, resource) when { [1].contains(1, 2) };", false},
      {"permit(principal, action, resource) when { 1 + if true then 1 else 2 == 2 };", false},
      {"permit(principal, action, resource) when { unknown(\"x\") };", false},
      {"permit(principal,action,resource)\ufeff;", false},
      {"permit(principal, action, resource) when { \"\xff\" == \"\" };", false},
  };
  for (const auto& c : cases) {
    bool valid = cedar::evaluate(c.text, Json::object()) != kInvalid;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST(CedarParse, NestingIsBoundedWithoutExhaustingTheStack) {
  struct Case {
    const char* name;
    std::string condition;
    bool valid;
  } cases[] = {
      {"100 parentheses", std::string(100, '(') + "true" + std::string(100, ')'), true},
      {"400 nested ifs",
       [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "if true then ";
         s += "true";
         for (int i = 0; i < 400; ++i) s += " else false";
         return s;
       }(),
       true},
      {"5000 conjuncts",
       [] {
         std::string s = "true";
         for (int i = 0; i < 5000; ++i) s += " && true";
         return s;
       }(),
       true},
      {"100000 parentheses", std::string(100000, '(') + "true" + std::string(100000, ')'), false},
      {"100000 nested sets", std::string(100000, '[') + std::string(100000, ']') + " == []", false},
      {"50000 additions",
       [] {
         std::string s = "1";
         for (int i = 0; i < 50000; ++i) s += "+1";
         return s + " > 0";
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto r = cedar::evaluate(when(c.condition), Json::object());
    EXPECT_EQ(r != kInvalid, c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(r.decision, "Allow") << c.name;
    }
  }
  // A context nested deeper than JSON readers accept is refused, not walked.
  Json deep = 1;
  for (int i = 0; i < 10000; ++i) deep = Json{{"a", std::move(deep)}};
  EXPECT_EQ(cedar::evaluate("permit(principal, action, resource);", deep), kInvalid);
}

TEST(CedarEvaluate, ConcurrentCallsAgree) {
  const std::string policies = when("context.n + 1 > 2") + when("context.missing") +
                               "forbid(principal, action, resource) when { context.n == 7 };";
  const Json context = ctx(R"({"n": 5})");
  const CedarResult expect = cedar::evaluate(policies, context);
  ASSERT_EQ(expect.decision, "Allow");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) mismatches[t] += cedar::evaluate(policies, context) != expect;
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// ---- The result record ----

TEST(CedarResultRecord, JsonFormAndEquality) {
  CedarResult r{"Allow", {"policy10", "policy2"}, {"e"}};
  EXPECT_EQ(core::json::write(r.to_json()),
            R"({"decision":"Allow","reasons":["policy10","policy2"],"errors":["e"]})");
  auto back = CedarResult::parse(core::json::write(r.to_json()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  CedarResult swapped{"Allow", {"policy2", "policy10"}, {"e"}};
  EXPECT_NE(swapped, r);
  EXPECT_EQ(core::json::write(kInvalid.to_json()),
            R"({"decision":"Deny","reasons":[],"errors":["invalid_cedar_input"]})");
}

TEST(CedarResultRecord, StrictReader) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"decision":"Deny","reasons":[],"errors":[]})", true},
      {R"({"errors":[],"reasons":["policy0"],"decision":"Allow"})", true},
      {R"({"decision":"Deny","reasons":[],"errors":[],"extra":1})", false},
      {R"({"decision":"Deny","reasons":[]})", false},
      {R"({"decision":"Deny","reasons":[],"errors":[],"errors":[]})", false},
      {R"({"decision":"Deny","reasons":[1],"errors":[]})", false},
      {R"({"decision":null,"reasons":[],"errors":[]})", false},
      {R"({"decision":"Deny","reasons":null,"errors":[]})", false},
      {R"(["Deny",[],[]])", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CedarResult::parse(c.text).has_value(), c.ok) << c.text;

  auto absent = CedarResult::read_optional(Json(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto present = CedarResult::read_optional(kInvalid.to_json());
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, kInvalid);
  EXPECT_FALSE(CedarResult::read_optional(Json::array()));
}

}  // namespace
