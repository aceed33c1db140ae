/*
 * Runs one operation on an outside-service connection and answers with a JSON receipt. The entry
 * point checks the operation and its configuration, fixes the identity and the credential item's
 * name, and then branches: cancel and the two sign-in operations leave before the item's lock is
 * taken, the others work under it. Creating, updating and deleting go through a user confirmation
 * before anything is sent. The identity is compared again before a token is saved, a change is
 * sent or probe results are returned, because the account can switch during a wait. Cancel and
 * disconnect raise REVISION, which a running sign-in compares with the value it started from.
 */
#include "connections/service_connection_command.h"

#include <array>

#include "connections/service_mutations.h"
#include "core/run_and_wait.h"
#include "core/utf8.h"
#include "provider/credentials.h"

namespace service_connections {
namespace {

namespace credentials = terminal_provider::credentials;
using Value = core::json::Value;

constexpr std::array<std::string_view, 10> kOperations = {
    "status", "load", "list", "connect", "disconnect", "oauth", "cancel", "create", "update",
    "delete"};

constexpr std::string_view kNotConnected = "Not connected.";
constexpr std::string_view kChanged =
    "Connection configuration changed. Reconnect to apply this destination and permissions.";
constexpr std::string_view kStoredInvalid =
    "Stored connection invalid. Disconnect and authenticate again.";
constexpr std::string_view kSaved =
    "Authenticated with the service. Selected Quillspan action limits saved.";
constexpr std::string_view kOvertaken = "Account or connection changed. Retry.";

Value receipt(std::string state, std::optional<Configuration> configuration,
              std::vector<std::string> items, std::string_view message) {
  return Receipt{.state = std::move(state),
                 .configuration = std::move(configuration),
                 .items = std::move(items),
                 .message = std::string(message)}
      .to_json();
}

// Clears CONNECT_BUSY however the operation ends.
struct BusyFlag {
  ~BusyFlag() { CONNECT_BUSY.store(false, std::memory_order_seq_cst); }
};

// Sizes are compared first because std::equal takes its length from the stored side alone. The
// cast makes bytes from 0x80 upward compare equal where char is signed. A missing item counts as
// different.
bool same_bytes(const std::optional<core::SecretBytes>& stored, const core::SecretString& text) {
  if (!stored || stored->size() != text.size()) return false;
  return std::equal(stored->begin(), stored->end(), text.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// The token of a saved connection: a fresh Google access token when it has refresh
// credentials, else the saved one.
core::Result<core::SecretString> saved_token(const ConnectionEnv& env, const Saved& saved) {
  // A failed refresh is returned as the error; there is no fallback to saved.token.
  if (saved.refresh) return service_oauth::refresh(env.outside, *saved.refresh);
  return saved.token;
}

// Taken once before the work begins. Later checks compare against this identity, and the item
// names stay those of the account that started the operation even if another signs in meanwhile.
struct Started {
  client_connections::Identity identity;
  std::string account;
  std::string service;
  std::filesystem::path lock_folder;
};

// Gets a token, proves it against the service, then writes it and reads it back. No lock is held
// during the dialogs and the probe, so a slow user does not block other work on the item.
core::Result<Value> connect(const ConnectionEnv& env, const ConnectionArgs& args,
                            const Configuration& configuration, const Started& start) {
  bool expected = false;
  if (!CONNECT_BUSY.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
    return core::fail("Finish the current source connection first.");
  // Declared only after the exchange succeeded; a refused second caller must not clear the flag
  // that belongs to the first.
  BusyFlag busy;
  // The counter is shared by all sources. If it is 4 here and a disconnect of some other source
  // makes it 5, this sign-in is refused as overtaken too.
  const std::uint64_t revision = REVISION.load();

  core::SecretString token;
  std::optional<service_oauth::Refresh> refresh;
  if (args.operation == "oauth") {
    if (configuration.source != Source::google_drive)
      return core::fail(
          "Browser OAuth is not configured for this source. Use its supported provider token "
          "flow.");
    auto login = QS_TRY(service_oauth::google(env.oauth, configuration.permissions,
                                              env.client->account_generation(),
                                              start.identity.generation));
    // An empty login means the user cancelled, which is a normal receipt; errors have already
    // returned through QS_TRY.
    if (!login) return receipt("cancelled", std::nullopt, {}, "Sign-in cancelled.");
    token = std::move(login->access_token);
    refresh = std::move(login->refresh);
  } else {
    // The result has three layers: no value when the dialog task gave no answer, an error when the
    // token was refused, and an empty optional when the user cancelled. The lambda captures by
    // reference, so this frame must outlive it.
    auto entered = core::run_and_wait<core::Result<std::optional<core::SecretString>>>(
        env.spawn_blocking,
        [&] { return token_entry(*env.dialogs, env.parent, configuration.endpoint); });
    if (!entered) return core::fail("Connection dialog unavailable.");
    auto chosen = QS_TRY(std::move(*entered));
    if (!chosen) return receipt("cancelled", std::nullopt, {}, "Connection cancelled.");
    token = std::move(*chosen);
  }

  // Run twice: before the token is sent to the service, and after the probe, whose request leaves
  // time for a switch or a cancel.
  const auto unchanged = [&]() -> core::Status {
    const auto now = QS_TRY(client_connections::identity(args.window_label, *env.client, args.origin));
    if (now != start.identity || REVISION.load() != revision) return core::fail(std::string(kOvertaken));
    return {};
  };
  QS_TRY(unchanged());
  // A browser token has not passed accept_token, and the token is about to become part of a JSON
  // text.
  if (!core::utf8::is_valid(token)) return core::fail(std::string(kInvalidCredential));
  QS_TRY(probe(env.outside, configuration, token, false));
  QS_TRY(unchanged());

  const Saved saved{.configuration = configuration, .token = token, .refresh = std::move(refresh)};
  // Serialized once, so the bytes written are the very ones the read-back is compared with.
  const core::SecretString text = saved.text();
  if (text.empty()) return core::fail("Connection could not be saved.");

  auto lock = QS_TRY(credentials::lock_vault(start.lock_folder, start.account));
  auto vault = QS_TRY(credentials::OsVault::open(*env.store, start.service, start.account));
  // Kept for the way back: an earlier connection is restored, while an empty value means the new
  // item is removed.
  const auto previous = QS_TRY(vault.get());
  QS_TRY(vault.set(core::as_bytes(text)));
  const auto read_back = QS_TRY(vault.get());
  // The counters are compared again after the write because cancel takes no lock and can raise
  // REVISION while the item is being saved.
  if (same_bytes(read_back, text) &&
      env.client->account_generation().load() == start.identity.generation &&
      REVISION.load() == revision)
    return receipt("connected", configuration, {}, kSaved);
  // Not verified: put the item back as it was.
  if (previous)
    QS_TRY(vault.set(*previous));
  else
    QS_TRY(vault.remove());
  // Also reached when the bytes matched but the account or REVISION had moved on.
  return core::fail("Connection save was not verified.");
}

core::Result<Value> change(const ConnectionEnv& env, const ConnectionArgs& args,
                           const Configuration& configuration, const Saved& saved,
                           const Started& start) {
  if (!args.payload) return core::fail("Enter the target and name for this action.");
  const Mutation& payload = *args.payload;
  // The built request is dropped here; the call only refuses a bad target, name or permission
  // before the user is asked. mutate builds it again for sending.
  QS_TRY(mutation_request(configuration, args.operation, payload));
  auto ask = confirmation(configuration, args.operation, payload);
  ask.parent = env.parent;
  // An empty result means the dialog gave no answer, and false means the user declined. Neither
  // sends anything.
  const auto confirmed =
      core::run_and_wait<bool>(env.spawn_blocking, [&] { return env.dialogs->message(ask); });
  if (!confirmed) return core::fail("Action confirmation unavailable.");
  if (!*confirmed)
    return receipt("cancelled", configuration, {}, "Service action cancelled. No mutation was sent.");
  // REVISION is not compared here: the caller holds the item's lock, which a disconnect of this
  // connection needs as well.
  const auto same_account = [&]() -> core::Status {
    const auto now = QS_TRY(client_connections::identity(args.window_label, *env.client, args.origin));
    if (now != start.identity) return core::fail("Account changed. No mutation was sent.");
    return {};
  };
  QS_TRY(same_account());
  const core::SecretString token = QS_TRY(saved_token(env, saved));
  // Repeated because fetching a fresh access token is itself a request during which the account
  // can change.
  QS_TRY(same_account());
  QS_TRY(mutate(env.outside, configuration, args.operation, payload, token));
  return receipt("connected", configuration, {}, "Service confirmed the requested action succeeded.");
}

}  // namespace

// Only the end is trimmed: "abcdefgh\r\n" becomes the 8 bytes "abcdefgh", while a line break
// further in is left for valid_key to judge.
core::Result<core::SecretString> accept_token(core::SecretString text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!credentials::valid_key(core::as_bytes(text))) return core::fail(std::string(kBadToken));
  return text;
}

core::Result<std::optional<core::SecretString>> token_entry(
    platform::Dialogs& dialogs, const std::optional<platform::CallingWindow>& parent,
    std::string_view endpoint) {
  const std::string endpoint_text(endpoint);
  const platform::MessageDialogRequest ask{
      .title = "Connect source",
      .text = "Authenticate to " + endpoint_text +
              " with a provider-issued token? Quillspan will verify it with this service. Paste "
              "the service API token in the next private dialog. Do not enter your login "
              "password. Tokens stay in this computer's system keyring. Provider permissions may "
              "be broader than the actions you selected in Quillspan.",
      .kind = platform::MessageKind::info,
      .parent = parent};
  // Declining the first dialog skips the token prompt. Both cancellations return success with no
  // value, so the caller can tell them from a refused token.
  if (!dialogs.message(ask)) return std::optional<core::SecretString>{};
  const platform::HiddenTextRequest entry{
      .title = "Quillspan \u2014 service authentication",
      .prompt = "Paste the provider API token for " + endpoint_text +
                ". Do not enter your login password.",
      .cancel_label = "Cancel",
      .ok_label = "Connect",
      .parent = parent};
  auto typed = dialogs.hidden_text(entry);
  if (!typed) return std::optional<core::SecretString>{};
  return std::optional<core::SecretString>(QS_TRY(accept_token(std::move(*typed))));
}

core::Result<Value> desktop_service_connection(const ConnectionEnv& env,
                                               const ConnectionArgs& args) {
  const std::string& op = args.operation;
  if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end())
    return core::fail("Unsupported connection operation.");
  // These three take only the source from the arguments, so a saved connection can still be shown
  // or removed when the panel's endpoint or permissions would fail the check.
  const bool as_given = op == "load" || op == "disconnect" || op == "cancel";
  const Configuration configuration =
      as_given ? args.configuration : QS_TRY(Configuration::checked(args.configuration));

  Started start;
  start.identity = QS_TRY(client_connections::identity(args.window_label, *env.client, args.origin));
  // The endpoint is not part of the name, so a user has one item per source and origin; connecting
  // to a second Grafana host replaces the first.
  start.account = account(args.origin, start.identity.user_id, configuration.source);
  start.service = keychain_service(env.app_id);
  // Calling an empty std::function throws, hence the test before the call.
  auto folder = env.data_folder ? env.data_folder() : core::Result<std::filesystem::path>(
                                                          core::fail("unavailable"));
  if (!folder) return core::fail("Connection storage unavailable.");
  start.lock_folder = *folder / kLockFolder;
  // The opened vault is dropped. This only makes an unusable store fail here, before any dialog
  // appears; later steps open it again under the lock.
  QS_TRY(credentials::OsVault::open(*env.store, start.service, start.account));

  // Handled before the lock so that it need not wait for work in progress. The stored item is left
  // alone.
  if (op == "cancel") {
    REVISION.fetch_add(1);
    service_oauth::CANCEL.store(true, std::memory_order_release);
    return receipt("cancelled", std::nullopt, {}, "Sign-in cancellation requested.");
  }
  // connect takes the item's lock itself, so it has to be called before the lock below.
  if (op == "connect" || op == "oauth") return connect(env, args, configuration, start);

  auto lock = QS_TRY(credentials::lock_vault(start.lock_folder, start.account));
  auto vault = QS_TRY(credentials::OsVault::open(*env.store, start.service, start.account));
  // Comes before the item is read, so an unreadable one can still be removed. REVISION rises
  // first: a connect that then writes the item finds the number changed and takes its write back.
  if (op == "disconnect") {
    REVISION.fetch_add(1);
    service_oauth::CANCEL.store(true, std::memory_order_release);
    QS_TRY(vault.remove());
    return receipt("disconnected", std::nullopt, {},
                   "Removed from this computer. Revoke the token at the provider to remove its "
                   "provider-side grant.");
  }
  const auto stored = QS_TRY(vault.get());
  if (!stored) return receipt("disconnected", std::nullopt, {}, kNotConnected);
  const std::string_view stored_text(reinterpret_cast<const char*>(stored->data()), stored->size());
  auto saved = Saved::read(stored_text);
  if (!saved) return core::fail(std::string(kStoredInvalid));
  // Must precede the comparison below, since the configuration given with load was never checked.
  if (op == "load")
    return receipt("changed", saved->configuration, {},
                   "Saved connection loaded. Verify it to check current service access.");
  // The comparison includes the order of permissions: saved read, create against requested create,
  // read counts as changed. The receipt carries the saved configuration, not the requested one.
  if (!(saved->configuration == configuration))
    return receipt("changed", saved->configuration, {}, kChanged);
  if (op == "create" || op == "update" || op == "delete")
    return change(env, args, configuration, *saved, start);

  // status, list
  const core::SecretString token = QS_TRY(saved_token(env, *saved));
  auto labels = QS_TRY(probe(env.outside, configuration, token, op == "list"));
  // Keeps labels fetched for one account from being returned after a switch to another.
  const auto now = QS_TRY(client_connections::identity(args.window_label, *env.client, args.origin));
  if (now != start.identity) return core::fail("Account changed. Retry.");
  return receipt("connected", configuration, std::move(labels),
                 op == "list" ? "Loaded real service resources."
                              : "Authentication verified with the service.");
}

}  // namespace service_connections
