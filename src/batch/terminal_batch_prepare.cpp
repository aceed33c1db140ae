// `terminal_batch_prepare`: the reads a batch request rests on, then the pure builder and the
// device signature.
#include <chrono>
#include <string>

#include "batch/terminal_batch.h"
#include "commands/terminal_command_broker.h"
#include "commands/terminal_command_review.h"
#include "core/json.h"

namespace terminal_batch {
namespace {

// The device list and the target list are each read once, under their own limits; kReplyLimit
// applies separately to each review and each session reply.
constexpr std::uint64_t kDeviceListLimit = 65'536;
constexpr std::uint64_t kReplyLimit = 32'768;
constexpr std::uint64_t kSourceLimit = 2'097'152;
constexpr std::int64_t kWindowSeconds = 30;

constexpr std::string_view kExpired = "Batch preparation expired or identity changed.";
constexpr std::string_view kSourceExpired =
    "Batch source preparation expired or the application identity changed.";

// The type is tested first because get_ref throws on a value that is not a string; such a value
// counts as a mismatch.
bool equals(const Value& object, std::string_view key, std::string_view expected) {
  const auto& v = core::json::member(object, key);
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// The preparation window: the account captured at the start, and 30 whole seconds on the
// runtime's monotonic clock.
class Window {
 public:
  Window(const terminal_identity::Environment& env)
      : env_(env),
        generation_(env.client.account_generation()),
        started_(env.runtime.clock().now()) {}

  // The cast drops fractions, so 29.9 seconds counts as 29 and passes, while 30.0 fails. A changed
  // account fails at once, with the same sentence as a lapsed time.
  core::Status check(std::string_view sentence = kExpired) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        env_.runtime.clock().now() - started_);
    if (env_.client.account_generation() != generation_ || elapsed.count() > kWindowSeconds - 1)
      return core::fail(std::string(sentence));
    return {};
  }

 private:
  // Held by reference, so the environment must outlive the window.
  const terminal_identity::Environment& env_;
  std::uint64_t generation_;
  core::Instant started_;
};

}  // namespace

// Everything the request rests on is gathered in turn, and the window is checked again after each
// slow step. An answer that arrives too late or after an account change therefore does not reach
// the signature.
core::Result<Value> terminal_batch_prepare(const PrepareEnv& env, std::string_view window_label,
                                           std::string_view origin,
                                           const terminal_identity::Scope& scope,
                                           std::string_view device_id,
                                           const Selection& selection) {
  if (window_label != "main") return core::fail("Batch preparation requires the main window.");
  QS_TRY(selection.check());
  const std::string path = QS_TRY(scope.path());
  if (!uuid(device_id)) return core::fail("Invalid enrolled device.");
  auto& client = env.identity.client;
  // Opened after the argument checks and before the first identity or network read, so one
  // 30-second span covers all the reads.
  const Window window(env.identity);

  const auto device = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
  QS_TRY(window.check());
  const std::string public_key = terminal_identity::public_key_text(device.key);

  const Value list =
      QS_TRY(client.terminal_json_limited(origin, path + "/devices", kDeviceListLimit, env.cancel));
  QS_TRY(window.check());
  const auto& devices = core::json::member(list, "devices");
  // One single entry has to match all six fields; a device id from one entry and a key from
  // another do not add up. If the list is not an array, this stays false and the call is refused.
  bool enrolled = false;
  if (devices.is_array()) {
    for (const auto& d : devices) {
      enrolled = enrolled ||
                 (equals(d, "tenant_id", scope.tenant_id) &&
                  equals(d, "workspace_id", scope.workspace_id) &&
                  equals(d, "device_id", device_id) && equals(d, "owner_id", device.owner_id) &&
                  equals(d, "public_key", public_key) && equals(d, "status", "active"));
    }
  }
  if (!enrolled) return core::fail("The original enrolled key does not match this application.");

  // The inspection target is copied into the task, which runs on the blocking pool instead of
  // holding up this thread's pool.
  auto inspection = env.identity.runtime.spawn_blocking(
      [target = env.inspection] { return terminal_proposal::inspect_executable(target); },
      "Diagnostic inspection unavailable.");
  const std::string executable_digest = QS_TRY(inspection.join());
  QS_TRY(window.check());

  const auto policy_scope = terminal_command_broker::policy_scope(scope);
  // Both vectors grow by one per proposal, so index i in each belongs to the selection's proposal
  // i.
  std::vector<terminal_command_review::Entry> entries;
  std::vector<Value> session_targets;
  for (const auto& reference : selection.proposals) {
    // Each proposal costs two requests in sequence, so ten proposals mean twenty round trips
    // within the same window.
    QS_TRY(window.check(kSourceExpired));
    const Value reply = QS_TRY(client.terminal_json_limited(
        origin,
        path + "/proposals/" + reference.proposal_id + "/revisions/" +
            std::to_string(reference.revision),
        kReplyLimit, env.cancel));
    auto response = terminal_command_review::Response::read(reply);
    if (!response) return core::fail("Invalid immutable command review.");
    QS_TRY(window.check());
    // The entry must match the selected proposal, the device and the executable digest taken here
    // before its session id is used to build the next path.
    QS_TRY(response->entry.check(policy_scope, device.owner_id, device_id, reference.proposal_id,
                                 reference.revision, reference.review_digest, executable_digest));
    Value target = QS_TRY(client.terminal_json_limited(
        origin, path + "/sessions/" + response->entry.record.proposal.session_id + "/target",
        kReplyLimit, env.cancel));
    QS_TRY(window.check());
    session_targets.push_back(std::move(target));
    entries.push_back(std::move(response->entry));
  }
  const Value accepted =
      QS_TRY(client.terminal_json_limited(origin, path + "/targets", kSourceLimit, env.cancel));
  QS_TRY(window.check());

  // The request needs calendar time, which the window's monotonic reading cannot give.
  const auto now = terminal_identity::unix_seconds(env.identity.runtime.clock());
  if (!now) return core::fail("Invalid system clock.");
  Value request = QS_TRY(prepared(scope, device.owner_id, device_id, selection, entries,
                                  session_targets, accepted, executable_digest, *now));
  // The last check before the device key is used, so a request whose window lapsed while it was
  // built is not signed.
  QS_TRY(window.check());
  // The text is formed before the request is moved into the result; in the opposite order it would
  // be built from a moved-from value.
  const std::string text = QS_TRY(signing_payload(request));
  Value result = Value::object();
  result["request"] = std::move(request);
  result["signature"] = terminal_identity::sign_text(device.key, text);
  return result;
}

}  // namespace terminal_batch
