// The argument "action" of `terminal_context`: one of twenty operations on the AI context of a
// terminal session, tagged by "kind", with exactly that operation's inputs.
//
//   auto action = QS_TRY(terminal::ipc::ContextAction::read(args["action"]));
//   QS_TRY(action.validate());                 // pure; before any guard, request or file
//   if (auto* load = action.as<ContextAction::Load>()) ... load->context_id ...
//
// `read` checks shape and types only, with the record reader's shared wording; `validate`
// judges the identities and bounds and reports the first rule broken with one sentence.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "assistant/context/context_records.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_proposal.h"
#include "assistant/request/context_request_ownership.h"
#include "core/json.h"
#include "core/result.h"

namespace terminal::ipc {

using ReviewTicket = context_request_ownership::ReviewTicket;

inline constexpr std::string_view kContextIdentityInvalid = "Context identity invalid.";
inline constexpr std::string_view kCitationSelectionInvalid =
    "Context citation selection invalid.";
inline constexpr std::string_view kRecordingIdentityInvalid = "Recording identity invalid.";
inline constexpr std::string_view kDiagnosticSelectionInvalid = "Diagnostic selection invalid.";

struct ContextAction {
  // The nested actions of the live and personal AI handlers, read by those handlers; here
  // only their outer shape (an object) is checked.
  struct PersonalAi {
    std::string attachment_id;
    core::json::Value action;
  };
  struct LocalAi {
    core::json::Value action;
  };
  struct PrepareLocalAiSetup {
    std::string attachment_id;
  };
  struct ReadLocalAiSetup {
    std::string attachment_id;
  };
  struct Compile {
    ContextRequest request;
  };
  struct Load {
    std::string context_id;
  };
  struct Recheck {
    std::string context_id;
  };
  struct PrepareInference {
    context_inference::PreparationRequest request;
  };
  struct ReviewInference {
    context_inference::ReviewRequest request;
  };
  struct CancelInferenceReview {
    ReviewTicket ticket;
  };
  struct AcknowledgeInferenceReview {
    ReviewTicket ticket;
  };
  struct ReadInferenceConsent {
    ReviewTicket ticket;
  };
  struct RevokeInferenceConsent {
    ReviewTicket ticket;
  };
  struct CheckInferencePolicy {
    ReviewTicket ticket;
  };
  struct ReadInferenceResult {
    ReviewTicket ticket;
  };
  struct PrepareInferenceProposal {
    ReviewTicket ticket;
    context_proposal::HumanSelection selection;
  };
  struct ResolveCitation {
    std::string context_id;
    std::uint64_t item_index = 0;
  };
  struct Documents {};
  struct Commands {
    std::string recording_id;
  };
  struct ImportDocument {
    DocumentKind document_kind = DocumentKind::file;
  };

  // In the order of the tags below.
  using Variant =
      std::variant<PersonalAi, LocalAi, PrepareLocalAiSetup, ReadLocalAiSetup, Compile, Load,
                   Recheck, PrepareInference, ReviewInference, CancelInferenceReview,
                   AcknowledgeInferenceReview, ReadInferenceConsent, RevokeInferenceConsent,
                   CheckInferencePolicy, ReadInferenceResult, PrepareInferenceProposal,
                   ResolveCitation, Documents, Commands, ImportDocument>;
  static constexpr std::array<std::string_view, 20> kKinds = {
      "personal_ai",
      "local_ai",
      "prepare_local_ai_setup",
      "read_local_ai_setup",
      "compile",
      "load",
      "recheck",
      "prepare_inference",
      "review_inference",
      "cancel_inference_review",
      "acknowledge_inference_review",
      "read_inference_consent",
      "revoke_inference_consent",
      "check_inference_policy",
      "read_inference_result",
      "prepare_inference_proposal",
      "resolve_citation",
      "documents",
      "commands",
      "import_document"};

  Variant action;

  std::string_view kind() const { return kKinds[action.index()]; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&action);
  }

  // The object form {"kind", fields...} (member order free) or the positional array [tag,
  // fields...]. Refusals use the record reader's wording, e.g. "unknown field `x`, expected
  // `ticket`", "invalid length 0, expected struct variant ContextAction::Load with 1 element".
  [[nodiscard]] static core::Result<ContextAction> read(const core::json::Value& value);

  // The argument "action" of one invocation's JSON argument object, worded as the dispatcher
  // words a bad argument of this command: "invalid args `action` for command
  // `terminal_context`: {reader's text}", where a missing argument's text is "command
  // terminal_context missing required key action".
  [[nodiscard]] static core::Result<ContextAction> from_command(const core::json::Value& args);

  // The first rule the action breaks, as the sentence the web application shows.
  [[nodiscard]] core::Status validate() const;
};

// Readers of the nested records with the same wording (used by `read`, and by the fuzzing).
[[nodiscard]] core::Result<ContextRequest> read_context_request(const core::json::Value& value);
[[nodiscard]] core::Result<DocumentKind> read_document_kind(const core::json::Value& value);

// Exactly 64 bytes of '0'-'9' and 'a'-'f'.
[[nodiscard]] bool lower_hex_id(std::string_view text);

}  // namespace terminal::ipc
