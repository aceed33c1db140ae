/*
 * Keeps one in-memory entry per scope and provider, and mirrors those with a stored record into
 * the credential store. Saving, restoring and removing follow one path: check the configuration,
 * take the item's lock, open its vault, recheck that the work is still current, touch the store,
 * and change the entry map last. The map, its mutex and the generation counter are shared by all
 * of them. Each entry carries a flag that its snapshots share, so replacing or dropping the entry
 * also ends snapshots already handed out. Key bytes are read from the store when a snapshot needs
 * them and are not kept in the map.
 */
#include "personal_ai/connections.h"

#include <algorithm>
#include <charconv>

#include "core/hex.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/url.h"
#include "core/utf8.h"

namespace personal_ai::connections {
namespace {

namespace credentials = terminal_provider::credentials;

// Malformed UTF-8 counts as a control character, so a caller that refuses on true also refuses
// text that cannot be decoded.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::utf8::next_code_point(text, i);
    if (!cp || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

// Sets every number in `value` to 0, so key bytes read through a JSON tree do not outlive it.
void scrub(core::json::Value& value) {
  if (value.is_number()) {
    value = 0U;
  } else if (value.is_structured()) {
    // Arrays and objects are walked recursively, so the key bytes are reached wherever they sit in
    // the tree.
    for (auto& item : value) scrub(item);
  }
}

Result<core::SecretBytes> read_secret(const core::json::Value& value) {
  if (!value.is_array())
    return std::unexpected(Error{Kind::keychain, core::record::invalid_type(value, "a sequence")});
  core::SecretBytes out;
  // Reserving up front keeps the vector from growing, which would leave copies of key bytes in
  // abandoned buffers.
  out.reserve(value.size());
  for (const auto& item : value) {
    auto byte = core::record::as_u8(item);
    // An item that is not a number from 0 to 255 ends the read; the bytes gathered so far are
    // dropped with the vector.
    if (!byte) return std::unexpected(Error{Kind::keychain, byte.error()});
    out.push_back(*byte);
  }
  return out;
}

}  // namespace

// ---- Scope ----------------------------------------------------------------------------------

Result<Scope> Scope::make(std::string_view identifier, std::string_view origin_url,
                          std::string_view owner_id) {
  auto url = core::url::Url::parse(origin_url);
  if (!url) return fail(Kind::invalid);
  if (identifier.empty() || identifier.size() > kMaxScopeText || owner_id.empty() ||
      owner_id.size() > kMaxScopeText || has_control(owner_id))
    return fail(Kind::invalid);
  if (url->scheme() != "https" && url->scheme() != "http") return fail(Kind::invalid);
  const std::string path = url->pathname();
  if (url->has_credentials() || !url->has_host() || (path != "" && path != "/") || url->query() ||
      url->fragment())
    return fail(Kind::invalid);
  return Scope{std::string(identifier) + std::string(kServiceSuffix), url->origin().serialize(),
               std::string(owner_id)};
}

// The hash is the item's name in the credential store, so changing the order, the leading 1 or the
// JSON form would leave saved items unreachable. JSON quoting keeps neighbouring fields apart, and
// because the model is left out, a connection keeps its item when only the model changes.
std::string Scope::account(const CheckedConfiguration& configuration) const {
  core::json::Value array = core::json::Value::array();
  array.push_back(1U);
  array.push_back(origin);
  array.push_back(owner_id);
  array.push_back(std::string(config::name(configuration.configuration.provider)));
  array.push_back(configuration.endpoint);
  return core::sha256_hex(core::json::write(array));
}

// ---- Keys and records -----------------------------------------------------------------------

Result<SecretInput> SecretInput::make(core::SecretBytes key) {
  if (!credentials::valid_key(key)) return fail(Kind::invalid);  // key zeroed as it drops
  return SecretInput(std::move(key));
}

// The secret is written digit by digit into a SecretBytes buffer, so the key never passes through
// a JSON tree or an ordinary string. Key bytes 104 and 105 end the record with
// "secret":[104,105]}.
core::SecretBytes encode(const Stored& stored) {
  const std::string head =
      "{\"configuration\":" + core::json::write(stored.configuration.to_json()) + ",\"secret\":[";
  core::SecretBytes out(head.begin(), head.end());
  // Each byte needs at most three digits and a comma, and the closing "]}" two more. For bytes 104
  // and 105 that reserves 10 places and uses 9, so the buffer does not move once key digits are in
  // it.
  out.reserve(head.size() + stored.secret.size() * 4 + 2);
  char digits[4];
  for (std::size_t i = 0; i < stored.secret.size(); ++i) {
    if (i) out.push_back(',');
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, stored.secret[i]);
    out.insert(out.end(), digits, end);
  }
  // The scratch array still holds the digits of the last key byte.
  core::secure_zero(digits, sizeof digits);
  out.push_back(']');
  out.push_back('}');
  return out;
}

// The record has to match the expected provider and endpoint, but its model may differ. The
// configuration is returned as it was stored, not normalised, so a caller that needs the checked
// form must check it again, as restore does.
Result<Stored> decode(std::span<const std::uint8_t> bytes, const CheckedConfiguration& expected) {
  if (bytes.size() > kMaxRecordBytes) return fail(Kind::keychain);
  auto parsed = core::json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return fail(Kind::keychain);
  core::json::Value value = std::move(*parsed);
  Stored stored;
  bool readable;
  {
    core::record::Reader r(value, "struct Stored", {"configuration", "secret"});
    stored.configuration = r.required("configuration", Configuration::read);
    // The key goes into stored.secret from inside the callback; the returned bool only tells
    // whether it was read.
    auto secret = r.required("secret", [&](const core::json::Value& v) -> core::Result<bool> {
      auto read = read_secret(v);
      if (!read) return core::fail(read.error().sentence);
      stored.secret = std::move(*read);
      return true;
    });
    readable = secret && r.finish().has_value();
  }
  // This comes before the test of readable, so the parsed tree loses its key bytes when the record
  // is refused as well.
  scrub(value);
  if (!readable) return fail(Kind::keychain);
  auto checked = Configuration::checked(stored.configuration);
  if (!checked) return std::unexpected(std::move(checked).error());
  if (checked->configuration.provider != expected.configuration.provider ||
      checked->endpoint != expected.endpoint)
    return fail(Kind::keychain);
  // An empty secret is a legitimate record: saving an API provider without a key writes one.
  if (!stored.secret.empty() && !credentials::valid_key(stored.secret)) return fail(Kind::keychain);
  return stored;
}

// ---- Status ---------------------------------------------------------------------------------

core::json::Value ConnectionStatus::to_json() const {
  core::json::Value out = core::json::Value::object();
  out["state"] = state;
  out["configuration"] = configuration.to_json();
  out["credential_saved"] = credential_saved;
  out["embedded_available"] = embedded_available;
  out["message"] = message ? core::json::Value(*message) : nullptr;
  return out;
}

// ---- Store ----------------------------------------------------------------------------------

Connections::Connections(Options options)
    : store_(options.store ? *options.store : platform::default_credential_store()),
      search_(std::move(options.search)),
      lock_clock_(std::move(options.lock_clock)) {}

Result<credentials::OsVault> Connections::vault(const Scope& scope, const CheckedConfiguration& c) {
  auto vault = credentials::OsVault::open(store_, scope.service, scope.account(c));
  if (!vault) return fail(Kind::keychain);  // the vault's own sentence is not passed on
  return std::move(*vault);
}

// The generation is read on both sides of fresh(), because it can advance while that callback
// runs. No mutex is held here, so a true answer can be outdated at once; install compares the
// generation again under the lock.
bool Connections::still_valid(std::uint64_t generation, const Fresh& fresh) const {
  return generation_.load() == generation && fresh() && generation_.load() == generation;
}

// Hands back a copy, so the caller works without the mutex. The copy shares the live flag with the
// map, and so still notices a later replacement.
Result<Entry> Connections::entry(const Scope& scope, Provider provider) {
  auto entries = entries_.lock(kChanged);
  if (!entries) return fail(Kind::changed);
  auto found = (*entries)->find(key_of(scope, provider));
  if (found == (*entries)->end()) return fail(Kind::not_saved);
  return found->second;
}

Status Connections::install(const Scope& scope, CheckedConfiguration configuration,
                            bool credential_saved, bool in_vault, std::uint64_t generation) {
  auto entries = entries_.lock(kChanged);
  // The generation is compared while the mutex is held, and invalidate_mutations and clear advance
  // it under the same mutex. An advance therefore comes either before this test, and the install
  // is refused, or after the entry is in place.
  if (!entries || generation_.load() != generation) return fail(Kind::changed);
  const Key key = key_of(scope, configuration.configuration.provider);
  Entry fresh{std::move(configuration), std::make_shared<std::atomic<bool>>(true), credential_saved,
              in_vault};
  auto [it, inserted] = (*entries)->try_emplace(key, fresh);
  if (!inserted) {
    // The old flag is turned off before the assignment lets go of it, so snapshots of the replaced
    // entry become invalid. The new entry has a flag of its own.
    it->second.live->store(false);
    it->second = std::move(fresh);
  }
  return {};
}

Result<ConnectionStatus> Connections::status(const Scope& scope, Provider provider) {
  const Entry e = QS_TRY(entry(scope, provider));
  ConnectionStatus out;
  out.configuration = e.configuration.configuration;
  out.credential_saved = e.credential_saved;
  if (provider == Provider::codex || provider == Provider::grok) {
    // Without a fixed search the environment is consulted on each call, so a change to it shows up
    // in the next status.
    const ClientSearch search = search_ ? *search_ : ClientSearch::from_environment();
    out.embedded_available = provider == Provider::codex ? cli::executable(search).has_value()
                                                         : grok::executable(search).has_value();
    out.message = std::string(provider == Provider::codex ? kCodexNotice : kGrokNotice);
  }
  // The order matters: a missing model is reported first, even for a client or a saved key. After
  // that, a local server counts as configured without a key, while an API provider needs one.
  if (out.configuration.model.empty())
    out.state = "model_required";
  else if (config::is_client(provider))
    out.state = "client_verification_required";
  else if (config::is_local(provider) || e.credential_saved)
    out.state = "configured";
  else
    out.state = "not_configured";
  return out;
}

// The entry is read twice, with the vault opened in between and no mutex held. The second reading
// is the one used, and its flag is tested again at the end, so a replacement during the store
// access gives a changed failure instead of a mixed snapshot.
Result<std::shared_ptr<const Snapshot>> Connections::snapshot(const Scope& scope, Provider provider,
                                                              const Fresh& fresh) {
  const Entry first = QS_TRY(entry(scope, provider));
  std::optional<core::SecretBytes> key;
  Entry second;
  if (first.credential_saved) {
    auto v = QS_TRY(vault(scope, first.configuration));
    second = QS_TRY(entry(scope, provider));
    if (!fresh()) return fail(Kind::changed);
    if (config::is_client(provider))
      return std::make_shared<const Snapshot>(second.configuration, std::nullopt, second.live);
    if (second.credential_saved) {
      auto bytes = v.get();
      if (!bytes) return fail(Kind::keychain);
      if (!*bytes) return fail(Kind::not_saved);
      // Decoding against the second reading catches a changed endpoint: the vault was opened for
      // the first one, so its record names the old endpoint and is refused.
      auto stored = QS_TRY(decode(**bytes, second.configuration));
      key = std::move(stored.secret);
    }
  } else {
    second = QS_TRY(entry(scope, provider));
    if (!fresh()) return fail(Kind::changed);
    if (config::is_client(provider))
      return std::make_shared<const Snapshot>(second.configuration, std::nullopt, second.live);
    // A key was saved between the two readings, but no vault was opened for it, so the call fails
    // instead of going on without the key.
    if (second.credential_saved) return fail(Kind::keychain);
  }
  if (!fresh() || !second.live->load()) return fail(Kind::changed);
  const bool has_key = key && !key->empty();
  if (config::is_local(provider) || has_key) {
    // An empty stored key becomes no key at all, so users of the snapshot need to test only one
    // case.
    if (!has_key) key.reset();
    return std::make_shared<const Snapshot>(second.configuration, std::move(key), second.live);
  }
  return fail(Kind::not_saved);
}

bool Connections::vault_backed(const Scope& scope, const CheckedConfiguration& c) {
  auto current = entry(scope, c.configuration.provider);
  // The endpoint has to match too, because another endpoint means another account and thus another
  // stored item.
  return current && current->in_vault && current->configuration.endpoint == c.endpoint;
}

Result<ConnectionStatus> Connections::save_in_memory(std::uint64_t generation, const Scope& scope,
                                                     CheckedConfiguration c, const Fresh& fresh) {
  if (!still_valid(generation, fresh)) return fail(Kind::changed);
  // A keyed save of the same endpoint got in meanwhile: forgetting its key here would leave the
  // item behind a memory-only entry.
  if (vault_backed(scope, c)) return fail(Kind::keychain);
  // Taken before c is moved into install, since status needs it afterwards.
  const Provider provider = c.configuration.provider;
  QS_TRY(install(scope, std::move(c), false, false, generation));
  return status(scope, provider);
}

Result<ConnectionStatus> Connections::save(std::uint64_t generation, const Scope& scope,
                                           Configuration configuration, SecretChange change,
                                           const std::filesystem::path& lock_folder,
                                           const Fresh& fresh) {
  CheckedConfiguration c = QS_TRY(Configuration::checked(std::move(configuration)));
  const Provider provider = c.configuration.provider;
  if (config::is_client(provider)) {
    // Clients use their own login, so a new key is refused, while keep and forget have the same
    // effect.
    if (change.is_replace()) return fail(Kind::invalid);
    if (!fresh()) return fail(Kind::changed);
    QS_TRY(install(scope, std::move(c), false, false, generation));
    return status(scope, provider);
  }
  // A local server without a new key stays in memory unless a stored item already backs this
  // endpoint. That item has to be updated or deleted, which is the vault path's work.
  if (config::is_local(provider) && !change.is_replace() && !vault_backed(scope, c))
    return save_in_memory(generation, scope, std::move(c), fresh);
  return save_in_vault(generation, scope, std::move(c), std::move(change), lock_folder, fresh);
}

Result<ConnectionStatus> Connections::save_in_vault(std::uint64_t generation, const Scope& scope,
                                                    CheckedConfiguration c, SecretChange change,
                                                    const std::filesystem::path& lock_folder,
                                                    const Fresh& fresh) {
  const Provider provider = c.configuration.provider;
  // The lock comes before the first read and lasts until the function returns, so reading the old
  // record, writing and a possible rollback form one unit towards other instances.
  auto lock = credentials::lock_vault(lock_folder, scope.account(c), lock_clock_);
  if (!lock) return fail(Kind::keychain);
  auto v = QS_TRY(vault(scope, c));
  if (!still_valid(generation, fresh)) return fail(Kind::changed);
  // Asked again because the entry may have lost its stored item during the wait for the lock;
  // there is then nothing to update, and memory is enough.
  if (config::is_local(provider) && !change.is_replace() && !vault_backed(scope, c)) {
    QS_TRY(install(scope, std::move(c), false, false, generation));
    return status(scope, provider);
  }
  auto previous_read = v.get();
  if (!previous_read) return fail(Kind::keychain);
  // The raw bytes are kept, not a decoded form, so a rollback can restore even a record that
  // decode would refuse.
  std::optional<core::SecretBytes> previous = std::move(*previous_read);
  if (!still_valid(generation, fresh)) return fail(Kind::changed);

  // After a write or delete: put the previous record back (or delete the new one), then answer
  // with the failure that caused it, unless the rollback failed too.
  auto rollback = [&](Error cause) -> Result<ConnectionStatus> {
    const bool restored = previous ? v.set(*previous).has_value() : v.remove().has_value();
    if (!restored) return fail(Kind::keychain);
    return std::unexpected(std::move(cause));
  };

  // Forgetting the key of a local server deletes the whole item, since the connection works
  // without one. An API provider goes on below and gets a record with an empty secret.
  if (config::is_local(provider) && change.is_forget()) {
    if (!v.remove()) return rollback({Kind::keychain, std::string(kKeychain)});
    auto after = v.get();
    // Deletion counts only once a fresh read succeeds and finds nothing.
    if (!after || *after) return rollback({Kind::keychain, std::string(kKeychain)});
    if (!still_valid(generation, fresh)) return rollback({Kind::changed, std::string(kChanged)});
    if (auto installed = install(scope, std::move(c), false, false, generation); !installed)
      return rollback(std::move(installed).error());
    return status(scope, provider);
  }

  // Three outcomes: a new key is copied in, keep takes the key from the previous record, and
  // forget, or keep with no record, leaves it empty. A record that cannot be decoded ends the call
  // here, before anything was written, so no rollback is needed.
  core::SecretBytes key;
  if (auto* input = std::get_if<SecretInput>(&change.change)) {
    key.assign(input->bytes().begin(), input->bytes().end());
  } else if (!change.is_forget() && previous) {
    key = QS_TRY(decode(*previous, c)).secret;
  }
  const core::SecretBytes record = encode(Stored{c.configuration, key});
  const bool credential_saved = !key.empty();
  // A failed write is rolled back as well, because failure alone does not show that the item is
  // unchanged.
  if (!v.set(record)) return rollback({Kind::keychain, std::string(kKeychain)});
  auto read_back = v.get();
  if (!read_back || !*read_back || !std::ranges::equal(**read_back, record))
    return rollback({Kind::keychain, std::string(kKeychain)});
  if (!still_valid(generation, fresh)) return rollback({Kind::changed, std::string(kChanged)});
  // The entry changes only after the store has confirmed the record. If the generation advanced in
  // the meantime, install refuses and the store goes back to its previous record.
  if (auto installed = install(scope, std::move(c), credential_saved, true, generation); !installed)
    return rollback(std::move(installed).error());
  return status(scope, provider);
}

// Rebuilds an entry from its stored item. The store is only read, so a failure at any step needs
// no rollback.
Result<ConnectionStatus> Connections::restore(std::uint64_t generation, const Scope& scope,
                                              Configuration configuration,
                                              const std::filesystem::path& lock_folder,
                                              const Fresh& fresh) {
  CheckedConfiguration c = QS_TRY(Configuration::checked(std::move(configuration)));
  const Provider provider = c.configuration.provider;
  if (provider == Provider::codex) return fail(Kind::client, kCodexUnsupported);
  if (provider == Provider::grok) return fail(Kind::invalid);
  if (!fresh()) return fail(Kind::changed);
  auto lock = credentials::lock_vault(lock_folder, scope.account(c), lock_clock_);
  if (!lock) return fail(Kind::keychain);
  auto v = QS_TRY(vault(scope, c));
  if (!still_valid(generation, fresh)) return fail(Kind::changed);
  auto bytes = v.get();
  if (!bytes) return fail(Kind::keychain);
  if (!*bytes) return fail(Kind::not_saved);
  Stored stored = QS_TRY(decode(**bytes, c));
  // The stored model comes back, not the one asked for.
  CheckedConfiguration restored = QS_TRY(Configuration::checked(std::move(stored.configuration)));
  if (!still_valid(generation, fresh)) return fail(Kind::changed);
  // An item with an empty secret still counts as stored, with no credential saved; a later save
  // for that endpoint then takes the vault path.
  QS_TRY(install(scope, std::move(restored), !stored.secret.empty(), true, generation));
  return status(scope, provider);
}

Status Connections::remove(std::uint64_t generation, const Scope& scope, Provider provider,
                           const std::filesystem::path& lock_folder, const Fresh& fresh) {
  const Entry e = QS_TRY(entry(scope, provider));
  if (!fresh() || generation_.load() != generation) return fail(Kind::changed);
  // Declared outside the if so that the lock is held until the entry has been erased as well.
  std::optional<platform::FileLock> lock;
  if (e.in_vault) {
    auto locked = credentials::lock_vault(lock_folder, scope.account(e.configuration), lock_clock_);
    if (!locked) return fail(Kind::keychain);
    lock.emplace(std::move(*locked));
  }
  if (!fresh() || generation_.load() != generation) return fail(Kind::changed);
  if (e.in_vault) {
    auto v = QS_TRY(vault(scope, e.configuration));
    if (!v.remove()) return fail(Kind::keychain);
  }
  if (!fresh()) return fail(Kind::changed);
  // A refusal here leaves a deleted item deleted; the entry keeps answering until its next use
  // of the credential store finds nothing.
  auto entries = entries_.lock(kChanged);
  if (!entries || generation_.load() != generation) return fail(Kind::changed);
  auto found = (*entries)->find(key_of(scope, provider));
  // The flag's address serves as the entry's identity. Each install creates a new flag, so an
  // entry that was replaced during the store call is left alone.
  if (found == (*entries)->end() || found->second.live != e.live) return fail(Kind::changed);
  found->second.live->store(false);
  (*entries)->erase(found);
  return {};
}

void Connections::invalidate_mutations() {
  // The mutex is taken even if it is broken, so that the generation always advances. Entries and
  // their snapshots stay valid; only changes begun earlier are refused.
  auto entries = entries_.lock_even_if_broken();
  generation_.fetch_add(1);
}

void Connections::clear() {
  auto entries = entries_.lock_unless_broken();
  if (!entries) return;
  generation_.fetch_add(1);
  // Snapshots hold their own reference to the flag, so they turn invalid although the entries
  // disappear next. Stored items are not touched, and restore can bring them back.
  for (auto& [key, e] : **entries) e.live->store(false);
  (*entries)->clear();
}

}  // namespace personal_ai::connections
