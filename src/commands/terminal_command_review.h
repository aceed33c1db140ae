// The reviewed-proposal records the hosted service returns for one revision of a command
// proposal, and the checks that decide whether the device may run it.
//
// The readers test JSON types only (object or positional array form, every level strict: no
// unknown key anywhere, optional members missing or null); the writers emit every member in
// declared order with absent optional members as null, because the service's review and
// command digests cover those nulls. The checks (`check`, `check_grant`, `operation`) compare
// an entry with the caller's exact selection, a verified grant and the current target.
//
//   auto response = terminal_command_review::Response::read(body);   // any failure: own sentence
//   QS_TRY(response->entry.check(scope, user_id, device_id, proposal_id, revision, digest, exe));
//   auto request = QS_TRY(response->entry.operation(std::move(current_target)));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "policy/grants.h"
#include "policy/model.h"

namespace terminal_command_review {

using Value = core::json::Value;
namespace model = orvex_terminal_policy::model;

inline constexpr std::string_view kChanged =
    "The exact immutable review or finite executable profile changed. Create a new reviewed "
    "proposal.";
inline constexpr std::string_view kGrantMismatch =
    "Grant authority does not match the exact review.";
inline constexpr std::string_view kTargetMismatch =
    "Current accepted target does not match the exact review.";

struct Config {
  std::string mode;
  std::string path;
  std::string digest;

  [[nodiscard]] static core::Result<Config> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct ReviewTarget {
  std::string accepted_revision_id;
  std::string binding_id;
  std::string asset_id;
  std::string endpoint;

  [[nodiscard]] static core::Result<ReviewTarget> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct ReviewPolicy {
  std::string revision_id;
  std::uint64_t generation = 0;
  std::string digest;

  [[nodiscard]] static core::Result<ReviewPolicy> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Profile {
  std::string adapter_id;
  std::string executable;
  std::string executable_digest;
  std::string cwd;
  std::map<std::string, std::string> environment;
  Config config;
  model::Stdin standard_input;
  std::optional<std::string> credential_handle;
  std::string identity_basis;

  [[nodiscard]] static core::Result<Profile> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Proposal {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string requester_id;
  std::string device_id;
  std::string session_id;
  std::string executable;
  std::vector<std::string> argv;
  std::string capability;
  std::string cwd_digest;
  std::string environment_digest;
  std::string config_digest;
  std::optional<std::string> credential_handle;
  std::optional<std::string> stdin_digest;
  std::string target_revision_id;
  std::vector<std::string> targets;
  std::vector<std::string> exclusions;
  std::string policy_digest;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;
  std::string risk;
  std::vector<std::string> prerequisite_digests;
  std::optional<std::string> compensation_digest;
  std::uint64_t created_at = 0;

  [[nodiscard]] static core::Result<Proposal> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Record {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string request_id;
  std::string request_digest;
  std::optional<std::string> previous_digest;
  Proposal proposal;
  std::string command_digest;
  Profile profile;
  ReviewTarget target;
  ReviewPolicy policy;

  [[nodiscard]] static core::Result<Record> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};
struct Entry {
  Record record;
  std::string digest;
  std::string status;
  bool approval_available = false;
  bool dispatch_authorized = false;

  [[nodiscard]] static core::Result<Entry> read(const Value& value);

  // The entry is exactly the selected review of this scope, user and device, and stays inside
  // the one finite command capability; the first failing test's sentence otherwise.
  [[nodiscard]] core::Status check(const model::Scope& scope, std::string_view requester_id,
                                   std::string_view device_id, std::string_view proposal_id,
                                   std::uint64_t revision, std::string_view review_digest,
                                   std::string_view executable_digest) const;
  // `check` for an entry whose record was read from `received`, by a caller that took `digest`
  // over the canonical text of `received` and `proposal_digest` over that of its proposal: the
  // record is written back and must equal `received`, so those digests are its own and neither
  // is written a second time.
  [[nodiscard]] core::Status check_received(const Value& received,
                                            std::string_view proposal_digest,
                                            const model::Scope& scope,
                                            std::string_view requester_id,
                                            std::string_view device_id,
                                            std::string_view proposal_id, std::uint64_t revision,
                                            std::string_view review_digest,
                                            std::string_view executable_digest) const;
  // "Grant authority does not match the exact review." at the first differing field.
  [[nodiscard]] core::Status check_grant(const orvex_terminal_policy::grants::Grant& grant) const;
  // The policy request of a checked entry against the session's current accepted target.
  [[nodiscard]] core::Result<model::Request> operation(model::Target target) const;
};

struct Response {
  Entry entry;

  [[nodiscard]] static core::Result<Response> read(const Value& value);
};

// Digests of the written records; nullopt when a record has no canonical form.
[[nodiscard]] std::optional<std::string> digest(const Record& record);
[[nodiscard]] std::optional<std::string> digest(const Proposal& proposal);
// Canonical text of a policy reference {digest, generation, revision_id}.
[[nodiscard]] std::optional<std::string> canonical_text(const ReviewPolicy& policy);

// True when every text is canonical UUID text (an empty list passes).
[[nodiscard]] bool uuids(std::initializer_list<std::string_view> texts);

}  // namespace terminal_command_review
