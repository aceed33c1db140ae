// Records of the policy model: the workspace scope, the signed envelope, the service-signed
// authority a boundary decision works on (with its targets, adapter, provider routes and
// consent), the request that is decided against it (with its operation and standard input), and
// the caller's side of a decision, `Trust`.
//
//   auto authority = QS_TRY(model::Authority::parse(envelope.payload));
//   auto request = QS_TRY(model::Request::read(value));
//   auto digest = canonical::digest(request);   // over to_json(): absent optionals are null
//
// Readers are strict: an object with exactly the record's members (a repeated, unknown or missing
// required member is refused) or the array of its member values in declared order. Refusals use
// the shared wording ("missing field `schema`", "unknown field `x`, expected one of …"); read from
// text, each ends with " at line L column C", where reading stopped. Nesting is bounded: a value
// that would open level 128 is refused with "recursion limit exceeded".
//
// Writers emit every member in declared order; an absent optional member is written as null,
// never left out, because digests and signatures are taken over exactly that form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace orvex_terminal_policy::model {

using Value = core::json::Value;

// Key id -> Ed25519 public key as hexadecimal text; ordered by the ids' bytes.
using KeyMap = std::map<std::string, std::string>;

// One workspace of one tenant. The texts carry no rules of their own; equality is byte for byte.
struct Scope {
  std::string tenant_id;
  std::string workspace_id;

  [[nodiscard]] static core::Result<Scope> read(const Value& value);
  // One JSON text holding a scope; positions in refusals.
  [[nodiscard]] static core::Result<Scope> parse(std::string_view text);
  // {"tenant_id": …, "workspace_id": …}
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// A service-signed record: the canonical JSON text of the record as `payload`, the id of the key
// that signed it and the 128-digit hexadecimal Ed25519 signature over domain + "\n" + payload.
// The record carries no limits itself; `distribution::verify_signed` enforces them.
struct Envelope {
  std::string key_id;
  std::string payload;
  std::string signature;

  [[nodiscard]] static core::Result<Envelope> read(const Value& value);
  // Reads one JSON text holding an envelope; only white space may surround it.
  [[nodiscard]] static core::Result<Envelope> parse(std::string_view text);
  // {"key_id": …, "payload": …, "signature": …}; declared order is also the canonical order.
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A remote target an authority or a command operation is bound to.
struct Target {
  Scope scope;
  std::string revision_id;
  std::string asset_id;
  std::string endpoint;
  bool accepted = false;
  std::string classification;

  [[nodiscard]] static core::Result<Target> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// The local terminal an authority is bound to.
struct LocalTarget {
  std::uint32_t schema_version = 0;
  std::string kind;
  Scope scope;
  std::string binding_id;
  std::uint64_t generation = 0;
  std::string actor_id;
  std::string device_id;
  std::string session_id;
  std::string classification;

  [[nodiscard]] static core::Result<LocalTarget> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const LocalTarget&, const LocalTarget&) = default;
};

// Untagged: written as the bare object of the variant it holds; read as a Target first, then as a
// LocalTarget. Holding different variants compares unequal.
using AuthorityTarget = std::variant<Target, LocalTarget>;
[[nodiscard]] core::Result<AuthorityTarget> read_authority_target(const Value& value);
[[nodiscard]] Value authority_target_to_json(const AuthorityTarget& target);

// The command adapter an authority allows and a command operation names.
struct Adapter {
  std::string id;
  std::string executable;
  std::string executable_digest;
  std::string cwd;
  // Written in ascending byte order of the names; a name read twice keeps the later value.
  std::map<std::string, std::string> environment;
  std::string config_path;
  std::string config_digest;
  std::string config_mode;
  std::optional<std::string> credential_handle;

  [[nodiscard]] static core::Result<Adapter> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// One AI provider route an authority allows.
struct ProviderRule {
  std::string provider_id;
  std::string model_id;
  std::string endpoint;
  std::string upstream;
  std::vector<std::string> redirects;
  std::vector<std::string> classifications;

  [[nodiscard]] static core::Result<ProviderRule> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const ProviderRule&, const ProviderRule&) = default;
};

// Explicit consent bound to one provider operation.
struct Consent {
  std::string operation_digest;
  std::string redacted_content_digest;
  std::uint64_t expires_at = 0;

  [[nodiscard]] static core::Result<Consent> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Consent&, const Consent&) = default;
};

// The service-signed authority a boundary decision works on. Values are not checked here; the
// boundary evaluation judges them.
struct Authority {
  std::string schema;
  std::string evaluator;
  std::uint32_t normalization_version = 0;
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::uint64_t membership_expires_at = 0;
  std::string device_status;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t policy_revision = 0;
  std::string policy_source;
  AuthorityTarget target;
  std::optional<Adapter> adapter;
  std::vector<ProviderRule> providers;
  std::optional<Consent> consent;

  // The whole text must be one authority; refusals carry the line and column.
  [[nodiscard]] static core::Result<Authority> parse(std::string_view text);
  [[nodiscard]] static core::Result<Authority> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Authority&, const Authority&) = default;
};

// Standard input of a command: closed, or `bytes` bytes identified by `digest`. Written
// {"mode":"closed"} or {"mode":"bounded","digest":…,"bytes":…}.
struct Stdin {
  enum class Mode { closed, bounded };
  Mode mode = Mode::closed;
  std::string digest;       // bounded only
  std::uint32_t bytes = 0;  // bounded only

  [[nodiscard]] static Stdin closed() { return {}; }
  [[nodiscard]] static Stdin bounded(std::string digest, std::uint32_t bytes) {
    return {.mode = Mode::bounded, .digest = std::move(digest), .bytes = bytes};
  }

  // Standalone: the mode must be "closed" or "bounded" (inside a command operation the reader
  // also takes the variant index 0 or 1).
  [[nodiscard]] static core::Result<Stdin> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Stdin& a, const Stdin& b) {
    if (a.mode != b.mode) return false;
    return a.mode == Mode::closed || (a.digest == b.digest && a.bytes == b.bytes);
  }
};

// Run a command through an adapter on a remote target.
struct CommandOperation {
  Adapter adapter;
  std::vector<std::string> argv;
  Target target;
  Stdin standard_input;  // the member "stdin" (a C macro name, hence the longer C++ name)
  std::uint32_t timeout_seconds = 0;
  std::uint32_t output_limit_bytes = 0;

  friend bool operator==(const CommandOperation&, const CommandOperation&) = default;
};

// Send redacted content to an AI provider.
struct ProviderOperation {
  std::string provider_id;
  std::string model_id;
  std::string endpoint;
  std::string upstream;
  std::vector<std::string> redirects;
  std::string classification;
  std::string redacted_content_digest;
  bool fallback = false;

  friend bool operator==(const ProviderOperation&, const ProviderOperation&) = default;
};

// Tagged by "kind" ("command" or "provider"), written first.
struct Operation {
  std::variant<CommandOperation, ProviderOperation> variant;

  const CommandOperation* command() const { return std::get_if<CommandOperation>(&variant); }
  const ProviderOperation* provider() const { return std::get_if<ProviderOperation>(&variant); }

  [[nodiscard]] static core::Result<Operation> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// What a boundary evaluation decides against an authority.
struct Request {
  std::uint32_t schema_version = 0;
  Operation operation;
  std::optional<std::string> prior_digest;

  [[nodiscard]] static core::Result<Request> read(const Value& value);
  // One JSON text holding a request; positions in refusals.
  [[nodiscard]] static core::Result<Request> parse(std::string_view text);
  // prior_digest is written as null when absent, so it is part of every digest.
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Request&, const Request&) = default;
};

// The caller's side of a boundary evaluation; it has no JSON form.
struct Trust {
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::uint64_t now = 0;                      // UNIX seconds
  std::uint64_t minimum_policy_revision = 0;  // the lowest acceptable policy_revision
  KeyMap authority_keys;                      // keys allowed to sign authorities
};

}  // namespace orvex_terminal_policy::model
