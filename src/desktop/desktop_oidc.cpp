/*
 * Runs an organization sign-in through the system browser. `start` asks the service for an
 * authorization URL, checks it, opens the browser and blocks in Original::wait(). The answer takes
 * another path: receive() gets the deep link, Host::claim() matches it with the pending attempt,
 * and code_exchange() trades the code at the service and settles the attempt, which wakes `start`.
 * The two paths meet in Host's pending attempt and the outcome stored in it. Where both locks are
 * needed, pending_ is taken before completion_; settle() and current() therefore must not reach
 * back into the host.
 */
#include "desktop/desktop_oidc.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/record.h"
#include "core/url.h"

namespace desktop_oidc {

namespace record = core::record;
using core::json::Value;
using desktop_sign_in::find_pair;
using desktop_sign_in::view;
using desktop_sign_in::visible_ascii;

namespace {

constexpr std::string_view kDeepLinkPrefix = "ruzaravarero://auth/callback?";

std::unexpected<std::string> unverified() { return core::fail(std::string(kUnverified)); }

// The ranges are spelled out in ASCII, so the result does not depend on the locale. Characters
// such as a space, a slash or a percent sign are refused.
bool client_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// "/realm//" becomes "/realm" and "/" becomes the empty string. The result is a view into `text`,
// so callers use it within the same expression or copy it into a string at once.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

core::Result<std::string> api_origin(const desktop_api::DesktopApiClient& client) {
  return desktop_api::service_origin(client.config());
}

// The braces evaluate the reads in the order written. The reader's own error text goes no further
// than checked(), which replaces it with kUnverified.
core::Result<Configuration> read_configuration(const Value& value) {
  record::Reader r(value, "struct Configuration",
                   {"enabled", "linked", "issuer", "terminal_role", "client_id", "callback_url"});
  Configuration c{.enabled = r.boolean("enabled"),
                  .linked = r.boolean("linked"),
                  .issuer = r.string("issuer"),
                  .terminal_role = r.optional_string("terminal_role"),
                  .client_id = r.string("client_id"),
                  .callback_url = r.string("callback_url")};
  return r.finish(std::move(c));
}

}  // namespace

// ---- Configuration ----------------------------------------------------------------------

core::Result<std::optional<Configuration>> Configuration::checked(const Value& value) {
  // "Not configured" is this exact two-member value and gives an empty optional, which is a
  // success. A full record with `enabled` false is a different case and is refused below.
  const Value not_configured = {{"enabled", false}, {"linked", false}};
  if (core::json::equal(value, not_configured)) return std::optional<Configuration>();
  auto read = read_configuration(value);
  if (!read) return unverified();
  Configuration c = std::move(*read);
  const auto issuer = core::url::Url::parse(c.issuer);
  if (!issuer) return unverified();
  if (!c.enabled || c.callback_url != kCallbackUrl) return unverified();
  // The size limit is inclusive: 1 to 128 characters pass, 129 do not.
  if (c.client_id.empty() || c.client_id.size() > 128 ||
      !std::ranges::all_of(c.client_id, client_id_char))
    return unverified();
  // `linked` and `terminal_role` must agree: an unlinked account has no role, a linked one has
  // exactly one of the three known roles. Thus linked=false with "viewer" fails, as does
  // linked=true without a role.
  if (!c.terminal_role) {
    if (c.linked) return unverified();
  } else {
    const std::string& role = *c.terminal_role;
    if (!c.linked || (role != "viewer" && role != "approver" && role != "requester"))
      return unverified();
  }
  if (issuer->has_credentials() || issuer->query() || issuer->fragment()) return unverified();
  // The issuer must already be in the parser's normal form without a trailing slash. claim() later
  // compares the `iss` parameter with this string byte for byte, so a second spelling of the same
  // issuer would make valid callbacks fail there.
  if (c.issuer != without_trailing_slashes(issuer->href())) return unverified();
  // Plain http is accepted for these three loopback spellings alone; the IPv6 one keeps its
  // brackets because the comparison is with the URL's host text.
  const std::string host = issuer->hostname();
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (!(issuer->scheme() == "https" || (issuer->scheme() == "http" && loopback)))
    return unverified();
  return std::optional<Configuration>(std::move(c));
}

// `enabled` can be a constant because checked() yields no configuration with it false. The client
// id and the callback URL are left out of what the command's caller sees.
Value Configuration::to_public() const {
  Value out = Value::object();
  out["enabled"] = true;
  out["linked"] = linked;
  out["issuer"] = issuer;
  out["terminal_role"] = terminal_role ? Value(*terminal_role) : Value(nullptr);
  return out;
}

core::Result<core::SecretString> token() { return desktop_sign_in::random_token(kUnverified); }

// ---- Original ----------------------------------------------------------------------------

Original::Original(core::SecretString state, core::SecretString nonce, core::SecretString verifier,
                   core::SecretString transaction_secret, Configuration configuration,
                   core::Instant deadline,
                   std::shared_ptr<const std::atomic<std::uint64_t>> generation,
                   std::uint64_t expected_generation, bool linked, core::Clock& clock)
    : state_(std::move(state)),
      nonce_(std::move(nonce)),
      verifier_(std::move(verifier)),
      transaction_secret_(std::move(transaction_secret)),
      configuration_(std::move(configuration)),
      deadline_(deadline),
      generation_(std::move(generation)),
      expected_generation_(expected_generation),
      linked_(linked),
      clock_(clock) {}

// Looks at the account generation and the deadline first, then at the stored outcome. A settled
// attempt is reported as kCancelled even when it ended well, so that claim() and settle_claimed()
// take it no further.
core::Status Original::current() const {
  QS_TRY(desktop_sign_in::current({{*generation_, expected_generation_}}, clock_, deadline_,
                                  kCancelled, kExpired));
  auto completion = QS_TRY(completion_.lock(kUnverified));
  if (completion->has_value()) return core::fail(std::string(kCancelled));
  return {};
}

// The first outcome stays; later calls change nothing. That lets cancel(), the exchange and
// `start` all settle the same attempt without agreeing on who comes first. The waiters are
// notified after the lock is released, and also when the lock is broken, so that wait() wakes and
// finds the failure itself.
void Original::settle(Outcome outcome) {
  if (auto completion = completion_.lock_unless_broken()) {
    if (!(*completion)->has_value()) **completion = std::move(outcome);
  }
  notifier_.notify_all();
}

Outcome Original::wait() {
  for (;;) {
    // Taken before the outcome is read: a ticket drawn afterwards could already include a settle()
    // made in between, and the wait would then sleep on towards the deadline.
    const auto ticket = notifier_.ticket();
    {
      auto completion = completion_.lock(kUnverified);
      if (!completion) return std::unexpected(std::move(completion).error());
      // Read before current() is asked, since current() would turn a finished sign-in into
      // kCancelled. The outcome is copied out and remains stored for other readers.
      if ((*completion)->has_value()) return ***completion;
    }
    // A passed deadline or a changed account generation settles nothing by itself; the waiter
    // records it here, so that work still running for the attempt finds it ended.
    if (core::Status now = current(); !now) {
      settle(std::unexpected(now.error()));
      return std::unexpected(std::move(now).error());
    }
    (void)notifier_.wait_until(ticket, clock_, deadline_);
  }
}

// A password turns the request into a link, its absence into a login. The verifier and the
// transaction secret go out as SHA-256 hashes; the values themselves follow in complete_body(),
// which lets the service tie the completion to this start.
core::Result<core::SecretString> Original::start_body(
    const std::optional<core::SecretString>& password) const {
  desktop_sign_in::SecretJson body;
  body.text("intent", password ? "link" : "login")
      .text("state", view(state_))
      .text("nonce", view(nonce_))
      .text("challenge", desktop_sign_in::s256(view(verifier_)))
      .text("binding_hash", desktop_sign_in::s256(view(transaction_secret_)));
  if (password) body.text("password", view(*password));
  if (!body.ok()) return core::fail(std::string(kUnverified));
  return body.take();
}

core::Result<core::SecretString> Original::complete_body(std::string_view code) const {
  desktop_sign_in::SecretJson body;
  body.text("state", view(state_))
      .text("transaction_secret", view(transaction_secret_))
      .text("verifier", view(verifier_))
      .text("code", code);
  if (!body.ok()) return core::fail(std::string(kUnverified));
  return body.take();
}

// Accepts the service's URL if it stays below the configured issuer and carries exactly the
// parameters of this attempt. What is returned is the parsed URL's own text, not the raw reply, so
// the browser gets the form that was checked.
core::Result<std::string> Original::authorization(const Value& reply) const {
  QS_TRY(current());
  const auto bad = [] { return core::fail(std::string(kUnverified)); };
  if (!reply.is_object() || reply.size() != 1) return bad();
  const Value& text = core::json::member(reply, "authorization_url");
  if (!text.is_string()) return bad();
  const std::string& raw = text.get_ref<const std::string&>();
  if (raw.size() > kMaxAuthorizationUrl) return bad();
  const auto url = core::url::Url::parse(raw);
  const auto issuer = core::url::Url::parse(configuration_.issuer);
  if (!url || !issuer) return bad();
  if (url->origin().is_opaque() || !url->origin().same_origin(issuer->origin())) return bad();
  // The slash is put back so that the match ends at a path segment: issuer path "/realm" gives
  // "/realm/", which admits "/realm/auth" but not "/realm2/auth". An issuer without a path gives
  // "/".
  const std::string prefix = std::string(without_trailing_slashes(issuer->pathname())) + "/";
  if (!url->pathname().starts_with(prefix)) return bad();
  if (url->has_credentials() || url->fragment()) return bad();

  const core::url::FormPairs pairs = url->query_pairs();
  // The same derivation as in start_body(), so the URL must carry the challenge the service was
  // sent. The table below holds views into this string and into the attempt's members; they have
  // to outlive the comparison.
  const std::string challenge = desktop_sign_in::s256(view(verifier_));
  const std::array<std::pair<std::string_view, std::string_view>, 11> expected = {{
      {"response_type", "code"},
      {"response_mode", "query"},
      {"client_id", configuration_.client_id},
      {"redirect_uri", kCallbackUrl},
      {"scope", "openid"},
      {"state", view(state_)},
      {"nonce", view(nonce_)},
      {"code_challenge_method", "S256"},
      {"max_age", "0"},
      {"prompt", "login"},
      {"code_challenge", challenge},
  }};
  if (!desktop_sign_in::query_is_exactly(pairs, expected)) return bad();
  return url->href();
}

// ---- Host --------------------------------------------------------------------------------

Host::Host(core::Clock& clock) : clock_(clock) {}

Host::~Host() { cancel(); }

std::shared_ptr<Host> Host::of(const desktop_api::DesktopApiClient& client) {
  return std::dynamic_pointer_cast<Host>(client.organization_host());
}

// Holds the host lock from the epoch check until the attempt is stored. A cancel() that raised the
// epoch earlier is seen by the check; one that raises it later has to wait for the lock and then
// finds the new attempt to settle. Checking the epoch outside the lock would open a gap between
// the two.
core::Result<std::shared_ptr<Original>> Host::begin(
    Configuration configuration, std::shared_ptr<const std::atomic<std::uint64_t>> generation,
    std::uint64_t expected_generation, bool linked, std::uint64_t expected_epoch) {
  auto pending = QS_TRY(pending_.lock(kUnverified));
  if (epoch_.load() != expected_epoch) return core::fail(std::string(kCancelled));
  // A pending attempt that is still current blocks a new one with kBusy. One that has ended is
  // settled, in case its waiter has not noticed yet, and makes room.
  if (*pending) {
    if ((*pending)->current()) return core::fail(std::string(kBusy));
    (*pending)->settle(std::unexpected(std::string(kExpired)));
    pending->reset();
  }
  if (generation->load() != expected_generation) return core::fail(std::string(kCancelled));
  // The attempt is stored after all four secrets exist, so a failing random source leaves nothing
  // pending.
  core::SecretString state = QS_TRY(token());
  core::SecretString nonce = QS_TRY(token());
  core::SecretString verifier = QS_TRY(token());
  core::SecretString transaction_secret = QS_TRY(token());
  auto attempt = std::make_shared<Original>(
      std::move(state), std::move(nonce), std::move(verifier), std::move(transaction_secret),
      std::move(configuration), clock_.deadline_after(kAttemptLifetime), std::move(generation),
      expected_generation, linked, clock_);
  *pending = attempt;
  return attempt;
}

// The epoch goes up before the lock is taken, which also stops a `start` that is still fetching
// its configuration and has no attempt yet. With nothing pending, the raised epoch and the
// notification are the whole effect.
void Host::cancel() noexcept {
  epoch_.fetch_add(1);
  notifier_.notify_all();
  // Declared outside the locked block, so if this is the last reference the attempt is destroyed
  // after the host lock is released.
  std::shared_ptr<Original> taken;
  {
    auto pending = pending_.lock_unless_broken();
    if (!pending) return;
    taken = std::exchange(**pending, nullptr);
    if (taken) taken->settle(std::unexpected(std::string(kCancelled)));
  }
}

// The comparison keeps a late caller from dropping a newer attempt that has taken the place of its
// own. A broken lock is passed over.
void Host::release(const std::shared_ptr<Original>& attempt) {
  auto pending = pending_.lock_unless_broken();
  if (pending && **pending == attempt) (*pending)->reset();
}

// Ends an attempt whose deep link was claimed. It has to be still pending, used and current;
// otherwise it is settled as kCancelled, which has no effect if an outcome is already stored.
// `install` runs for a successful outcome alone, and its failure replaces that success, so `start`
// does not report a sign-in whose cookie was not installed.
template <class Install>
void Host::settle_claimed(const std::shared_ptr<Original>& attempt, Outcome outcome,
                          Install&& install) {
  auto pending = pending_.lock(kUnverified);
  if (!pending) return attempt->settle(std::unexpected(std::string(kUnverified)));
  if (**pending == attempt && attempt->used() && attempt->current()) {
    // Installed under the host lock: a cancel either settles the attempt first (and nothing is
    // installed) or comes after the sign-in is complete.
    if (outcome) {
      if (core::Status installed = install(); !installed) {
        outcome = std::unexpected(std::move(installed).error());
      }
    }
    return attempt->settle(std::move(outcome));
  }
  attempt->settle(std::unexpected(std::string(kCancelled)));
}

void Host::finish(const std::shared_ptr<Original>& attempt, Outcome outcome) {
  settle_claimed(attempt, std::move(outcome), [] { return core::Status(); });
}

// The generation and the linked flag come from the attempt as it began, not from the client's
// present state, so the install is judged against the account the user started with.
void Host::finish(const std::shared_ptr<Original>& attempt, Outcome outcome,
                  desktop_api::DesktopApiClient& client,
                  const desktop_api::NativeOidcReply& reply) {
  settle_claimed(attempt, std::move(outcome), [&] {
    return client.install_oidc_cookie(reply, attempt->expected_generation(), attempt->linked());
  });
}

// Refuses in two ways. Up to the state check a bad link gives an empty result and leaves the
// attempt waiting, so a stray or forged link cannot end it. Once the state has matched, the
// attempt is marked used and a further fault settles it.
std::optional<Claim> Host::claim(std::string_view url) {
  if (url.size() > kMaxDeepLink || !url.starts_with(kDeepLinkPrefix)) return std::nullopt;
  const auto parsed = core::url::Url::parse(url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "ruzaravarero" || parsed->hostname() != "auth" ||
      parsed->pathname() != "/callback" || parsed->port() || parsed->has_credentials() ||
      parsed->fragment())
    return std::nullopt;

  const desktop_sign_in::WipedPairs query{core::url::form_decode(parsed->query().value_or(""))};
  const core::url::FormPairs& pairs = query.pairs;
  static constexpr std::array<std::string_view, 7> kAllowed = {
      "state", "code", "iss", "session_state", "error", "error_description", "error_uri"};
  // Unknown and repeated names are refused, so each find_pair() below has at most one candidate:
  // "state=a&state=b" fails here. The set holds views into `query`, which must stay alive beside
  // it.
  std::set<std::string_view> seen;
  for (const auto& [name, value] : pairs) {
    if (std::ranges::find(kAllowed, name) == kAllowed.end()) return std::nullopt;
    if (!seen.insert(name).second) return std::nullopt;
  }

  // The lock is held to the end of the function. `attempt` below refers to the slot itself, so
  // releasing the lock earlier would let cancel() empty it in the middle of the checks; the
  // returned Claim holds its own reference.
  auto pending = pending_.lock_unless_broken();
  if (!pending || !**pending) return std::nullopt;
  const std::shared_ptr<Original>& attempt = **pending;
  if (!attempt->current()) return std::nullopt;
  const std::string* state = find_pair(pairs, "state");
  if (state == nullptr || !desktop_sign_in::same_text(*state, attempt->state()))
    return std::nullopt;
  // One deep link per attempt: a replay of the same link finds it used.
  if (attempt->used_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;

  // The link is spent by now and no second one can be claimed, so the refusal settles the attempt
  // and `start` returns without waiting for the deadline.
  const auto refuse = [&] {
    attempt->settle(std::unexpected(std::string(kUnverified)));
    return std::nullopt;
  };
  // `iss` may be absent; if present it must equal the configured issuer exactly.
  if (const std::string* iss = find_pair(pairs, "iss");
      iss != nullptr && *iss != attempt->configuration().issuer)
    return refuse();
  // The presence of an error parameter is enough. Its text is not passed on, and a code in the
  // same link does not help.
  for (std::string_view error : {"error", "error_description", "error_uri"})
    if (find_pair(pairs, error) != nullptr) return refuse();
  const std::string* code = find_pair(pairs, "code");
  if (code == nullptr || code->empty() || code->size() > kMaxCode || !visible_ascii(*code))
    return refuse();
  return Claim{attempt, core::secret_string(*code)};
}

// ---- Action ------------------------------------------------------------------------------

core::Result<Action> Action::read(const Value& value) {
  static constexpr std::array<std::string_view, 4> kKinds = {"status", "start", "cancel", "unlink"};
  const Value* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) return core::fail(record::missing_field("kind"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty())
      return core::fail(record::invalid_length(0, "internally tagged enum Action"));
    tag = &value.front();
  } else {
    return core::fail(record::invalid_type(value, "internally tagged enum Action"));
  }
  const std::string kind = QS_TRY(record::as_string(*tag));
  const auto known = std::ranges::find(kKinds, kind);
  if (known == kKinds.end()) return core::fail(record::unknown_variant(kind, kKinds));

  Action action;
  if (kind != "start") {
    action.kind = kind == "status" ? Kind::status : kind == "cancel" ? Kind::cancel : Kind::unlink;
    // Other members of the object form are ignored; the array form holds the kind alone.
    if (value.is_array() && value.size() != 1) {
      // Indexed by the numeric value of Kind, so the order must follow the enum. The second entry
      // is empty because `start` does not reach this branch. For ["cancel", 1] the reported length
      // is 1, as the tag is not counted.
      static constexpr std::array<std::string_view, 4> kNames = {
          "struct variant Action::Status with 0 elements", "",
          "struct variant Action::Cancel with 0 elements",
          "struct variant Action::Unlink with 0 elements"};
      return core::fail(
          record::invalid_length(value.size() - 1, kNames[static_cast<std::size_t>(action.kind)]));
    }
    return action;
  }

  action.kind = Kind::start;
  const auto as_password = [](const Value& v) -> core::Result<core::SecretString> {
    if (!v.is_string()) return core::fail(record::invalid_type(v, "a string"));
    return core::secret_string(v.get_ref<const std::string&>());
  };
  if (value.is_object()) {
    // The tag aside, "password" is the one member a start may carry; the first offending
    // member decides the refusal.
    static constexpr std::array<std::string_view, 1> kMembers = {"password"};
    for (const auto& [key, member] : value.items()) {
      if (key == "kind") continue;
      if (key != "password") return core::fail(record::unknown_field(key, kMembers));
      // A null password means the same as none: the start is a login, not a link.
      if (member.is_null()) continue;
      action.password = QS_TRY(as_password(member));
    }
    return action;
  }
  // Array form: `skip` passes over the tag, so the password is the element at index 1.
  record::Reader r(value, "struct variant Action::Start", {"password"},
                   {.too_long = "struct variant Action::Start with 1 element", .skip = 1});
  action.password = r.optional("password", as_password);
  QS_TRY(r.finish());
  return action;
}

// ---- The command ------------------------------------------------------------------------

namespace {

core::Result<std::optional<Configuration>> configuration(desktop_api::DesktopApiClient& client,
                                                         const core::CancelFlag* cancel) {
  const std::string origin = QS_TRY(api_origin(client));
  const auto reply = QS_TRY(client.native_oidc_request(origin, "status", std::nullopt, cancel));
  const Value value = QS_TRY(reply.value());
  return Configuration::checked(value);
}

core::Result<Value> status(desktop_api::DesktopApiClient& client, const core::CancelFlag* cancel) {
  const auto checked = QS_TRY(configuration(client, cancel));
  if (!checked) return Value{{"enabled", false}, {"linked", false}};
  return checked->to_public();
}

core::Result<Value> unlink(desktop_api::DesktopApiClient& client, Host& host,
                           const core::CancelFlag* cancel) {
  // Taken before the request. If the account changes while the service answers, the reply belongs
  // to the earlier account and is refused before its content is read.
  const std::uint64_t generation = client.account_generation();
  const std::string origin = QS_TRY(api_origin(client));
  const auto reply =
      QS_TRY(client.native_oidc_request(origin, "unlink", core::SecretString("{}"), cancel));
  if (client.account_generation() != generation) return core::fail(std::string(kUnverified));
  const Value value = QS_TRY(reply.value());
  if (!core::json::equal(value, Value{{"linked", false}})) {
    return core::fail(std::string(kUnverified));
  }
  // Reached after the service has confirmed the unlink; a sign-in still pending is then stopped,
  // while a failed unlink leaves it running.
  host.cancel();
  return Value{{"linked", false}};
}

// The steps of an attempt after it began; a sentence here becomes the attempt's outcome.
Outcome run_attempt(desktop_api::DesktopApiClient& client, Original& attempt,
                    const std::optional<core::SecretString>& password,
                    const platform::Opener& opener) {
  core::SecretString body = QS_TRY(attempt.start_body(password));
  const std::string origin = QS_TRY(api_origin(client));
  // `body` is moved into the request, so this callable is good for a single call.
  const auto reply = QS_TRY(attempt.guarded([&](const core::CancelFlag& cancel) {
    return client.native_oidc_request(origin, "start", std::move(body), &cancel);
  }));
  const Value value = QS_TRY(reply.value());
  const std::string url = QS_TRY(attempt.authorization(value));
  QS_TRY(open_browser(opener, attempt, url));
  return attempt.wait();
}

core::Result<Value> start(desktop_api::DesktopApiClient& client, Host& host,
                          std::optional<core::SecretString> password,
                          const platform::Opener& opener) {
  // Starting an organization sign-in stops a Google sign-in, whatever happens next.
  if (auto google = client.google_host()) google->cancel();
  // A password that is given must have 1 to kMaxPassword bytes. An empty one is refused rather
  // than treated as absent, which would turn a link into a login.
  if (password && (password->empty() || password->size() > kMaxPassword)) {
    return core::fail(std::string(kUnverified));
  }
  const desktop_sign_in::SingleStart single(host.starting());
  if (!single.held()) return core::fail(std::string(kBusy));

  const auto generation = client.generation_handle();
  // The generation and the epoch are captured before the configuration is fetched. If the epoch is
  // 4 here and a cancel makes it 5 during the request, begin() compares 5 with 4 and answers
  // kCancelled instead of opening a browser.
  const std::uint64_t expected_generation = generation->load();
  const std::uint64_t expected_epoch = host.epoch();
  auto checked = QS_TRY(host.before_original(
      expected_epoch, *generation, expected_generation, kConfigurationLimit,
      [&](const core::CancelFlag& cancel) { return configuration(client, &cancel); }));
  if (!checked) return core::fail(std::string(kNotConfigured));
  if (generation->load() != expected_generation) return core::fail(std::string(kCancelled));

  auto attempt = QS_TRY(host.begin(std::move(*checked), generation, expected_generation,
                                   password.has_value(), expected_epoch));
  Outcome outcome = run_attempt(client, *attempt, password, opener);
  // Settled before the release, so an exchange still running for this attempt sees it ended. If
  // wait() returned an outcome that was already stored, this changes nothing.
  if (!outcome) attempt->settle(outcome);
  host.release(attempt);
  attempt.reset();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return Value{{"completed", true}, {"linked", outcome->linked}};
}

}  // namespace

// The opener gets current() as its check while it works, so a cancel can abandon the launch and
// its reason is passed on. The switch has no default: a value outside the enum, like an exception,
// falls through to kUnverified.
core::Status open_browser(const platform::Opener& opener, Original& attempt, std::string_view url) {
  return attempt.guarded([&](const core::CancelFlag&) -> core::Status {
    QS_TRY(attempt.current());
    try {
      const platform::OpenResult opened = opener.open(url, [&] { return attempt.current(); });
      switch (opened.outcome) {
        case platform::OpenOutcome::opened:
          return {};
        case platform::OpenOutcome::abandoned:
          return core::fail(opened.abandon_reason);
        case platform::OpenOutcome::poll_error:
          return core::fail(std::string(kUnverified));
        case platform::OpenOutcome::not_started:
        case platform::OpenOutcome::failed:
        case platform::OpenOutcome::timed_out:
          return core::fail(std::string(kNoBrowser));
      }
    } catch (...) {
    }
    // The browser worker itself failed.
    return core::fail(std::string(kUnverified));
  });
}

core::Result<Value> desktop_organization_sign_in(desktop_api::DesktopApiClient& client,
                                                 Action action, const platform::Opener& opener,
                                                 const core::CancelFlag* cancel) {
  const std::shared_ptr<Host> host = Host::of(client);
  QS_CHECK(host != nullptr, "the client holds no organization sign-in host");
  switch (action.kind) {
    case Action::Kind::status:
      return status(client, cancel);
    case Action::Kind::cancel:
      host->cancel();
      return Value{{"cancelled", true}};
    case Action::Kind::unlink:
      return unlink(client, *host, cancel);
    case Action::Kind::start:
      return start(client, *host, std::move(action.password), opener);
  }
  return core::fail(std::string(kUnverified));
}

// Runs apart from the waiting `start` and reports through the attempt alone, so every exit settles
// it or hands it to finish().
void code_exchange(std::shared_ptr<desktop_api::DesktopApiClient> client,
                   std::shared_ptr<Original> attempt, core::SecretString code) {
  const std::shared_ptr<Host> host = Host::of(*client);
  if (host == nullptr) return attempt->settle(std::unexpected(std::string(kUnverified)));
  auto body = attempt->complete_body(view(code));
  // The request body now holds the code, so this copy is wiped before the network wait rather than
  // after it.
  core::secure_zero(code.data(), code.size());
  code.clear();
  if (!body) return host->finish(attempt, std::unexpected(std::move(body).error()));
  const auto origin = api_origin(*client);
  if (!origin) return host->finish(attempt, std::unexpected(origin.error()));
  auto reply = attempt->guarded([&](const core::CancelFlag& cancel) {
    return client->native_oidc_request(*origin, "complete", std::move(*body), &cancel);
  });
  if (!reply) return host->finish(attempt, std::unexpected(std::move(reply).error()));

  // Starts as a failure and becomes a success for a two-member reply alone, with `completed` true
  // and `linked` equal to what the attempt asked for. A login (linked false) answered with linked
  // true stays kUnverified, and no cookie is installed.
  Outcome outcome = std::unexpected(std::string(kUnverified));
  if (const auto value = reply->value(); !value) {
    outcome = std::unexpected(value.error());
  } else if (value->is_object() && value->size() == 2 &&
             core::json::member(*value, "completed") == Value(true) &&
             core::json::member(*value, "linked").is_boolean() &&
             core::json::member(*value, "linked").get<bool>() == attempt->linked()) {
    outcome = Completion{.linked = attempt->linked()};
  }
  host->finish(attempt, std::move(outcome), *client, *reply);
}

void receive(const std::shared_ptr<desktop_api::DesktopApiClient>& client, std::string_view url,
             const std::function<void(std::function<void()>)>& spawn) {
  if (client == nullptr) return;
  const std::shared_ptr<Host> host = Host::of(*client);
  if (host == nullptr) return;
  std::optional<Claim> claim = host->claim(url);
  if (!claim) return;
  // std::function needs a copyable callable. The shared pointer lets copies of the task refer to
  // one code; running the task moves the code out, so it must run once.
  auto shared_code = std::make_shared<core::SecretString>(std::move(claim->code));
  spawn([client, attempt = std::move(claim->attempt), shared_code] {
    code_exchange(client, attempt, std::move(*shared_code));
  });
}

void receive(const platform::ApplicationHandle& app, std::string_view url) {
  if (!app.valid()) return;
  auto* client = app.shared_state().try_get<desktop_api::DesktopApiClient>();
  if (client == nullptr) return;
  // The exchange waits on the network: it runs on the network pool, never on the main thread
  // (the attempt's own settlement and deadline stop it).
  receive(app.shared_state().shared<desktop_api::DesktopApiClient>(), url,
          [&app](std::function<void()> work) {
            // `app` is captured by reference because receive() calls this lambda before it
            // returns. The work that outlives the call owns what it needs and does not refer to
            // `app`.
            app.spawn_network([work = std::move(work)](const core::CancelFlag&) { work(); });
          });
}

}  // namespace desktop_oidc
