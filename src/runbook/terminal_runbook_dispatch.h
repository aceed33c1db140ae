// The consumption journal of one runbook step: binds a verified runbook grant and its original
// issuance to the step's durable command journal and moves it through its phases. The consume
// request is journalled ("consume_pending") before it is signed, so once it may have left the
// device the journal can never begin another; a later attempt finds it interrupted.
//
//   auto journal = QS_TRY(RunbookJournal::open(folder, verified, issuance, now));
//   if (journal.resume_decision().kind != ResumeDecision::fresh) ...report, send nothing...
//   auto pending = QS_TRY(journal.begin_consumption(device_key, now));
//   auto body = QS_TRY(std::move(pending).into_http_proof(scope, grant_id));
//   ...POST body, verify the consumption...
//   QS_TRY(journal.record_consumption(verified_consumption, now));
//   auto execution = QS_TRY(std::move(journal).into_execution(now));   // to the runner
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/runbook_process_retention.h"
#include "commands/terminal_command_journal.h"
#include "core/ed25519.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "policy/model.h"
#include "policy/runbook_grants.h"
#include "runbook/terminal_runbook_authorization.h"

namespace terminal_runbook_dispatch {

using core::json::Value;
namespace rg = orvex_terminal_policy::runbook_grants;

// The one sentence of every failed check here.
inline constexpr std::string_view kRefused =
    "Runbook consumption requires the original device proof, exact current grant and durable "
    "native journal.";
inline constexpr std::string_view kConsumeKind = "terminal_runbook_consume_request";
inline constexpr std::string_view kRequestDomain = "orvex-native-runbook-request-v1";
inline constexpr std::size_t kRequestBound = 32'768;

// The device-signed consumption request.
struct ConsumeRequest {
  std::uint32_t schema_version = 1;
  std::string kind{kConsumeKind};
  std::string tenant_id;
  std::string workspace_id;
  std::string request_id;
  std::string device_id;
  std::uint64_t issued_at = 0;
  std::string grant_id;
  std::string grant_digest;

  [[nodiscard]] Value to_json() const;  // members in this order
};

// A journalled and signed consume request on its way to the service.
struct PendingConsumption {
  std::string request_id;
  std::string request_digest;
  Value body;  // {"request", "signature"}

  // The body to POST, when it names `scope` and `grant_id` (canonical UUID).
  [[nodiscard]] core::Result<Value> into_http_proof(const terminal_identity::Scope& scope,
                                                    std::string_view grant_id) &&;
};

struct ResumeDecision {
  enum Kind { fresh, interrupted, finished } kind = fresh;
  terminal_command_journal::Phase phase = terminal_command_journal::Phase::received;
  std::optional<terminal_command_journal::Outcome> outcome;  // with `finished`
};

class RunbookJournal {
 public:
  RunbookJournal(RunbookJournal&&) noexcept = default;
  RunbookJournal& operator=(RunbookJournal&&) noexcept = default;

  // Opens (or creates, with its "received" event) the step journal in `folder` under its
  // exclusive lock, bound to the verified grant and the original issuance.
  [[nodiscard]] static core::Result<RunbookJournal> open(
      const std::string& folder, const rg::VerifiedGrant& verified,
      const terminal_runbook_authorization::OriginalIssuance& issuance, std::uint64_t now,
      core::FileLayer& files = core::posix_file_layer());

  [[nodiscard]] ResumeDecision resume_decision() const;
  // Journals "consume_pending" for a fresh request, then signs it.
  [[nodiscard]] core::Result<PendingConsumption> begin_consumption(
      const core::ed25519::KeyPair& device_key, std::uint64_t now);
  // Journals "consumed" for the verified consumption of the pending request.
  [[nodiscard]] core::Status record_consumption(const rg::VerifiedConsumption& verified,
                                                std::uint64_t now);
  // The execution for the runner while the consumption's dispatch window is open; the journal
  // is closed (its lock released) when it is refused.
  [[nodiscard]] core::Result<RunbookExecution> into_execution(std::uint64_t now) &&;
  [[nodiscard]] core::Status finish(terminal_command_journal::Outcome outcome,
                                    std::optional<std::int32_t> exit_code,
                                    std::optional<std::string> output_digest, std::uint64_t now);

  const terminal_command_journal::Journal& journal() const { return journal_; }
  const std::optional<std::pair<std::string, std::string>>& pending() const { return pending_; }

 private:
  struct Consumed {
    std::string consumption_id;
    std::uint64_t issued_at = 0;
    std::uint64_t dispatch_deadline = 0;
  };
  explicit RunbookJournal(terminal_command_journal::Journal journal) : journal_(std::move(journal)) {}

  terminal_command_journal::Journal journal_;
  rg::Grant grant_;
  std::string grant_digest_;
  std::string device_public_hex_;
  std::optional<std::pair<std::string, std::string>> pending_;  // (request_id, request_digest)
  orvex_terminal_policy::model::Request request_;
  std::optional<Consumed> consumption_;
};

}  // namespace terminal_runbook_dispatch
