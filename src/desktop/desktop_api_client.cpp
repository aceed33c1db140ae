// DesktopApiClient's state and its cookie contract.
#include <algorithm>

#include "core/ascii.h"
#include "desktop/desktop_api.h"
#include "desktop/sentences.h"

namespace desktop_api {

namespace s = sentences;

namespace {

using core::ascii::iequals;

// Applied to Set-Cookie values before they are parsed, so one with a control or non-ASCII byte is
// passed over as if it had not been sent.
bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// Borrows the secret's bytes without copying them, so the view must not outlive the SecretString
// or a change to it.
std::string_view view(const core::SecretString& text) { return {text.data(), text.size()}; }

}  // namespace

core::Result<std::shared_ptr<DesktopApiClient>> DesktopApiClient::create(Options options) {
  // The HTTP client is built first, while options is still intact; the next statement moves
  // options away. If it fails, no DesktopApiClient is created.
  auto http = QS_TRY(desktop_http::Client::create(options.http));
  return std::shared_ptr<DesktopApiClient>(
      new DesktopApiClient(std::move(options), std::move(http)));
}

core::Result<std::shared_ptr<DesktopApiClient>> DesktopApiClient::create() {
  return create(Options{});
}

// A null store or clock in the options selects the process-wide default. Supplied ones are held as
// plain pointers and must outlive the client. Both initialisers read options_, so it has to be
// declared before them in the class.
DesktopApiClient::DesktopApiClient(Options options, std::shared_ptr<desktop_http::Client> http)
    : options_(std::move(options)),
      credentials_(options_.credentials ? options_.credentials
                                        : &platform::default_credential_store()),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      http_(std::move(http)) {}

void DesktopApiClient::set_owners(AccountOwners owners) {
  std::lock_guard lock(owners_mu_);
  owners_ = std::move(owners);
}

// Returns a copy, so callers can call into the owners after owners_mu_ is released.
AccountOwners DesktopApiClient::owners() const {
  std::lock_guard lock(owners_mu_);
  return owners_;
}

desktop_session::Environment DesktopApiClient::session_environment() const {
  return desktop_session::Environment{*credentials_, options_.config, *clock_};
}

// Switches the account in memory. The slot is the content of the locked cookie, so the caller must
// hold that lock throughout. The generation moves on first, which makes work begun under the old
// number stale before the owners are reset and the new cookie goes in.
void DesktopApiClient::reset_account(std::optional<core::SecretString>& slot,
                                     std::optional<core::SecretString> cookie) {
  generation_->fetch_add(1);
  const AccountOwners o = owners();
  for (const auto& owner : {o.reviews, o.local_ai, o.personal, o.local_authorities})
    if (owner) owner->reset_for_account_change();
  slot = std::move(cookie);
}

void DesktopApiClient::cancel_sign_in_hosts() {
  const AccountOwners o = owners();
  if (o.oidc) o.oidc->cancel();
  if (o.google) o.google->cancel();
}

core::Result<std::optional<core::SecretString>> DesktopApiClient::session_cookie() const {
  auto cookie = QS_TRY(cookie_.lock(s::kSessionStoreUnavailable));
  return *cookie;
}

// Both values are read under one cookie lock, so the number belongs to that cookie and can be
// passed back later as the expected generation.
core::Result<std::pair<std::optional<core::SecretString>, std::uint64_t>>
DesktopApiClient::cookie_and_generation() const {
  auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
  return std::pair(*cookie, generation_->load());
}

// Replaces or clears the cookie if the generation is still the expected one; without an expected
// value it goes ahead regardless. With the generation at 5, expecting 4 changes nothing and gives
// an empty optional, while expecting 5 with a new cookie gives 6. A new cookie is kept in memory
// only; writing it to the store is left to the save methods below.
core::Result<std::optional<std::uint64_t>> DesktopApiClient::set_session_cookie_guarded(
    std::optional<core::SecretString> cookie, std::optional<std::uint64_t> expected) {
  std::optional<core::Status> deletion;
  std::uint64_t after = 0;
  {
    // The restore lock is taken before the cookie lock, the same order as in restore_session_once;
    // reversing it in one place could deadlock the two.
    auto settled = QS_TRY(restore_settled_.lock(s::kSavedSignInUnavailable));
    auto current_cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
    const std::uint64_t current = generation_->load();
    if (expected && *expected != current) return std::optional<std::uint64_t>();
    *settled = true;
    if (!cookie) {
      // Clearing always counts as a change, so a failed deletion is retried by signing out again.
      deletion = desktop_session::save(session_environment(), std::nullopt);
    } else if (*current_cookie && view(**current_cookie) == view(*cookie)) {
      // The same cookie again is no account change: the generation stays, the owners keep their
      // state and running sign-ins are not cancelled.
      return std::optional<std::uint64_t>(current);
    }
    reset_account(*current_cookie, std::move(cookie));
    after = generation_->load();
  }
  // Cancelling wakes and settles the hosts' attempts: never with a client lock held.
  cancel_sign_in_hosts();
  // A failed deletion is reported only now, after the account has already been cleared in memory.
  if (deletion && !*deletion) return std::unexpected(std::move(*deletion).error());
  return std::optional<std::uint64_t>(after);
}

// Acts on the first Set-Cookie that concerns the session and ignores later ones. An empty optional
// means either that none did or that the generation had moved on.
core::Result<std::optional<std::uint64_t>> DesktopApiClient::capture_session_cookie_guarded(
    const HeaderList& headers, std::uint64_t expected) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "set-cookie") || !visible_ascii(value)) continue;
    SessionCookie found = session_cookie_from_set_cookie(value);
    switch (found.kind) {
      case SessionCookie::Kind::not_session:
        // Continues the header loop, not the switch, so cookies of other names are skipped.
        continue;
      case SessionCookie::Kind::cleared:
        return set_session_cookie_guarded(std::nullopt, expected);
      case SessionCookie::Kind::pair:
        return set_session_cookie_guarded(std::move(found.pair), expected);
    }
  }
  return std::optional<std::uint64_t>();
}

core::Status DesktopApiClient::install_oidc_cookie(const NativeOidcReply& reply,
                                                   std::uint64_t generation, bool linked) {
  auto cookie = QS_TRY(cookie_.lock(s::kSessionStoreUnavailable));
  // A linked reply must come without a cookie and an unlinked one with it, so equality of the two
  // flags is the refused case. A changed generation means another account took over during the
  // sign-in.
  if (generation_->load() != generation || (reply.cookie.has_value() == linked))
    return core::fail(std::string(s::kOidcAccountChanged));
  if (!reply.cookie) return {};
  // A saved sign-in of the earlier account must not come back at the next start. It goes first:
  // when it cannot be deleted nothing changes, rather than a new account in memory with the
  // earlier one still saved behind it and the sign-in reported as failed.
  QS_TRY(desktop_session::save(session_environment(), std::nullopt));
  // Raising the generation also makes a restore still waiting on the credential store drop what it
  // loads.
  reset_account(*cookie, *reply.cookie);
  return {};
}

// Works in two locked steps with the slow load between them. The first claims the restore and
// notes the generation, and the second applies the result only if nothing changed since.
core::Status DesktopApiClient::restore_session_once() {
  std::uint64_t noted = 0;
  {
    auto settled = QS_TRY(restore_settled_.lock(s::kSavedSignInUnavailable));
    if (*settled) return {};
    auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
    *settled = true;
    if (*cookie) return {};
    noted = generation_->load();
  }
  // The credential store may take long (an unlock prompt); other requests meanwhile see the
  // restore settled and go on without a cookie.
  auto loaded = desktop_session::load(session_environment());
  auto settled = QS_TRY(restore_settled_.lock(s::kSavedSignInUnavailable));
  auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
  // This comes before the look at the load error, so a failed load no longer matters once another
  // account is in place.
  if (generation_->load() != noted || *cookie) return {};  // an account arrived meanwhile
  if (!loaded) {
    *settled = false;  // the next account query tries again
    return std::unexpected(std::move(loaded).error());
  }
  // Fills the empty slot without reset_account, so the generation stays as it was and the owners
  // are not reset. Nothing saved leaves the client signed out.
  if (*loaded) *cookie = std::move(**loaded);
  return {};
}

// Makes the store match memory: without a cookie the saved session is deleted, otherwise it is
// overwritten.
core::Status DesktopApiClient::persist_identity_session() {
  auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
  if (!*cookie) return desktop_session::save(session_environment(), std::nullopt);
  return desktop_session::save(session_environment(), view(**cookie));
}

core::Status DesktopApiClient::save_login_session(std::uint64_t expected) {
  // The store runs with the cookie lock held, so no other call reads or changes the cookie until
  // it has finished.
  auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
  // Tested under the cookie lock, so the cookie written below is the one this sign-in produced and
  // not a later account's.
  if (generation_->load() != expected) return core::fail(std::string(s::kChangedDuringSignIn));
  if (!*cookie) return desktop_session::save(session_environment(), std::nullopt);
  return desktop_session::save(session_environment(), view(**cookie));
}

// The returned generation is what commit_source_download expects back once the download is done.
core::Result<std::pair<std::uint64_t, core::SecretString>>
DesktopApiClient::source_download_session() const {
  auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
  if (!*cookie) return core::fail(std::string(s::kSignInBeforeDownload));
  return std::pair<std::uint64_t, core::SecretString>(generation_->load(), **cookie);
}

// Runs the work with the cookie lock held, so the account cannot be switched between the check and
// the end of the commit. Calls on other threads that need the cookie wait until it returns. An
// empty function counts as success.
core::Status DesktopApiClient::commit_source_download(
    std::uint64_t generation, const std::function<core::Status()>& work) const {
  auto cookie = QS_TRY(cookie_.lock(s::kSessionUnavailable));
  if (!*cookie || generation_->load() != generation)
    return core::fail("Your account changed. Download the source again.");
  if (!work) return {};
  return work();
}

}  // namespace desktop_api
