/*
 * Drives an audit verify or recover call from its argument checks to a JSON answer.
 * witness_context turns the pins, the device identity and the data folder into the place where the
 * witness lives, location passes that to the store, and verify_export or verify_archive then
 * judges the trail against store.cached(). Both commands capture the account generation before
 * their first request and call `check` between steps, so work begun under one account can end
 * before it is retained or answered. A fetched trail becomes the next witness only after it has
 * verified; an imported one is not handed to retain.
 */
#include "audit/terminal_audit.h"

#include <sys/stat.h>

#include <algorithm>

#include "audit/audit_config.h"
#include "audit/terminal_audit_archive.h"
#include "commands/terminal_command_process.h"
#include "commands/terminal_grant_store.h"
#include "core/hex.h"

namespace terminal_audit {
namespace {

namespace v = terminal_audit_verify;
namespace ar = terminal_audit_archive;
namespace st = terminal_audit_store;
using core::json::Value;

std::unexpected<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

using Check = std::function<core::Status()>;

// Everything derived from the origin, scope and stream that the later steps share. `pins` here
// already includes this device's own public key among the forbidden keys, so use it rather than
// parsing env.pins_text again.
struct WitnessContext {
  v::Scope scope;
  std::string path;  // the scope's service path
  v::Pins pins;
  std::string actor_id;
  std::string witness_folder;
  std::string ns;
};

bool lower_hex_token(std::string_view text) { return v::lower_hex(text, 64); }

// Resolves identity, membership and storage in that order, and calls `check` after the identity
// lookup and after the device request. A caller gets a context only if the service lists this very
// key as an active device of the same tenant, workspace and owner.
core::Result<WitnessContext> witness_context(const AuditEnv& env, std::string_view origin,
                                             const terminal_identity::Scope& scope,
                                             v::Stream stream, const Check& check) {
  WitnessContext out;
  out.path = QS_TRY(scope.path());
  out.scope = {.tenant_id = scope.tenant_id, .workspace_id = scope.workspace_id};
  out.pins = QS_TRY(pins(env.pins_text));
  QS_TRY(v::validate_pins(out.pins));
  QS_TRY(check());
  auto identity = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
  QS_TRY(check());
  out.actor_id = identity.owner_id;
  // The device's own key joins the forbidden keys and the pins are validated a second time,
  // because the first validation ran before this key was known.
  out.pins.forbidden_keys.push_back(core::hex_encode(identity.key.public_key()));
  QS_TRY(v::validate_pins(out.pins));

  auto& client = env.identity.client;
  const Value devices =
      QS_TRY(client.terminal_json(origin, out.path + "/devices", std::nullopt, env.cancel));
  QS_TRY(check());
  const std::string public_key = terminal_identity::public_key_text(identity.key);
  const Value& list = core::json::member(devices, "devices");
  if (!list.is_array()) return fail(kEnrollmentUnavailable);
  // A missing or non-string member counts as a mismatch, not as an error, so one odd device record
  // does not end the search.
  const auto is = [](const Value& item, std::string_view key, std::string_view text) {
    const Value& member = core::json::member(item, key);
    return member.is_string() && member.get_ref<const std::string&>() == text;
  };
  const auto matches = std::count_if(list.begin(), list.end(), [&](const Value& item) {
    return item.is_object() && is(item, "tenant_id", scope.tenant_id) &&
           is(item, "workspace_id", scope.workspace_id) && is(item, "owner_id", out.actor_id) &&
           is(item, "public_key", public_key) && is(item, "status", "active");
  });
  // Exactly one record must match. Zero means this key is not actively enrolled for the owner, and
  // two or more leave it unclear which record speaks for it.
  if (matches != 1) return fail(kMembership);

  const auto data = env.data_folder ? env.data_folder() : std::nullopt;
  if (!data) return fail(kStorageUnavailable);
  out.witness_folder = (*data / st::kFolderName).string();
  // The namespace is derived from origin, actor, scope and stream together, and location uses it
  // both as the credential account and as the folder name, so the two parts of one witness stay
  // paired.
  out.ns = QS_TRY(st::witness_namespace(origin, out.actor_id, out.scope, stream));
  return out;
}

st::Location location(const WitnessContext& context, v::Stream stream) {
  return {.service = std::string(st::kService),
          .account = context.ns,
          .folder = context.witness_folder + "/" + context.ns,
          .scope = context.scope,
          .actor_id = context.actor_id,
          .stream = stream};
}

Value request_body(v::Stream stream) {
  Value body = Value::object();
  body["schema_version"] = 1;
  body["stream"] = v::stream_name(stream);
  return body;
}

Value answer_head(const WitnessContext& context, v::Stream stream) {
  Value out = Value::object();
  out["schema_version"] = 1;
  out["tenant_id"] = context.scope.tenant_id;
  out["workspace_id"] = context.scope.workspace_id;
  out["actor_id"] = context.actor_id;
  out["stream"] = v::stream_name(stream);
  return out;
}

// Verifies a trail that arrives as one document. Both sources pass through parse_export and the
// same verify call; they differ in that a fetched export is first put into canonical form within
// kExportBytes, and that it alone produces a witness.
core::Result<Value> verify_export(const AuditEnv& env, const VerifyArgs& args,
                                  const WitnessContext& context, st::WitnessStore& store,
                                  const Check& check) {
  const bool fetched = !args.imported;
  v::Export exported;
  if (fetched) {
    const Value answer = QS_TRY(env.identity.client.terminal_audit_export(
        args.origin, context.path + "/audit/verifier-export", request_body(args.stream),
        env.cancel));
    QS_TRY(check());
    const auto text = QS_TRY(terminal_identity::canonical_limited(answer, v::kExportBytes));
    exported = QS_TRY(v::parse_export(text));
  } else {
    exported = QS_TRY(v::parse_export(*args.imported));
  }
  auto verified = QS_TRY(v::verify(exported, context.pins, context.scope, args.stream, store.cached()));
  QS_TRY(check());
  Value witness = nullptr;
  if (fetched) {
    const auto now = QS_TRY(terminal_command_process::now(env.clock));
    auto next = QS_TRY(v::make_witness(exported, verified.checkpoint, now));
    // The JSON copy must be taken first, since retain receives `next` by move. A failure in retain
    // fails the whole command, so an answer that carries a witness implies that it was retained.
    witness = next.to_json();
    QS_TRY(store.retain(std::move(next), context.pins));
  }
  QS_TRY(check());
  Value out = answer_head(context, args.stream);
  out["bundle"] = exported.to_json();
  out["verification"] = verified.to_json();
  out["witness"] = std::move(witness);
  out["execution_retry_authorized"] = false;
  return out;
}

// Verifies a trail that arrives as a snapshot followed by pages. The fetched branch drives a
// Verifier page by page and collects the text as it goes; the imported branch leaves the same work
// to verify_text. Both end with a snapshot, a verified result and the full archive text.
core::Result<Value> verify_archive(const AuditEnv& env, const VerifyArgs& args,
                                   const WitnessContext& context, st::WitnessStore& store,
                                   const Check& check) {
  const bool fetched = !args.imported;
  ar::Snapshot snapshot;
  v::Verified verified;
  std::string text;
  if (fetched) {
    auto& client = env.identity.client;
    const Value answer = QS_TRY(client.terminal_audit_archive(
        args.origin, context.path + "/audit/archive-snapshot", request_body(args.stream),
        env.cancel));
    QS_TRY(check());
    text = QS_TRY(terminal_identity::canonical_limited(answer, ar::kFrameBytes));
    snapshot = QS_TRY(ar::parse_snapshot(text));
    auto verifier = QS_TRY(ar::Verifier::create(snapshot, context.pins, context.scope,
                                                args.stream, store.cached()));
    // Each frame is followed by one newline, the layout verify_text expects, so the archive_text
    // of the answer has the form of an importable archive.
    text += '\n';
    // The loop ends because push rejects an empty page and a page that runs past the checkpoint,
    // so each pass moves the position forward. With the position at 4 and the checkpoint at 6, one
    // page of two entries or two pages of one entry finish it.
    while (verifier.position() < verifier.checkpoint().sequence) {
      QS_TRY(check());
      const Value page_answer = QS_TRY(client.terminal_audit_archive(
          args.origin, context.path + "/audit/archive-page", verifier.request(), env.cancel));
      QS_TRY(check());
      const auto page_text = QS_TRY(terminal_identity::canonical_limited(page_answer, ar::kFrameBytes));
      const auto page = QS_TRY(ar::parse_page(page_text));
      // page_text came from canonical_limited and parse_page has confirmed its canonical form, so
      // its length is the size push needs and the page is not serialised again.
      QS_TRY(verifier.push(page, page_text.size()));
      QS_TRY(check());
      text += page_text;
      text += '\n';
    }
    verified = QS_TRY(verifier.finish());
  } else {
    auto result = QS_TRY(ar::verify_text(*args.imported, context.pins, context.scope, args.stream,
                                         store.cached(), check));
    snapshot = std::move(result.snapshot);
    verified = std::move(result.verified);
    text = *args.imported;
  }
  QS_TRY(check());
  Value witness = nullptr;
  if (fetched) {
    const auto now = QS_TRY(terminal_command_process::now(env.clock));
    auto next = QS_TRY(ar::make_witness(snapshot, verified.checkpoint, now));
    // The last check before the store changes: an archive run cancelled up to here should leave
    // the retained witness alone.
    QS_TRY(check());
    witness = next.to_json();
    QS_TRY(store.retain(std::move(next), context.pins));
  }
  QS_TRY(check());
  Value out = answer_head(context, args.stream);
  // The caller's argument check makes request_id present exactly in archive mode, so it holds a
  // value here.
  out["request_id"] = *args.request_id;
  out["snapshot"] = snapshot.to_json();
  // The hash has to be taken before the next line moves `text` away.
  out["archive_sha256"] = ar::text_hash(text);
  out["archive_text"] = std::move(text);
  out["verification"] = verified.to_json();
  out["witness"] = std::move(witness);
  out["execution_retry_authorized"] = false;
  return out;
}

}  // namespace

#ifdef QUILLSPAN_TEST_SEAMS
namespace {
std::optional<std::string>& pins_override() {
  static std::optional<std::string> text;
  return text;
}
}  // namespace

// The previous text is saved rather than cleared, so nested overrides work: destroyed in reverse
// order, each one brings back the text of the one around it.
ScopedPinsText::ScopedPinsText(std::string text)
    : previous_(std::exchange(pins_override(), std::move(text))) {}
ScopedPinsText::~ScopedPinsText() { pins_override() = std::move(previous_); }
#endif

std::string_view compiled_pins() {
#ifdef QUILLSPAN_TEST_SEAMS
  // The returned view points into the override's own string, so it must not be used after that
  // override ends or is replaced.
  if (const auto& text = pins_override()) return *text;
#endif
  return audit_config::kAuditTrustPins;
}

// Any text that does not parse, whatever the reason, gives the one unprovisioned sentence. Sorting
// comes before std::unique because that removes only neighbouring equals: b, a, b becomes a, b, b
// and then a, b.
core::Result<v::Pins> pins(std::string_view text) {
  auto read = v::from_text<v::Pins>(text);
  if (!read) return fail(kNotProvisioned);
  auto& keys = read->forbidden_keys;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return std::move(*read);
}

core::Result<Value> terminal_audit_verify(const AuditEnv& env, const VerifyArgs& args) {
  const bool archive = args.archive_mode.value_or(false);
  // An absent archive_mode means an export. The size limit follows the mode and is inclusive: an
  // imported export of 8388608 bytes passes and one of 8388609 fails. A request_id without archive
  // mode is refused just as archive mode without a request_id is.
  if (args.window_label != "main" ||
      (args.imported && args.imported->size() > (archive ? kArchiveTextBytes : kImportedExportBytes)) ||
      args.request_id.has_value() != archive)
    return fail(kInvalidVerify);
  auto& client = env.identity.client;
  const std::uint64_t generation = client.account_generation();
  std::optional<Run> run;
  // `run` is declared outside the condition so that the archive run lives until the command
  // returns, and `check` can ask it on every step whether it is still current.
  if (archive) run.emplace(QS_TRY(env.host.begin(*args.request_id)));
  const Check check = [&]() -> core::Status {
    QS_TRY(current(env.host, client.account_generation(), generation));
    if (run) QS_TRY(run->current());
    return {};
  };
  const auto context = QS_TRY(witness_context(env, args.origin, args.scope, args.stream, check));
  QS_TRY(terminal_grant_store::owned_directory(context.witness_folder));
  auto store = QS_TRY(st::WitnessStore::open({.credentials = env.credentials, .files = env.files},
                                             location(context, args.stream), context.pins));
  QS_TRY(check());
  return archive ? verify_archive(env, args, context, store, check)
                 : verify_export(env, args, context, store, check);
}

core::Result<Value> terminal_audit_cancel(AuditHost& host, std::string_view window_label,
                                          std::string_view request_id) {
  if (window_label != "main") return fail(kInvalidCancelWindow);
  QS_TRY(host.cancel(request_id));
  return Value(nullptr);
}

core::Result<Value> terminal_audit_recover(const AuditEnv& env, const RecoverArgs& args) {
  if (args.window_label != "main" || (args.review_token && !lower_hex_token(*args.review_token)))
    return fail(kInvalidRecover);
  auto& client = env.identity.client;
  const std::uint64_t generation = client.account_generation();
  const Check check = [&]() -> core::Status {
    return current(env.host, client.account_generation(), generation);
  };
  const auto context = QS_TRY(witness_context(env, args.origin, args.scope, args.stream, check));
  struct stat folder {};
  // Any lstat failure, not just a missing folder, is answered as nothing to recover, before
  // owned_directory is called. lstat does not follow a symbolic link, so a link at this path
  // counts as present.
  if (::lstat(context.witness_folder.c_str(), &folder) != 0) return fail(st::kNoRecovery);
  QS_TRY(terminal_grant_store::owned_directory(context.witness_folder));
  QS_TRY(check());
  auto recovery = QS_TRY(st::Recovery::open({.credentials = env.credentials, .files = env.files},
                                            location(context, args.stream), context.pins));
  QS_TRY(check());
  // Without a token the pending recovery is only shown. With one, complete takes the recovery over
  // and gets `check` as well, so the account can be tested again during the completion.
  st::RecoveryView view = args.review_token
                              ? QS_TRY(st::Recovery::complete(std::move(recovery),
                                                              *args.review_token, check))
                              : recovery.view();
  QS_TRY(check());
  Value out = answer_head(context, args.stream);
  out["recovery"] = view.to_json();
  out["protected_state_changed"] = false;
  out["history_completeness_proven"] = false;
  out["execution_retry_authorized"] = false;
  return out;
}

}  // namespace terminal_audit
