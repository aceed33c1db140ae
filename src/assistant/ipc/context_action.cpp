/*
 * Turns the JSON argument of `terminal_context` into a typed ContextAction and judges its values,
 * in two separate passes. from_command finds the argument and puts the dispatcher's wording before
 * the reader's error; read picks the alternative by the tag's index and hands its fields to a
 * small reader function; validate then visits the variant for identities and bounds. Reading lets
 * through ill-formed identities and out-of-range numbers, so an action must pass validate before
 * its values are used. The case numbers in read must agree with the order of kKinds and of the
 * Variant.
 */
#include "assistant/ipc/context_action.h"

#include "assistant/ipc/live_ipc.h"
#include "assistant/ipc/personal_ipc.h"
#include "core/record.h"
#include "core/uuid.h"
#include "provider/protocol_internal.h"
#include "terminal_ipc/tagged_record.h"

namespace terminal::ipc {
namespace {

namespace record = core::record;
using Json = core::json::Value;
using A = ContextAction;
using tagged::variant_fields;

constexpr std::string_view kCommand = "terminal_context";
constexpr std::string_view kKey = "action";
// 2^53 - 1: each whole number up to it is held exactly by a double, so a generation keeps its
// value in a JSON reader that knows only doubles. Inclusive in ticket_valid.
constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;
// Counted in bytes and inclusive: 8,192 bytes pass, which 2,048 four-byte characters already fill.
constexpr std::size_t kQuestionLimit = 8'192;
// Exclusive, as it is compared with a zero-based index: 31 is the last one accepted.
constexpr std::uint64_t kCitationLimit = 32;

// The nested live and personal actions, each read by its handler's own reader; kept as
// they came, for the handler.
template <class Nested>
core::Result<Json> nested_action(const Json& v) {
  // Run for its error alone: the parsed action is dropped and the JSON itself returned, so a
  // malformed nested action is refused here and the typed form is left to the handler.
  QS_TRY(Nested::read(v));
  return v;
}

// Whatever the record reader found wrong is replaced by one fixed sentence, so the refusal does
// not tell which kind of source came nearest to matching.
core::Result<ContextSource> read_source(const Json& v) {
  auto source = terminal::read<ContextSource>(v);
  if (!source) return core::fail("data did not match any variant of untagged enum ContextSource");
  return std::move(*source);
}

core::Result<ReviewTicket> read_ticket(const Json& v) { return ReviewTicket::read(v); }

// Serves the actions whose one field is a ticket; T must have a member named `ticket`. `expecting`
// is the name of the action as refusals show it. Only the ticket's shape is read here: its
// identity and generation are judged in validate, which lists these types by name, so a new one
// must be added there too.
template <class T>
core::Result<A> ticket_variant(const Json& value, std::string_view expecting) {
  auto out = QS_TRY(variant_fields<T>(value, expecting, {"ticket"}, [](record::Reader& r) {
    return T{.ticket = r.required("ticket", read_ticket)};
  }));
  return A{std::move(out)};
}

// Load and Recheck have the same field but are distinct alternatives of the variant, so the id is
// read as a bare string and then wrapped in the type asked for. The flag also picks the name shown
// in refusals.
core::Result<A> context_id_variant(const Json& value, bool recheck) {
  auto read = [](record::Reader& r) { return r.string("context_id"); };
  if (recheck) {
    auto id = QS_TRY(variant_fields<std::string>(value, "struct variant ContextAction::Recheck",
                                                 {"context_id"}, read));
    return A{A::Recheck{std::move(id)}};
  }
  auto id = QS_TRY(variant_fields<std::string>(value, "struct variant ContextAction::Load",
                                               {"context_id"}, read));
  return A{A::Load{std::move(id)}};
}

// As for context_id_variant: true gives PrepareLocalAiSetup (case 2), false ReadLocalAiSetup (case
// 3). The id is taken as any string, and validate sets no rule for it.
core::Result<A> attachment_variant(const Json& value, bool prepare) {
  auto read = [](record::Reader& r) { return r.string("attachment_id"); };
  if (prepare) {
    auto id = QS_TRY(variant_fields<std::string>(
        value, "struct variant ContextAction::PrepareLocalAiSetup", {"attachment_id"}, read));
    return A{A::PrepareLocalAiSetup{std::move(id)}};
  }
  auto id = QS_TRY(variant_fields<std::string>(
      value, "struct variant ContextAction::ReadLocalAiSetup", {"attachment_id"}, read));
  return A{A::ReadLocalAiSetup{std::move(id)}};
}

// Generation 0 is refused, so a ticket whose number was left at zero does not pass; 1 and
// kMaxGeneration both do.
bool ticket_valid(const ReviewTicket& t) {
  return lower_hex_id(t.review_id) && t.generation >= 1 && t.generation <= kMaxGeneration;
}

core::Status fail_with(std::string_view sentence) { return core::fail(std::string(sentence)); }

}  // namespace

// Uppercase digits are refused rather than folded, so an identity has one spelling and can be
// compared byte for byte. Empty text falls at the length test.
bool lower_hex_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

core::Result<ContextRequest> read_context_request(const Json& value) {
  record::Reader r(value, "struct ContextRequest", {"sources", "byte_budget", "token_allowance"});
  // Braced initializers run left to right, so the fields are read in the order of the names given
  // to the reader. The reads yield plain values with no check between them; the outcome comes from
  // finish, so the request must not be returned without it. The bounds of both numbers are left to
  // the request's own validate, which ContextAction::validate calls for Compile.
  ContextRequest request{.sources = r.required("sources", record::list_of(read_source)),
                         .byte_budget = r.usize("byte_budget"),
                         .token_allowance = r.usize("token_allowance")};
  return r.finish(std::move(request));
}

// Takes "file", {"file": null} or {"file": {}}, all giving the same kind. The number 7 or an array
// is an invalid type, {} an invalid length 0, and "pdf" an unknown variant, reported with the two
// known names.
core::Result<DocumentKind> read_document_kind(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"file", "runbook"};
  auto by_name = [](const std::string& name) -> core::Result<DocumentKind> {
    if (name == kNames[0]) return DocumentKind::file;
    if (name == kNames[1]) return DocumentKind::runbook;
    return core::fail(record::unknown_variant(name, kNames));
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (!value.is_object()) return core::fail(record::invalid_type(value, "string or map"));
  // The map form: the kind as the one key, with nothing (null or an empty map) as its value.
  if (value.size() != 1) return core::fail(record::invalid_length(value.size(), "map with a single key"));
  // begin() may be dereferenced only because the size was just found to be one.
  const auto member = value.begin();
  const Json& content = member.value();
  // The name is judged before its content, so {"pdf": 5} is reported as an unknown variant and
  // {"file": 5} as an invalid type.
  const DocumentKind kind = QS_TRY(by_name(member.key()));
  if (!(content.is_null() || (content.is_object() && content.empty())))
    return core::fail(record::invalid_type(content, "unit variant"));
  return kind;
}

core::Result<ContextAction> ContextAction::read(const Json& value) {
  // The index is the tag's position in kKinds; a tag that is not there ends the read with an
  // error, so the switch sees 0 to 19 only.
  const std::size_t index =
      QS_TRY(tagged::variant_index(value, "internally tagged enum ContextAction", kKinds));
  switch (index) {
    case 0: {
      auto v = QS_TRY(variant_fields<PersonalAi>(
          value, "struct variant ContextAction::PersonalAi", {"attachment_id", "action"},
          [](record::Reader& r) {
            // Read into locals first, which fixes the order of the two reads to that of the field
            // names above.
            auto id = r.string("attachment_id");
            auto nested =
                r.required("action", nested_action<personal_ipc::PersonalAction>);
            return PersonalAi{.attachment_id = std::move(id), .action = std::move(nested)};
          }));
      return A{std::move(v)};
    }
    case 1: {
      auto v = QS_TRY(variant_fields<LocalAi>(
          value, "struct variant ContextAction::LocalAi", {"action"}, [](record::Reader& r) {
            return LocalAi{
                .action = r.required("action", nested_action<live_ipc::LiveAction>)};
          }));
      return A{std::move(v)};
    }
    case 2:
      return attachment_variant(value, true);
    case 3:
      return attachment_variant(value, false);
    case 4: {
      auto v = QS_TRY(variant_fields<Compile>(
          value, "struct variant ContextAction::Compile", {"request"}, [](record::Reader& r) {
            return Compile{.request = r.required("request", read_context_request)};
          }));
      return A{std::move(v)};
    }
    case 5:
      // Load and Recheck differ only by the flag.
      return context_id_variant(value, false);
    case 6:
      return context_id_variant(value, true);
    case 7: {
      auto v = QS_TRY(variant_fields<PrepareInference>(
          value, "struct variant ContextAction::PrepareInference", {"request"},
          [](record::Reader& r) {
            return PrepareInference{
                .request = r.required("request", context_inference::PreparationRequest::read)};
          }));
      return A{std::move(v)};
    }
    case 8: {
      auto v = QS_TRY(variant_fields<ReviewInference>(
          value, "struct variant ContextAction::ReviewInference", {"request"},
          [](record::Reader& r) {
            return ReviewInference{
                .request = r.required("request", context_inference::ReviewRequest::read)};
          }));
      return A{std::move(v)};
    }
    case 9:
      return ticket_variant<CancelInferenceReview>(
          value, "struct variant ContextAction::CancelInferenceReview");
    case 10:
      return ticket_variant<AcknowledgeInferenceReview>(
          value, "struct variant ContextAction::AcknowledgeInferenceReview");
    case 11:
      return ticket_variant<ReadInferenceConsent>(
          value, "struct variant ContextAction::ReadInferenceConsent");
    case 12:
      return ticket_variant<RevokeInferenceConsent>(
          value, "struct variant ContextAction::RevokeInferenceConsent");
    case 13:
      return ticket_variant<CheckInferencePolicy>(
          value, "struct variant ContextAction::CheckInferencePolicy");
    case 14:
      return ticket_variant<ReadInferenceResult>(
          value, "struct variant ContextAction::ReadInferenceResult");
    case 15: {
      auto v = QS_TRY(variant_fields<PrepareInferenceProposal>(
          value, "struct variant ContextAction::PrepareInferenceProposal", {"ticket", "selection"},
          [](record::Reader& r) {
            auto ticket = r.required("ticket", read_ticket);
            auto selection = r.required("selection", context_proposal::HumanSelection::read);
            return PrepareInferenceProposal{.ticket = std::move(ticket),
                                            .selection = std::move(selection)};
          }));
      return A{std::move(v)};
    }
    case 16: {
      auto v = QS_TRY(variant_fields<ResolveCitation>(
          value, "struct variant ContextAction::ResolveCitation", {"context_id", "item_index"},
          [](record::Reader& r) {
            auto id = r.string("context_id");
            // Any index that fits is read; 32, for example, is well formed here and refused later
            // by validate.
            const std::uint64_t item = r.usize("item_index");
            return ResolveCitation{.context_id = std::move(id), .item_index = item};
          }));
      return A{std::move(v)};
    }
    case 17:
      return A{QS_TRY(tagged::bare_variant<Documents>(value, "struct variant ContextAction::Documents"))};
    case 18: {
      auto v = QS_TRY(variant_fields<Commands>(
          value, "struct variant ContextAction::Commands", {"recording_id"},
          [](record::Reader& r) { return Commands{.recording_id = r.string("recording_id")}; }));
      return A{std::move(v)};
    }
    // Index 19, `import_document`, the last of the twenty tags. A tag appended to kKinds without a
    // case of its own would land here and be read as an ImportDocument.
    default: {
      auto v = QS_TRY(variant_fields<ImportDocument>(
          value, "struct variant ContextAction::ImportDocument", {"document_kind"},
          [](record::Reader& r) {
            return ImportDocument{.document_kind = r.required("document_kind", read_document_kind)};
          }));
      return A{std::move(v)};
    }
  }
}

core::Result<ContextAction> ContextAction::from_command(const Json& args) {
  const std::string command(kCommand);
  const std::string key(kKey);
  const std::string wrap = "invalid args `" + key + "` for command `" + command + "`: ";
  // find is called only on an object; for any other JSON the iterator is the end, and both cases
  // give the same missing-key text. Other keys of the object are ignored.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end())
    return core::fail(wrap + "command " + command + " missing required key " + key);
  // The reader's text is kept whole after the prefix, so a refusal names both the command and the
  // exact field.
  auto action = read(*it);
  if (!action) return core::fail(wrap + action.error());
  return action;
}

// The branch is chosen at compile time for each alternative, and each returns at the first rule
// broken.
core::Status ContextAction::validate() const {
  return std::visit(
      [](const auto& a) -> core::Status {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Compile>) {
          return a.request.validate();
        } else if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, Recheck>) {
          if (!lower_hex_id(a.context_id)) return fail_with(kContextIdentityInvalid);
          return {};
        } else if constexpr (std::is_same_v<T, PrepareInference>) {
          return context_inference::PreparationRequest::validate(a.request);
        } else if constexpr (std::is_same_v<T, ReviewInference>) {
          const auto& question = a.request.question;
          // A view reads the question in place, so checking it leaves no second copy of its text.
          const std::string_view text(question.data(), question.size());
          // A malformed context id, a blank question and one that is too long share one sentence,
          // so the caller cannot tell from it which rule was broken.
          if (!lower_hex_id(a.request.context_id) ||
              terminal_provider::protocol::detail::blank(text) || text.size() > kQuestionLimit)
            return fail_with(context_inference::kQuestionInvalid);
          return {};
        } else if constexpr (std::is_same_v<T, CancelInferenceReview> ||
                             std::is_same_v<T, AcknowledgeInferenceReview> ||
                             std::is_same_v<T, ReadInferenceConsent> ||
                             std::is_same_v<T, RevokeInferenceConsent> ||
                             std::is_same_v<T, CheckInferencePolicy> ||
                             std::is_same_v<T, ReadInferenceResult>) {
          if (!ticket_valid(a.ticket)) return fail_with(context_request_ownership::kTicketInvalid);
          return {};
        } else if constexpr (std::is_same_v<T, PrepareInferenceProposal>) {
          // The ticket comes before the selection: where both are bad, the ticket's sentence is
          // shown.
          if (!ticket_valid(a.ticket)) return fail_with(context_request_ownership::kTicketInvalid);
          if (!context_proposal::HumanSelection::validate(a.selection))
            return fail_with(kDiagnosticSelectionInvalid);
          return {};
        } else if constexpr (std::is_same_v<T, ResolveCitation>) {
          // The limit is only a ceiling known without opening anything; saved_sources compares the
          // index with the number of items really saved.
          if (!lower_hex_id(a.context_id) || a.item_index >= kCitationLimit)
            return fail_with(kCitationSelectionInvalid);
          return {};
        } else if constexpr (std::is_same_v<T, Commands>) {
          if (!core::is_uuid(a.recording_id)) return fail_with(kRecordingIdentityInvalid);
          return {};
        } else {
          // A type with no branch above lands here and passes, so a new action with an identity or
          // a bound needs its own branch.
          return {};  // the live, personal and setup handlers and the document actions
        }
      },
      action);
}

}  // namespace terminal::ipc
