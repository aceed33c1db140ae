// The service side of runbook audit delivery, for the delivery and recovery tests: a receipt
// chain that answers each signed observation the way the audit trail does, and the review of the
// observation stream built from what it accepted. A journal directory with its lock files stands
// in a private temporary folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "runbook/process_fixture.h"
#include "runbook/terminal_runbook_audit.h"
#include "support/temp_dir.h"

namespace terminal_runbook_broker::audit {
// Failures show a record as its JSON text.
inline void PrintTo(const Delivery& record, std::ostream* out) {
  *out << core::json::write(record.to_json());
}
}  // namespace terminal_runbook_broker::audit

namespace runbook_fixture {

namespace audit = terminal_runbook_broker::audit;

struct AuditService {
  const rg::Grant& grant;
  const pg::GrantPacket& packet;
  const Value& request_proof;
  std::uint64_t next_sequence = 57;
  std::optional<std::string> last_digest = std::string(64, '1');  // before the first receipt
  std::vector<Value> accepted;                                    // entries, in order
  std::uint64_t received_at = kNow;

  // The receipt entry for `signed_obs` at `sequence` with `previous` as its previous_hash.
  Value entry(const audit::SignedObservation& signed_obs, std::uint64_t sequence,
              const Value& previous) const {
    const Value& obs = signed_obs.body["observation"];
    Value r = Value::object();
    r["schema_version"] = 1;
    r["kind"] = "device_runbook_observation_receipt";
    r["tenant_id"] = grant.tenant_id;
    r["workspace_id"] = grant.workspace_id;
    r["receipt_sequence"] = sequence;
    r["previous_hash"] = previous;
    r["source_digest"] = sha(obs);
    r["source"] = obs;
    r["device_public_key"] = signed_obs.device_public_key;
    r["device_signature"] = signed_obs.body["signature"];
    r["received_at"] = received_at;
    r["process_outcome_attested"] = false;
    return {{"receipt", r}, {"digest", sha(r)}};
  }

  Value ack(const audit::SignedObservation& signed_obs, std::uint64_t device_sequence,
            std::string status, Value receipt) const {
    Value a = Value::object();
    a["schema_version"] = 1;
    a["kind"] = "runbook_device_audit_acknowledgement";
    a["tenant_id"] = grant.tenant_id;
    a["workspace_id"] = grant.workspace_id;
    a["device_id"] = grant.device_id;
    a["grant_id"] = grant.grant_id;
    a["device_sequence"] = device_sequence;
    a["source_digest"] = sha(signed_obs.body["observation"]);
    a["status"] = std::move(status);
    a["receipt"] = std::move(receipt);
    a["execution_retry_authorized"] = false;
    return a;
  }

  // Accepts the next observation into the chain and answers it.
  Value answer(const audit::SignedObservation& signed_obs, std::uint64_t device_sequence,
               std::string status = "accepted") {
    Value e = entry(signed_obs, next_sequence,
                    next_sequence == 1 || !last_digest ? Value(nullptr) : Value(*last_digest));
    last_digest = e["digest"].get<std::string>();
    ++next_sequence;
    accepted.push_back(e);
    return ack(signed_obs, device_sequence, std::move(status), e);
  }

  // The service's review of the stream: the entries accepted so far.
  Value review(std::uint64_t observed_at = kNow) const {
    Value v = Value::object();
    v["schema_version"] = 1;
    v["kind"] = "runbook_command_audit_review";
    v["tenant_id"] = grant.tenant_id;
    v["workspace_id"] = grant.workspace_id;
    v["actor_id"] = grant.requester_id;
    v["device_id"] = grant.device_id;
    v["grant_id"] = grant.grant_id;
    v["grant_digest"] = packet.digest;
    v["source"] = grant.source.to_json();
    v["proposal_id"] = grant.proposal_id;
    v["review_digest"] = grant.review_digest;
    v["authority_digest"] = grant.authority_digest;
    v["original_request"] = request_proof;
    v["entries"] = Value(accepted);
    v["quarantine"] = nullptr;
    Value head = Value::object();
    head["sequence"] = accepted.empty() ? 0 : accepted.back()["receipt"]["receipt_sequence"].get<std::uint64_t>();
    head["digest"] = accepted.empty() ? Value(nullptr) : accepted.back()["digest"];
    v["known_head"] = head;
    v["observed_at"] = observed_at;
    v["signed_checkpoint"] = nullptr;
    v["completeness_attested"] = false;
    v["workspace_chain_verified"] = false;
    v["process_outcome_attested"] = false;
    v["execution_retry_authorized"] = false;
    v["dependency_unlock_authorized"] = false;
    return v;
  }
};

inline audit::SignedObservation signed_observation(const Value& observation) {
  return *audit::SignedObservation::create(observation, device_key());
}

// A retained journal directory: private, with its two lock files.
struct JournalDirectory {
  test_support::TempDir temp;
  std::string path = temp / "journal";
  JournalDirectory() {
    ::mkdir(path.c_str(), 0700);
    test_support::write_file(file("journal.lock"), "");
    test_support::write_file(file("runbook-audit-sync.lock"), "");
  }
  std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

// Writes the journal whose observations are `events` into `directory` as its committed state.
inline bool write_journal(const std::string& directory, const std::vector<Value>& events) {
  journal::State state;
  state.binding = *journal::Binding::read(events.front()["binding"]);
  state.runbook = *journal::RunbookContext::read(events.front()["runbook"]);
  for (const auto& o : events) state.events.push_back(*journal::Event::read(journal::json_value_event(o)));
  return journal::durable_write(directory, state).has_value();
}

inline std::string canonical_record(const audit::Delivery& record) {
  return canonical_text(record.to_json());
}

}  // namespace runbook_fixture
