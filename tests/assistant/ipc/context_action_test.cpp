// The "action" argument of terminal_context: reading (shape and types, with the shared reader
// wording and the dispatcher's wrapper) and validation (identities and bounds), table-driven.
#include <gtest/gtest.h>

#include <string>

#include "assistant/ipc/context_action.h"
#include "core/json.h"

namespace {

using terminal::ipc::ContextAction;
using Json = core::json::Value;

// Sixty-four lowercase 'a' characters, the shape the validation cases accept as a context or
// review identity. Near misses are made from it by length (63 or 65) or by one capital letter.
const std::string kId(64, 'a');
// Accepted as a proposal identity bare, in braces and after "urn:uuid:". kId stands in the
// opposite role there: 64 characters without dashes are refused as a proposal or recording
// identity.
const std::string kUuid = "3a1c7e52-0d4b-4f6e-8a9b-1c2d3e4f5a6b";
// The tail of the unknown-variant message, compared character for character, so a kind added,
// renamed or reordered in the reader has to be changed here in the same place.
const std::string kKinds =
    "one of `personal_ai`, `local_ai`, `prepare_local_ai_setup`, `read_local_ai_setup`, "
    "`compile`, `load`, `recheck`, `prepare_inference`, `review_inference`, "
    "`cancel_inference_review`, `acknowledge_inference_review`, `read_inference_consent`, "
    "`revoke_inference_consent`, `check_inference_policy`, `read_inference_result`, "
    "`prepare_inference_proposal`, `resolve_citation`, `documents`, `commands`, "
    "`import_document`";
// Prefix of an error that comes through from_command. Errors taken straight from
// ContextAction::read do not carry it, as the duplicate-field check below shows.
const std::string kWrap = "invalid args `action` for command `terminal_context`: ";

// The text given here has to be valid JSON, since the result is unwrapped without a check;
// malformed action text is not what these tests are about.
Json parse(std::string_view text) { return core::json::parse(text).value(); }

// The text the web application receives for the argument object `args`, or "" when it reads.
std::string read_error(const Json& args) {
  // from_command takes the whole argument object and looks up "action" itself, so a missing key
  // can be tested here, which ContextAction::read, given the action alone, could not show.
  auto action = ContextAction::from_command(args);
  return action ? std::string() : action.error();
}
std::string action_error(std::string_view action_json) {
  // Wraps the action as the command's argument object, so a table row needs to hold just the
  // action's own JSON.
  return read_error(Json{{"action", parse(action_json)}});
}

// The defaults give a ticket that passes validation, so a case can spoil the generation or the
// identity alone and know which one caused the refusal.
Json ticket(std::uint64_t generation = 1, std::string id = kId) {
  return Json{{"review_id", id}, {"generation", generation}};
}

// Runs the two stages in order: the action must first read, and then validate() judges its values.
// An empty string means both passed.
std::string validate_error(const Json& action) {
  auto read = ContextAction::read(action);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error()) << " for " << action.dump();
  // The expectation above does not stop the function, so it returns here before using a failed
  // read. "unread" matches no expected text in the table, so the caller's comparison fails as
  // well.
  if (!read) return "unread";
  auto valid = read->validate();
  return valid ? std::string() : valid.error();
}

TEST(ContextActionRead, MissingOrRawArgumentIsRefusedBeforeAnyShapeCheck) {
  // An empty object and an empty array give the same answer: neither has the key, and the array is
  // not reported as a wrong type.
  EXPECT_EQ(read_error(Json::object()),
            kWrap + "command terminal_context missing required key action");
  EXPECT_EQ(read_error(Json::array()),
            kWrap + "command terminal_context missing required key action");
  // A null value counts as present, so it gets past the key check and fails on its type instead.
  EXPECT_EQ(read_error(Json{{"action", nullptr}}),
            kWrap + "invalid type: null, expected internally tagged enum ContextAction");
}

// Covers the wording of shape and type errors. Bounds are not judged at this stage: the one-letter
// review identity "a" draws no complaint here, though validation would refuse it.
TEST(ContextActionRead, TemplatesOfTheReader) {
  struct Case {
    std::string action;
    std::string message;
  };
  // The expected list changes its wording with its length: "there are no fields" for none, the
  // bare name for one, "a or b" for two and "one of" for three. An empty array also depends on its
  // place: as the action it lacks `kind`, as a request it has length 0. 1.0 is still a floating
  // point number and does not read as u64.
  const Case cases[] = {
      {R"({"context_id":"x"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ContextAction"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"Load","context_id":"x"})", "unknown variant `Load`, expected " + kKinds},
      {R"({"kind":"loadx"})", "unknown variant `loadx`, expected " + kKinds},
      // The tag is judged where it is met: a bad tag wins over a bad member before it.
      {R"({"context_id":5,"kind":"nope"})", "unknown variant `nope`, expected " + kKinds},
      {R"({"kind":"check_inference_policy","ticket":{"review_id":"a","generation":1},"x":1})",
       "unknown field `x`, expected `ticket`"},
      {R"({"kind":"documents","x":1})", "unknown field `x`, there are no fields"},
      {R"({"kind":"load","contextId":"a"})", "unknown field `contextId`, expected `context_id`"},
      {R"({"kind":"resolve_citation","context_id":"a","x":1})",
       "unknown field `x`, expected `context_id` or `item_index`"},
      {R"({"kind":"prepare_inference_proposal","ticket":{"review_id":"a","generation":1}})",
       "missing field `selection`"},
      {R"({"kind":"prepare_inference_proposal"})", "missing field `ticket`"},
      {R"({"kind":"resolve_citation"})", "missing field `context_id`"},
      {R"({"kind":"load","context_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"load","context_id":null})", "invalid type: null, expected a string"},
      {R"({"kind":"load","context_id":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"kind":"load","context_id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"kind":"load","context_id":[]})", "invalid type: sequence, expected a string"},
      {R"({"kind":"load","context_id":{}})", "invalid type: map, expected a string"},
      {R"({"kind":"cancel_inference_review","ticket":{"review_id":"a","generation":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"cancel_inference_review","ticket":"x"})",
       "invalid type: string \"x\", expected struct ReviewTicket"},
      {R"({"kind":"cancel_inference_review","ticket":{"review_id":"a"}})",
       "missing field `generation`"},
      {R"({"kind":"resolve_citation","context_id":"a","item_index":-3})",
       "invalid value: integer `-3`, expected usize"},
      {R"({"kind":"compile","request":{"sources":[],"byte_budget":-1,"token_allowance":1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"compile","request":{"sources":[{"x":1}],"byte_budget":1,"token_allowance":1}})",
       "data did not match any variant of untagged enum ContextSource"},
      {R"({"kind":"compile","request":{"sources":[],"byte_budget":1,"token_allowance":1,"y":0}})",
       "unknown field `y`, expected one of `sources`, `byte_budget`, `token_allowance`"},
      {R"({"kind":"compile","request":7})", "invalid type: integer `7`, expected struct ContextRequest"},
      {R"({"kind":"prepare_inference","request":[]})",
       "invalid length 0, expected struct PreparationRequest with 5 elements"},
      {R"({"kind":"review_inference","request":null})",
       "invalid type: null, expected struct ReviewRequest"},
      {R"({"kind":"prepare_inference_proposal","ticket":[")" + kId +
           R"(",1],"selection":{"proposal_id":"p","timeout_seconds":1.0,"output_limit_bytes":1}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"prepare_inference_proposal","ticket":[")" + kId + R"(",1],"selection":5})",
       "invalid type: integer `5`, expected struct HumanSelection"},
      {R"({"kind":"personal_ai","attachment_id":"a","action":"select"})",
       "invalid type: string \"select\", expected internally tagged enum PersonalAction"},
      {R"({"kind":"local_ai","action":7})",
       "invalid type: integer `7`, expected internally tagged enum LiveAction"},
      {R"({"kind":"import_document","document_kind":"folder"})",
       "unknown variant `folder`, expected `file` or `runbook`"},
      {R"({"kind":"import_document","document_kind":3})",
       "invalid type: integer `3`, expected string or map"},
      // Positional form: the count leaves the tag out.
      {R"(["load"])", "invalid length 0, expected struct variant ContextAction::Load with 1 element"},
      {R"(["load","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["resolve_citation","a"])",
       "invalid length 1, expected struct variant ContextAction::ResolveCitation with 2 elements"},
      {R"(["documents",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const Case& c : cases) {
    // The whole message is compared, wrapper included, and the action's JSON is printed on a
    // mismatch because the rows have no names.
    EXPECT_EQ(action_error(c.action), kWrap + c.message) << c.action;
  }
}

TEST(ContextActionRead, FormsThatReadAlike) {
  const std::string load = R"({"kind":"load","context_id":")" + kId + R"("})";
  // With the tag last, the reader meets context_id before it knows which action it belongs to, and
  // must still give it to the right one.
  const std::string kind_last = R"({"context_id":")" + kId + R"(","kind":"load"})";
  // In the array form the tag comes first and the fields follow in order, without their names.
  const std::string positional = R"(["load",")" + kId + R"("])";
  for (const std::string& text : {load, kind_last, positional}) {
    auto action = ContextAction::read(parse(text));
    ASSERT_TRUE(action.has_value()) << text << ": " << action.error();
    // as<T>() gives a null pointer when the action holds another alternative, so this stops the
    // test before the next line dereferences it.
    ASSERT_NE(action->as<ContextAction::Load>(), nullptr);
    EXPECT_EQ(action->as<ContextAction::Load>()->context_id, kId);
    EXPECT_EQ(action->kind(), "load");
  }
  // Nested records take their positional form too; document kinds take the map form.
  struct Case {
    std::string text;
    std::string_view kind;
  };
  // The order matters: the check after the loop takes the second row, more[1], as the runbook
  // import.
  const Case more[] = {
      {R"({"kind":"cancel_inference_review","ticket":[")" + kId + R"(",7]})",
       "cancel_inference_review"},
      {R"({"kind":"import_document","document_kind":{"runbook":null}})", "import_document"},
      {R"({"kind":"import_document","document_kind":{"file":{}}})", "import_document"},
      {R"({"kind":"documents"})", "documents"},
      {R"(["documents"])", "documents"},
      {R"({"action":{"kind":"select"},"kind":"personal_ai","attachment_id":"a"})", "personal_ai"},
  };
  for (const Case& c : more) {
    auto action = ContextAction::read(parse(c.text));
    ASSERT_TRUE(action.has_value()) << c.text << ": " << action.error();
    EXPECT_EQ(action->kind(), c.kind);
  }
  // The loop compares the kind alone, which is the same for the file and runbook rows, so the map
  // form is read once more to see that its key chose the document kind.
  auto runbook = ContextAction::read(parse(more[1].text));
  EXPECT_EQ(runbook->as<ContextAction::ImportDocument>()->document_kind,
            terminal::DocumentKind::runbook);
  // A member repeated in a built value (the IPC text parser refuses it before this).
  Json twice = Json::object();
  twice["kind"] = "load";
  twice["context_id"] = kId;
  // Assigning through operator[] again would replace the first context_id. Appending to the
  // underlying container goes round the object's unique keys and leaves two members of the same
  // name.
  auto& members = static_cast<Json::object_t::Container&>(twice.get_ref<Json::object_t&>());
  members.emplace_back("context_id", kId);
  // Both members hold the same valid value, so the refusal comes from the repetition and not from
  // a conflict between them.
  EXPECT_EQ(ContextAction::read(twice).error(), "duplicate field `context_id`");
}

// Pairs values at a limit with values one step past it, so a bound moved by one shows up as a
// failing row.
TEST(ContextActionValidate, BoundsOfEveryCheckedAction) {
  // Exactly 8 KiB, the longest question accepted; the table adds one more "q" to reach 8193 bytes,
  // which is refused.
  const std::string question_max(8192, 'q');
  // 1 + 8190 + 1 = 8192 bytes, so white space at the ends is accepted while the whole stays within
  // the limit.
  std::string padded = " " + std::string(8190, 'q') + "\n";
  // A no-break space, a plain space, an em space and a tab: the question must count as blank for
  // Unicode white space too, not just for ASCII.
  const std::string nbsp_only = "\u00a0 \u2003\t";
  auto review = [](std::string id, std::string question) {
    return Json{{"kind", "review_inference"},
                {"request", {{"context_id", std::move(id)}, {"question", std::move(question)}}}};
  };
  // The proposal is taken as a JSON value and the two numbers as unsigned, so zero can be passed
  // to test the lower bounds.
  auto selection = [](Json proposal, std::uint64_t timeout, std::uint64_t limit) {
    return Json{{"proposal_id", proposal}, {"timeout_seconds", timeout},
                {"output_limit_bytes", limit}};
  };
  auto proposal = [](Json t, Json s) {
    return Json{{"kind", "prepare_inference_proposal"}, {"ticket", t}, {"selection", s}};
  };
  // One text covers both faults, so a bad context identity and a blank or overlong question give
  // the same answer.
  const std::string question_text = "Choose a saved context and a question of at most 8 KiB.";
  const std::string ticket_text = "Local request ticket invalid.";
  const std::string selection_text = "Diagnostic selection invalid.";
  struct Case {
    Json action;
    std::string error;  // "" for success
  };
  // Limits shown by the rows: generation 1 to 9007199254740991 (2^53 - 1, the top of the range a
  // double holds without gaps), timeout 1 to 300 seconds, output 1 to 1048576 bytes, item index up
  // to 31. With ticket and selection both bad, the ticket's text is returned, so it is checked
  // first. Capitals are refused in a context identity but accepted in a recording's UUID.
  const Case cases[] = {
      {Json{{"kind", "load"}, {"context_id", kId}}, ""},
      {Json{{"kind", "load"}, {"context_id", std::string(63, 'a')}}, "Context identity invalid."},
      {Json{{"kind", "recheck"}, {"context_id", std::string(65, 'a')}}, "Context identity invalid."},
      {Json{{"kind", "load"}, {"context_id", "A" + std::string(63, 'a')}},
       "Context identity invalid."},
      {review(kId, question_max), ""},
      {review(kId, padded), ""},
      {review(kId, question_max + "q"), question_text},
      {review(kId, "   "), question_text},
      {review(kId, nbsp_only), question_text},
      {review("nope", "why?"), question_text},
      {Json{{"kind", "check_inference_policy"}, {"ticket", ticket(1)}}, ""},
      {Json{{"kind", "read_inference_result"}, {"ticket", ticket(9007199254740991ULL)}}, ""},
      {Json{{"kind", "acknowledge_inference_review"}, {"ticket", ticket(0)}}, ticket_text},
      {Json{{"kind", "read_inference_consent"}, {"ticket", ticket(9007199254740992ULL)}},
       ticket_text},
      {Json{{"kind", "revoke_inference_consent"}, {"ticket", ticket(1, std::string(64, 'F'))}},
       ticket_text},
      {Json{{"kind", "cancel_inference_review"}, {"ticket", ticket(1, std::string(63, 'f'))}},
       ticket_text},
      {proposal(ticket(1), selection(kUuid, 300, 1048576)), ""},
      {proposal(ticket(1), selection("{" + kUuid + "}", 1, 1)), ""},
      {proposal(ticket(1), selection("urn:uuid:" + kUuid, 1, 1)), ""},
      {proposal(ticket(0), selection(kUuid, 1, 1)), ticket_text},
      {proposal(ticket(0), selection("x", 0, 0)), ticket_text},
      {proposal(ticket(1), selection(kUuid, 301, 1)), selection_text},
      {proposal(ticket(1), selection(kUuid, 0, 1)), selection_text},
      {proposal(ticket(1), selection(kUuid, 1, 1048577)), selection_text},
      {proposal(ticket(1), selection(kUuid, 1, 0)), selection_text},
      {proposal(ticket(1), selection(std::string(64, 'a'), 1, 1)), selection_text},
      {Json{{"kind", "resolve_citation"}, {"context_id", kId}, {"item_index", 31}}, ""},
      {Json{{"kind", "resolve_citation"}, {"context_id", kId}, {"item_index", 32}},
       "Context citation selection invalid."},
      {Json{{"kind", "resolve_citation"}, {"context_id", "x"}, {"item_index", 0}},
       "Context citation selection invalid."},
      {Json{{"kind", "commands"}, {"recording_id", "3A1C7E52-0D4B-4F6E-8A9B-1C2D3E4F5A6B"}}, ""},
      {Json{{"kind", "commands"}, {"recording_id", kId}}, "Recording identity invalid."},
      {Json{{"kind", "compile"},
            {"request", {{"sources", Json::array()}, {"byte_budget", 256}, {"token_allowance", 256}}}},
       "Context selection or budget invalid."},
      {Json{{"kind", "prepare_inference"},
            {"request",
             {{"context_id", kId}, {"provider_id", "p"}, {"model_id", "m"},
              {"capability", "json"}, {"registry_generation", 0}}}},
       "Context destination selection invalid."},
      // No checks of their own here: the handlers judge their inputs.
      {Json{{"kind", "personal_ai"}, {"attachment_id", ""}, {"action", {{"kind", "select"}}}}, ""},
      {Json{{"kind", "local_ai"}, {"action", {{"kind", "disable"}}}}, ""},
      {Json{{"kind", "prepare_local_ai_setup"}, {"attachment_id", "../x"}}, ""},
      {Json{{"kind", "read_local_ai_setup"}, {"attachment_id", ""}}, ""},
      {Json{{"kind", "documents"}}, ""},
      {Json{{"kind", "import_document"}, {"document_kind", "runbook"}}, ""},
  };
  for (const Case& c : cases) {
    // The dump is cut to 200 characters because a failing question case would otherwise print more
    // than 8 KiB.
    EXPECT_EQ(validate_error(c.action), c.error) << c.action.dump().substr(0, 200);
  }
}

}  // namespace
