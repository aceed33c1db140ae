// The system credential store: generic-password items named by (service, account) holding
// binary secrets. Every caller must tell three read outcomes apart, because high-water marks
// and keys depend on it: the secret, "no such item" (safe to create one), and "unavailable"
// (locked, no service, any error: never to be mistaken for a missing item).
//
//   platform::CredentialStore& store = platform::default_credential_store();
//   auto entry = platform::CredentialEntry::open(store, {service, account});
//   if (!entry) return core::fail("Saved sign-in is unavailable.");
//   auto secret = entry->get();
//   if (!secret && secret.error().fault == platform::CredentialFault::missing) ...
//   if (!secret) return core::fail("Unlock your system credential store to restore sign-in.");
//
// Callers map faults to their own sentences; `reason` is a diagnostic for tests and never
// holds a secret. Nothing here logs.
//
// On Linux the store is the Secret Service (gnome-keyring and compatible daemons). Unlike the
// per-application access lists of some platforms, any process of the same user can read and
// replace any item over D-Bus; the items are only as private as the user's session.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/secret.h"

namespace platform {

struct CredentialKey {
  std::string service;
  std::string account;
  auto operator<=>(const CredentialKey&) const = default;
};

enum class CredentialFault : std::uint8_t {
  missing,      // no such item (only from get)
  unavailable,  // locked, no service, refused, or any other error
};

struct CredentialError {
  CredentialFault fault;
  std::string reason;
  bool missing() const noexcept { return fault == CredentialFault::missing; }
};

enum class Removal : std::uint8_t { removed, absent };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Whether the pair can name an item at all (both texts non-empty, valid UTF-8, no NUL); the
  // "entry handle" step of callers. Fails only as unavailable.
  [[nodiscard]] virtual std::expected<void, CredentialError> check(const CredentialKey& key) = 0;
  [[nodiscard]] virtual std::expected<core::SecretBytes, CredentialError> get(
      const CredentialKey& key) = 0;
  // Creates the item or replaces its secret. Fails only as unavailable.
  [[nodiscard]] virtual std::expected<void, CredentialError> set(
      const CredentialKey& key, std::span<const std::uint8_t> secret) = 0;
  // Fails only as unavailable; a missing item is Removal::absent.
  [[nodiscard]] virtual std::expected<Removal, CredentialError> remove(
      const CredentialKey& key) = 0;
};

// One item of a store, for callers that open a handle first and use it several times. The
// store must outlive the entry.
class CredentialEntry {
 public:
  [[nodiscard]] static std::expected<CredentialEntry, CredentialError> open(CredentialStore& store,
                                                                            CredentialKey key);
  const CredentialKey& key() const noexcept { return key_; }
  [[nodiscard]] std::expected<core::SecretBytes, CredentialError> get() const {
    return store_->get(key_);
  }
  [[nodiscard]] std::expected<void, CredentialError> set(std::span<const std::uint8_t> s) const {
    return store_->set(key_, s);
  }
  [[nodiscard]] std::expected<Removal, CredentialError> remove() const {
    return store_->remove(key_);
  }

 private:
  CredentialEntry(CredentialStore& store, CredentialKey key)
      : store_(&store), key_(std::move(key)) {}
  CredentialStore* store_;
  CredentialKey key_;
};

// The shared validity rule of check().
[[nodiscard]] std::expected<void, CredentialError> check_credential_key(const CredentialKey& key);

// Secret Service through libsecret. Items carry the attributes "service" and "account" under
// one schema and live in one collection: the "default" alias unless another collection's
// D-Bus object path is given. Secrets travel as raw bytes ("application/octet-stream").
// Never prompts: a locked collection or item is reported as unavailable before any call that
// could ask for an unlock, and searches never request unlocking. Safe to use from several
// threads; every call is a blocking D-Bus round trip.
class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore();
  explicit SecretServiceStore(std::string collection_path);

  std::expected<void, CredentialError> check(const CredentialKey& key) override;
  std::expected<core::SecretBytes, CredentialError> get(const CredentialKey& key) override;
  std::expected<void, CredentialError> set(const CredentialKey& key,
                                           std::span<const std::uint8_t> secret) override;
  std::expected<Removal, CredentialError> remove(const CredentialKey& key) override;

 private:
  std::string collection_path_;  // empty: the default alias
};

// An in-memory store for unit tests, with fault injection. Thread-safe.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op : std::uint8_t { check, get, set, remove };

  // The next `count` calls (of any operation, or only of `op`) fail as unavailable.
  void fail_next(int count, std::string reason = "injected failure");
  void fail_next(Op op, int count, std::string reason = "injected failure");
  // While locked every operation fails as unavailable, a missing item included.
  void set_locked(bool locked);
  // Runs after every successful set, without the store's lock held, so it may change what was
  // stored (put/erase) to imitate another writer or a read-back mismatch.
  void on_set(std::function<void(MemoryCredentialStore&, const CredentialKey&)> hook);

  // Direct access that bypasses faults and counters.
  void put(const CredentialKey& key, std::span<const std::uint8_t> secret);
  void erase(const CredentialKey& key);
  std::optional<core::SecretBytes> peek(const CredentialKey& key) const;
  std::size_t size() const;
  int calls(Op op) const;

  std::expected<void, CredentialError> check(const CredentialKey& key) override;
  std::expected<core::SecretBytes, CredentialError> get(const CredentialKey& key) override;
  std::expected<void, CredentialError> set(const CredentialKey& key,
                                           std::span<const std::uint8_t> secret) override;
  std::expected<Removal, CredentialError> remove(const CredentialKey& key) override;

 private:
  // Counts the call and returns the injected failure, if any. Caller holds mu_.
  std::optional<CredentialError> admit(Op op);

  mutable std::mutex mu_;
  std::map<CredentialKey, core::SecretBytes> items_;
  bool locked_ = false;
  int fail_any_ = 0;
  int fail_op_[4] = {};
  std::string fail_reason_;
  int calls_[4] = {};
  std::function<void(MemoryCredentialStore&, const CredentialKey&)> on_set_;
};

// The process-wide store the application uses: the Secret Service's default collection.
CredentialStore& default_credential_store();

}  // namespace platform
