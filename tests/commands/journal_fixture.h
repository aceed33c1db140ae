// Journals for the tests: a valid binding and context, and states built from event data with
// the hashes and links filled in.
#pragma once

#include <string>
#include <vector>

#include "commands/terminal_command_journal.h"

namespace journal_fixture {

namespace j = terminal_command_journal;

// A repeated digit gives a digest-shaped string of the 64 characters the rules ask for. Using a
// different character per field makes a mixed-up field show in a comparison; an upper-case letter
// gives a deliberately invalid digest.
inline std::string hex64(char c) { return std::string(64, c); }

// The defaults give the window 1'000'000 to 1'000'300, the longest lifetime the binding rules
// accept. The ids, nonce, review digest and command digest repeat those of runbook_grant(), so a
// context made from that grant can be paired with this binding.
inline j::Binding binding(std::uint64_t issued_at = 1'000'000, std::uint64_t lifetime = 300,
                          std::string grant_id = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d") {
  return j::Binding{.tenant_id = "tenant-1",
                    .workspace_id = "workspace.main",
                    .requester_id = "u-ada",
                    .device_id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f",
                    .grant_id = std::move(grant_id),
                    .nonce = "11111111-2222-4333-8444-555555555555",
                    .grant_digest = hex64('a'),
                    .review_digest = hex64('b'),
                    .command_digest = hex64('c'),
                    .issuer_key_id = "grant-key:1",
                    .grant_signature = std::string(128, 'd'),
                    .issued_at = issued_at,
                    .expires_at = issued_at + lifetime};
}

// The lifetime is fixed at 300, so a caller moves the whole window by passing another issue time.
inline j::RunbookGrant runbook_grant(std::uint64_t issued_at = 1'000'000) {
  j::RunbookGrant g;
  g.tenant_id = "tenant-1";
  g.workspace_id = "workspace.main";
  g.grant_id = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d";
  g.request_id = "22222222-3333-4444-8555-666666666666";
  g.request_digest = hex64('e');
  g.requester_id = "u-ada";
  g.device_id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  g.session_id = "33333333-4444-4555-8666-777777777777";
  g.proposal_id = "44444444-5555-4666-8777-888888888888";
  g.review_digest = hex64('b');
  g.command_digest = hex64('c');
  g.authority_digest = hex64('f');
  g.nonce = "11111111-2222-4333-8444-555555555555";
  g.issued_at = issued_at;
  g.expires_at = issued_at + 300;
  g.source = {.runbook_id = "55555555-6666-4777-8888-999999999999",
              .runbook_revision = 3,
              .manifest_digest = hex64('1'),
              .plan_id = "plan-1",
              .plan_digest = hex64('2'),
              .step_id = "step-1",
              .step_digest = hex64('3'),
              .command_index = 0,
              .source_command_digest = hex64('4')};
  g.source_state_digest = hex64('5');
  g.conditions_digest = hex64('6');
  return g;
}

inline j::GrantEnvelope envelope() {
  return {.key_id = "grant-key:1", .payload = "", .signature = std::string(128, 'd')};
}
inline std::string device_hex() { return hex64('7'); }

inline const std::string kRequestId = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
inline const std::string kConsumptionId = "88888888-9999-4aaa-8bbb-cccccccccccc";

// The six event data of a command that ran and succeeded, starting at `at`.
inline std::vector<j::EventData> six_events(std::uint64_t at = 1'000'010) {
  using P = j::Phase;
  // With the default start the times run from 1'000'010 to 1'000'015, inside the window of
  // binding(). The consumption repeats the request id and digest of the event before it, because a
  // receipt for another request is refused. Its deadline, at + 12, is 10 s after the consumed
  // event, within the 15 s limit, and later than the boundary at at + 3.
  return {
      {.phase = P::received, .at = at},
      {.phase = P::consume_pending, .at = at + 1, .request_id = kRequestId,
       .request_digest = hex64('9')},
      {.phase = P::consumed, .at = at + 2,
       .consumption = j::Consumption{.request_id = kRequestId, .request_digest = hex64('9'),
                                     .consumption_id = kConsumptionId,
                                     .receipt_digest = hex64('8'),
                                     .dispatch_deadline = at + 12}},
      {.phase = P::dispatch_boundary, .at = at + 3},
      {.phase = P::started, .at = at + 4, .process_id = 4242},
      {.phase = P::finished, .at = at + 5, .outcome = j::Outcome::succeeded, .exit_code = 0,
       .output_digest = hex64('0')},
  };
}

// Numbers the events, links them and hashes them (a hash failure leaves the hash empty).
inline j::State chain(j::Binding b, std::vector<j::EventData> data,
                      std::optional<j::RunbookContext> runbook = std::nullopt) {
  j::State s{.schema_version = 1, .binding = std::move(b), .runbook = std::move(runbook)};
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Numbers start at 1 and, like the link, must be set before the hash is taken, because the
    // hash covers them. A test can therefore drop or add events first and still get a consistent
    // chain from here.
    data[i].sequence = i + 1;
    data[i].previous_hash = i == 0 ? std::nullopt : std::optional(s.events.back().hash);
    auto h = j::hash(data[i]);
    // An empty hash does not stop the chain. The rulebook case with a time at kSafeTimeLimit
    // depends on this, since there the refusal has to come from validate().
    s.events.push_back(j::Event{.data = data[i], .hash = h ? *h : std::string()});
  }
  return s;
}

inline j::State six_event_state() { return chain(binding(), six_events()); }

}  // namespace journal_fixture
