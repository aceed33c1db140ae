// The personal AI connections of this application instance, and the only code that reads or
// writes their credential-store items.
//
// A connection belongs to a credential scope (service origin and user) and a provider. An API
// provider's or a keyed local server's connection is one credential-store item holding its
// configuration and key; the in-memory entry never holds the key, which is read only into a
// `Snapshot` for one request. Official clients and key-less local servers live in memory only.
//
// Every change is guarded three ways: the mutation generation G the caller read when it began
// (the owner advances it to void work begun earlier), the caller's freshness check, and for
// credential-store changes a lock file per item that excludes other instances:
//
//   auto status = QS_TRY(connections.save(lease.connections_generation, scope, configuration,
//                                         SecretChange::keep(), app_data / kLockFolder, fresh));
//
// Blocking (credential store, lock files): called from the blocking pool. Lock order: the
// personal-AI owner, then this store; the store's mutex is never held across a credential-store
// call, a lock wait or the freshness check.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "assistant/owners/personal_owner.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/sync.h"
#include "personal_ai/config.h"
#include "personal_ai/error.h"
#include "personal_ai/location.h"
#include "platform/credential_store.h"
#include "provider/credentials.h"

namespace personal_ai::connections {

using config::CheckedConfiguration;
using config::Configuration;
using config::Provider;

inline constexpr std::string_view kServiceSuffix = ".personal-ai.v1";
inline constexpr std::string_view kLockFolder = "personal-ai-locks";
inline constexpr std::size_t kMaxRecordBytes = 131'072;
inline constexpr std::size_t kMaxScopeText = 256;

inline constexpr std::string_view kCodexNotice =
    "Codex uses the official client's existing login and account-level instructions. Embedded "
    "analysis supports verified Codex 0.163.0 with all action tools disabled; other versions can "
    "be opened in Connections.";
inline constexpr std::string_view kGrokNotice =
    "Grok account uses official Grok Build 1.0.62 [alpha] and its existing login. Action tools, "
    "personal skills and project instructions are disabled. The official client owns managed "
    "policy, account routing and metadata requests, including titles; Send may make multiple "
    "requests.";

// The credential scope: which credential-store service, which service origin, which user.
struct Scope {
  std::string service;   // application identifier + kServiceSuffix
  std::string origin;    // ASCII serialisation of the service's origin
  std::string owner_id;  // the terminal binding's owner

  auto operator<=>(const Scope&) const = default;

  // `Scope::new`: the identifier and owner id 1 to 256 bytes, the owner id without control
  // characters, the URL http or https with a host, no credentials, the path empty or "/", no
  // query and no fragment.
  [[nodiscard]] static Result<Scope> make(std::string_view identifier, std::string_view origin_url,
                                          std::string_view owner_id);

  // Lowercase hexadecimal SHA-256 of the compact JSON array
  // [1, origin, owner_id, provider name, endpoint]. The model is not part of it.
  [[nodiscard]] std::string account(const CheckedConfiguration& configuration) const;
};

// An API key as entered: token68 with at most two "=" of padding, 8 to 8,192 bytes. Zeroed when
// dropped, also when refused.
class SecretInput {
 public:
  [[nodiscard]] static Result<SecretInput> make(core::SecretBytes key);
  std::span<const std::uint8_t> bytes() const { return key_; }

 private:
  explicit SecretInput(core::SecretBytes key) : key_(std::move(key)) {}
  core::SecretBytes key_;
};

// What a save does with the stored key.
struct SecretChange {
  struct Keep {};
  struct Forget {};
  std::variant<Keep, SecretInput, Forget> change;

  static SecretChange keep() { return {Keep{}}; }
  static SecretChange forget() { return {Forget{}}; }
  static SecretChange replace(SecretInput key) { return {std::move(key)}; }
  bool is_replace() const { return std::holds_alternative<SecretInput>(change); }
  bool is_forget() const { return std::holds_alternative<Forget>(change); }
};

// The credential-store record: compact {"configuration": {...}, "secret": [byte, ...]}.
struct Stored {
  Configuration configuration;
  core::SecretBytes secret;
};
[[nodiscard]] core::SecretBytes encode(const Stored& stored);
// Reads a record for `expected`: at most 131,072 bytes, readable (object or array form), a
// configuration that passes the check (its failure as it is) with the same provider and
// endpoint, and an empty or valid key. Everything else is kKeychain.
[[nodiscard]] Result<Stored> decode(std::span<const std::uint8_t> bytes,
                                    const CheckedConfiguration& expected);

struct Entry {
  CheckedConfiguration configuration;
  std::shared_ptr<std::atomic<bool>> live;  // false for good once replaced, removed or cleared
  bool credential_saved = false;            // the stored record holds a non-empty key
  bool in_vault = false;                    // installed from or with a stored record
};

// One connection as a request uses it: the configuration, the key when the provider takes
// one, and the entry's flag.
class Snapshot final : public terminal::personal_owner::Snapshot {
 public:
  Snapshot(CheckedConfiguration configuration, std::optional<core::SecretBytes> secret,
           std::shared_ptr<std::atomic<bool>> live)
      : configuration_(std::move(configuration)),
        secret_(std::move(secret)),
        live_(std::move(live)) {}

  const CheckedConfiguration& configuration() const { return configuration_; }
  const std::optional<core::SecretBytes>& secret() const { return secret_; }
  bool live() const { return live_->load(); }

  std::string destination() const override { return configuration_.endpoint; }
  core::json::Value provider() const override {
    return std::string(config::name(configuration_.configuration.provider));
  }
  std::string model() const override { return configuration_.configuration.model; }
  bool valid() const override { return live(); }

 private:
  CheckedConfiguration configuration_;
  std::optional<core::SecretBytes> secret_;
  std::shared_ptr<std::atomic<bool>> live_;
};

struct ConnectionStatus {
  std::string state;  // "model_required", "client_verification_required", "configured",
                      // "not_configured"
  Configuration configuration;
  bool credential_saved = false;
  bool embedded_available = true;
  std::optional<std::string> message;
  core::json::Value to_json() const;
};

using Fresh = std::function<bool()>;

class Connections final : public terminal::personal_owner::Connections {
 public:
  struct Options {
    platform::CredentialStore* store = nullptr;  // none: the system's credential store
    std::optional<ClientSearch> search;          // none: from the environment on each call
    platform::RetryClock lock_clock = platform::RetryClock::system();
  };
  Connections() : Connections(Options{}) {}
  explicit Connections(Options options);

  [[nodiscard]] Result<Entry> entry(const Scope& scope, Provider provider);
  [[nodiscard]] Status install(const Scope& scope, CheckedConfiguration configuration,
                               bool credential_saved, bool in_vault, std::uint64_t generation);
  [[nodiscard]] Result<ConnectionStatus> status(const Scope& scope, Provider provider);
  [[nodiscard]] Result<std::shared_ptr<const Snapshot>> snapshot(const Scope& scope,
                                                                 Provider provider,
                                                                 const Fresh& fresh);
  [[nodiscard]] Result<ConnectionStatus> save(std::uint64_t generation, const Scope& scope,
                                              Configuration configuration, SecretChange change,
                                              const std::filesystem::path& lock_folder,
                                              const Fresh& fresh);
  [[nodiscard]] Result<ConnectionStatus> restore(std::uint64_t generation, const Scope& scope,
                                                 Configuration configuration,
                                                 const std::filesystem::path& lock_folder,
                                                 const Fresh& fresh);
  [[nodiscard]] Status remove(std::uint64_t generation, const Scope& scope, Provider provider,
                              const std::filesystem::path& lock_folder, const Fresh& fresh);

  void invalidate_mutations() override;
  void clear() override;
  std::uint64_t mutation_generation() const override { return generation_.load(); }

 private:
  using Key = std::tuple<std::string, std::string, std::string, Provider>;
  static Key key_of(const Scope& scope, Provider provider) {
    return {scope.service, scope.origin, scope.owner_id, provider};
  }
  Result<terminal_provider::credentials::OsVault> vault(const Scope& scope,
                                                        const CheckedConfiguration& c);
  bool still_valid(std::uint64_t generation, const Fresh& fresh) const;
  // The entry of (scope, C's provider) is credential-store backed at C's endpoint.
  bool vault_backed(const Scope& scope, const CheckedConfiguration& c);
  Result<ConnectionStatus> save_in_memory(std::uint64_t generation, const Scope& scope,
                                          CheckedConfiguration c, const Fresh& fresh);
  Result<ConnectionStatus> save_in_vault(std::uint64_t generation, const Scope& scope,
                                         CheckedConfiguration c, SecretChange change,
                                         const std::filesystem::path& lock_folder,
                                         const Fresh& fresh);

  platform::CredentialStore& store_;
  std::optional<ClientSearch> search_;
  platform::RetryClock lock_clock_;
  core::Mutex<std::map<Key, Entry>> entries_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace personal_ai::connections
