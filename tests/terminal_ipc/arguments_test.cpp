// The terminal commands' argument readers and the local validation of a session reference:
// the accepted forms, and every refusal with its exact text.
#include "terminal_ipc/arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using terminal::ipc::CaptureAction;
using terminal::ipc::Control;
using terminal::ipc::Json;
using terminal::ipc::SessionReference;
using terminal::ipc::StorageAction;

// The braced, urn and plain device ids in SessionReferenceValidate are built from this constant,
// but the upper-case and unhyphenated ones there are typed out by hand. A new value here does not
// reach those two rows.
constexpr std::string_view kDevice = "0b4e7c6a-1f1d-4a53-9a55-0c4a2d0f8e11";
constexpr std::string_view kSession = "6f2b8b1e-3c0e-4d59-8a7e-2f7d1c9b4a22";

// The text must be valid JSON, since the result is unwrapped without a check. The refusals tested
// below concern the shape of a parsed value, not its syntax.
Json parse(std::string_view text) { return core::json::parse(text).value(); }

// Folds a result into one string, so a table needs a single expected column for both success and
// refusal. The value itself is dropped; tests that care about it compare it separately.
template <class T>
std::string verdict(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Returns a fresh value on each call, so a test can damage the JSON made from it without touching
// another case. It is also the value that both accepted forms must read back to.
SessionReference good_reference() {
  return {.origin = "https://api.example.com",
          .scope = {.tenant_id = "t1", .workspace_id = "w1"},
          .device_id = std::string(kDevice),
          .session_id = std::string(kSession)};
}

TEST(SessionReferenceRead, ObjectAndArrayFormsAgree) {
  // An array carries no field names, so position decides: origin, scope, device_id, session_id.
  // The scope stays an object here, which shows that the two forms can be mixed.
  const std::string fields =
      std::string(R"("https://api.example.com",{"tenant_id":"t1","workspace_id":"w1"},")") +
      std::string(kDevice) + "\",\"" + std::string(kSession) + "\"";
  const auto from_array = SessionReference::read(parse("[" + fields + "]"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, good_reference());
  // Goes out through to_json() and back in through read(), so a field name that differs between
  // the two would fail here.
  const auto from_object = SessionReference::read(good_reference().to_json());
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_object, good_reference());
  // The scope may be an array too.
  Json scope_array = good_reference().to_json();
  // Here too position replaces the names: the tenant comes first, then the workspace.
  scope_array["scope"] = Json::array({"t1", "w1"});
  EXPECT_EQ(verdict(SessionReference::read(scope_array)), "ok");
}

TEST(SessionReferenceRead, Refusals) {
  // Each value starts from a good reference, so the refusal can only come from the change made to
  // it.
  Json extra = good_reference().to_json();
  extra["x"] = 1;
  Json missing = good_reference().to_json();
  missing.erase("session_id");
  // Two fields are gone, yet the expected text names only `device_id`. The refusal follows the
  // order of the fields in the type, not the order of removal here.
  missing.erase("device_id");
  Json wrong_origin = good_reference().to_json();
  wrong_origin["origin"] = 5;
  Json wrong_scope = good_reference().to_json();
  wrong_scope["scope"] = "t1/w1";
  struct Case {
    Json value;
    std::string expected;
  };
  // A wrong element count has two wordings: three elements are too few and the message names the
  // struct with its 4 elements, while five are too many and it asks for fewer elements in the
  // array.
  const Case cases[] = {
      {extra, "unknown field `x`, expected one of `origin`, `scope`, `device_id`, `session_id`"},
      {missing, "missing field `device_id`"},
      {wrong_origin, "invalid type: integer `5`, expected a string"},
      {wrong_scope, "invalid type: string \"t1/w1\", expected struct Scope"},
      {parse(R"(["o", ["t","w"], "d"])"),
       "invalid length 3, expected struct SessionReference with 4 elements"},
      {parse(R"(["o", ["t","w"], "d", "s", "x"])"),
       "invalid length 5, expected fewer elements in array"},
      {parse(R"("reference")"),
       "invalid type: string \"reference\", expected struct SessionReference"},
      {parse("null"), "invalid type: null, expected struct SessionReference"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the value is written back as JSON to identify the one that
    // failed.
    EXPECT_EQ(verdict(SessionReference::read(c.value)), c.expected) << core::json::write(c.value);
  }
}

TEST(SessionReferenceValidate, Table) {
  // The workspace has no column because it is `w1` in each row; only the tenant is used to spoil
  // the scope.
  struct Case {
    std::string origin;
    std::string tenant;
    std::string device;
    std::string session;
    std::string expected;
  };
  const std::string d(kDevice);
  const std::string s(kSession);
  // After the first row, each refused row has one bad field. The table therefore fixes that the
  // scope is judged first, but not the order of the other checks. Among the origins, port 443 is
  // refused because it is the default for https, which a serialised origin leaves out, while 8443
  // is not a default and has to stay. The text `null` is how an opaque origin is written, so it
  // names no host to talk to.
  const Case cases[] = {
      // Scope first, whatever else is wrong.
      {"nope", "bad tenant", "", "", "Invalid terminal scope."},
      {"https://api.example.com", "t1", "", s, "Invalid device identity."},
      {"https://api.example.com", "t1", d, "x", "Invalid session identity."},
      // Every UUID form passes, unchanged.
      {"https://api.example.com", "t1", "0B4E7C6A-1F1D-4A53-9A55-0C4A2D0F8E11", s, "ok"},
      {"https://api.example.com", "t1", "{" + d + "}", s, "ok"},
      {"https://api.example.com", "t1", "0b4e7c6a1f1d4a539a550c4a2d0f8e11", s, "ok"},
      {"https://api.example.com", "t1", "urn:uuid:" + d, s, "ok"},
      // Only the canonical serialisation of a tuple origin.
      {"https://api.example.com", "t1", d, s, "ok"},
      {"https://api.example.com:8443", "t1", d, s, "ok"},
      {"http://127.0.0.1:8787", "t1", d, s, "ok"},
      {"http://[::1]:8787", "t1", d, s, "ok"},
      {"https://api.example.com/", "t1", d, s, "Invalid API origin."},
      {"HTTPS://api.example.com", "t1", d, s, "Invalid API origin."},
      {"https://API.example.com", "t1", d, s, "Invalid API origin."},
      {"https://api.example.com:443", "t1", d, s, "Invalid API origin."},
      {"https://user@api.example.com", "t1", d, s, "Invalid API origin."},
      {"https://api.example.com/api", "t1", d, s, "Invalid API origin."},
      {"null", "t1", d, s, "Invalid API origin."},
      {"api.example.com", "t1", d, s, "Invalid API origin."},
      {"file:///tmp/x", "t1", d, s, "Invalid API origin."},
      {"mailto:a@example.com", "t1", d, s, "Invalid API origin."},
      {"", "t1", d, s, "Invalid API origin."},
  };
  for (const auto& c : cases) {
    // The struct is filled in directly instead of through read(), so a refusal can only come from
    // validate().
    SessionReference r{.origin = c.origin,
                       .scope = {.tenant_id = c.tenant, .workspace_id = "w1"},
                       .device_id = c.device,
                       .session_id = c.session};
    const auto status = r.validate();
    EXPECT_EQ(status ? std::string("ok") : status.error(), c.expected)
        << c.origin << " " << c.device;
  }
}

TEST(ControlRead, AcceptedForms) {
  struct Case {
    std::string text;
    Control expected;
  };
  // In the array form the kind comes first and its fields follow in order, so `["ack",4,8192]`
  // gives sequence 4 and end_offset 8192. In the object form order is free: one row puts `bytes`
  // before `kind`. The value 18446744073709551615 is the largest 64-bit unsigned number; a detour
  // through a double or a signed integer would lose it.
  const Case cases[] = {
      {R"({"kind":"write","bytes":[108,115,13]})", {Control::Write{{108, 115, 13}}}},
      {R"({"bytes":[],"kind":"write"})", {Control::Write{}}},
      {R"(["write",[255]])", {Control::Write{{255}}}},
      {R"(["ack",4,8192])", {Control::Ack{4, 8192}}},
      {R"({"kind":"ack","end_offset":18446744073709551615,"sequence":18446744073709551615})",
       {Control::Ack{UINT64_MAX, UINT64_MAX}}},
      {R"({"kind":"resize","size":{"cols":120,"rows":40}})", {Control::Resize{{120, 40}}}},
      {R"(["resize",[9,3]])", {Control::Resize{{9, 3}}}},
      {R"({"kind":"detach"})", {Control::Detach{}}},
      {R"(["close"])", {Control::Close{}}},
      {R"({"kind":"inspect"})", {Control::Inspect{}}},
  };
  for (const auto& c : cases) {
    const auto got = Control::read(parse(c.text));
    // The result is dereferenced on the next line, so a refusal must end the test here. The rows
    // after a refused one are then not run.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ControlRead, Refusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Lengths in the array form leave out the kind: `["write",[1],2]` counts as 2 and `["detach",1]`
  // as 1. A whole number outside the range, such as 256 or -1 for a u8, is an invalid value,
  // whereas 1.5 is an invalid type. The hint after an unknown field depends on how many fields the
  // kind has: none, one, or two joined by "or". Kinds are case-sensitive, so `Write` is unknown.
  const Case cases[] = {
      {R"("detach")", "invalid type: string \"detach\", expected internally tagged enum Control"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Control"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"({"kind":"Write","bytes":[1]})",
       "unknown variant `Write`, expected one of `write`, `resize`, `ack`, `detach`, `close`, "
       "`inspect`"},
      {R"({"kind":"detach","x":1})", "unknown field `x`, there are no fields"},
      {R"(["detach",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"write","bytes":"ls"})", "invalid type: string \"ls\", expected a sequence"},
      {R"({"kind":"write","bytes":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"write","bytes":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"write"})", "missing field `bytes`"},
      {R"({"kind":"write","bytes":[1],"x":1})", "unknown field `x`, expected `bytes`"},
      {R"(["write"])", "invalid length 0, expected struct variant Control::Write with 1 element"},
      {R"(["write",[1],2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"ack","sequence":-1,"end_offset":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"ack","sequence":1.5,"end_offset":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"ack","sequence":1})", "missing field `end_offset`"},
      {R"({"kind":"ack","x":0,"sequence":1,"end_offset":2})",
       "unknown field `x`, expected `sequence` or `end_offset`"},
      {R"(["ack",4])", "invalid length 1, expected struct variant Control::Ack with 2 elements"},
      {R"(["ack",4,8,9])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["resize"])", "invalid length 0, expected struct variant Control::Resize with 1 element"},
      {R"({"kind":"resize","size":{"cols":80}})", "missing field `rows`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(Control::read(parse(c.text))), c.expected) << c.text;
  }
}

TEST(CaptureActionRead, FormsAndRefusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A false consent still reads as ok: the reader only insists that consent is stated, and as a
  // boolean. Leaving it out or sending "yes" is refused.
  const Case cases[] = {
      {R"({"kind":"start","consent":true})", "ok"},
      {R"({"kind":"start","consent":false})", "ok"},
      {R"(["start",true])", "ok"},
      {R"(["stop"])", "ok"},
      {R"({"kind":"pause"})", "ok"},
      {R"({"kind":"resume"})", "ok"},
      {R"({"kind":"start"})", "missing field `consent`"},
      {R"({"kind":"start","consent":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["start"])",
       "invalid length 0, expected struct variant CaptureAction::Start with 1 element"},
      {R"(["stop",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"record"})",
       "unknown variant `record`, expected one of `start`, `pause`, `resume`, `stop`"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum CaptureAction"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(CaptureAction::read(parse(c.text))), c.expected) << c.text;
  }
  // The table compares verdicts only, so this checks that the `true` from the array really ends up
  // in Start.
  EXPECT_EQ(CaptureAction::read(parse(R"(["start",true])"))->action,
            (CaptureAction{CaptureAction::Start{true}}.action));
}

TEST(StorageActionRead, FormsAndRefusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The policy array follows the order of the object's fields: raw retention, metadata retention,
  // workspace quota, recording quota. The limits differ by field: 4294967296 is 2^32, one more
  // than a u32 retention can hold, while the quotas are u64 and refuse -4 for its sign.
  const Case cases[] = {
      {R"({"kind":"read"})", "ok"},
      {R"({"kind":"cleanup"})", "ok"},
      {R"({"kind":"hold","recording_id":"r","held":false})", "ok"},
      {R"(["hold","r",true])", "ok"},
      {R"({"kind":"policy","policy":{"raw_retention_days":1,"metadata_retention_days":2,)"
       R"("workspace_quota_bytes":3,"recording_quota_bytes":4}})",
       "ok"},
      {R"(["policy",[1,2,3,4]])", "ok"},
      {R"({"kind":"hold","recording_id":5,"held":true})",
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"hold","recording_id":"r","held":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["hold","r"])",
       "invalid length 1, expected struct variant StorageAction::Hold with 2 elements"},
      {R"(["policy"])",
       "invalid length 0, expected struct variant StorageAction::Policy with 1 element"},
      {R"({"kind":"policy","policy":[1,2,3,-4]})", "invalid value: integer `-4`, expected u64"},
      {R"({"kind":"policy","policy":[4294967296,2,3,4]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"cleanup","now":1})", "unknown field `now`, there are no fields"},
      {R"({"kind":"purge"})",
       "unknown variant `purge`, expected one of `read`, `policy`, `hold`, `cleanup`"},
      {"null", "invalid type: null, expected internally tagged enum StorageAction"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(StorageAction::read(parse(c.text))), c.expected) << c.text;
  }
  // As with the capture actions, the table shows only that the text was accepted; these two checks
  // cover the values.
  const auto hold = StorageAction::read(parse(R"(["hold","r",true])"));
  EXPECT_EQ(hold->action, (StorageAction{StorageAction::Hold{"r", true}}.action));
  // Four different numbers are used so that two swapped fields would show up in the comparison.
  const auto policy = StorageAction::read(parse(R"(["policy",[1,2,3,4]])"));
  EXPECT_EQ(std::get<StorageAction::Policy>(policy->action).policy,
            (terminal::capture_storage::StoragePolicy{1, 2, 3, 4}));
}

TEST(FromIpcArgument, DispatcherWording) {
  // One arguments object serves both checks: it holds a `control` that the reader refuses, and no
  // `reference` at all. For the first, the command and the key are put in front of the reader's
  // own sentence, which stays unchanged.
  const Json args = parse(R"({"control":{"kind":"nope"}})");
  EXPECT_EQ(
      verdict(terminal::ipc::from_ipc_argument("terminal_control", args, "control", Control::read)),
      "invalid args `control` for command `terminal_control`: unknown variant `nope`, "
      "expected one of `write`, `resize`, `ack`, `detach`, `close`, `inspect`");
  // A missing key has its own sentence, without backquotes and without any words from the reader.
  EXPECT_EQ(verdict(terminal::ipc::from_ipc_argument("terminal_attach", args, "reference",
                                                     SessionReference::read)),
            "command terminal_attach missing required key reference");
}

}  // namespace
