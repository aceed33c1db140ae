// Writes the seed inputs that cannot be typed by hand: recordings sealed with the fixed
// workspace key and signed policy documents. Run by scripts/fuzz --seeds; its output is
// committed under fuzz/corpus/.
//
//   build/fuzz/fuzz/fuzz_write_seeds fuzz/corpus
#include <array>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/batch_plan.h"
#include "assistant/context/context_documents.h"
#include "assistant/context/context_redaction.h"
#include "assistant/context/context_validation.h"
#include "batch/terminal_batch_controller.h"
#include "fuzz.h"
#include "policy/boundary.h"
#include "policy/canonical.h"
#include "recording.h"
#include "runbook/terminal_runbook_audit.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/capture/capture_store.h"
#include "world.h"

namespace cc = terminal::capture_crypto;
namespace dist = orvex_terminal_policy::distribution;
namespace w = fuzz::world;

namespace {

bool save(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void frame(std::string& out, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
}

struct Event {
  cc::RecordKind kind;
  std::string payload;
  std::optional<cc::GapReason> reason = std::nullopt;
  std::uint64_t gap_end = 0;
};

// A recording sealed exactly as the writer seals one, with a counter for its random source so
// that the seeds are the same on every run.
std::string recording(const std::vector<Event>& events) {
  const auto b = fuzz::recording::binding();
  std::uint8_t counter = 0;
  auto random = [&](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = ++counter;
    return true;
  };
  auto cipher = cc::RecordingCipher::writable(core::SecretBytes(32, 9), random);
  std::string file(terminal::capture_store::kRecordingMagic);
  std::vector<std::string> frames;
  std::uint64_t offset = 0, sequence = 0, index = 1;
  std::optional<cc::WrappedDek> wrapped;
  for (const auto& e : events) {
    cc::RecordHeader h;
    h.origin = b.origin;
    h.owner_id = b.owner_id;
    h.tenant_id = b.tenant_id;
    h.workspace_id = b.workspace_id;
    h.session_id = b.session_id;
    h.recording_id = b.recording_id;
    h.event_index = index;
    h.kind = e.kind;
    h.gap_reason = e.reason;
    h.wall_time_ms = 1'700'000'000'000 + index;
    h.monotonic_ns = 1'000 * index;
    h.start_offset = offset;
    std::uint64_t end = offset;
    if (e.kind == cc::RecordKind::output) {
      ++sequence;
      end = offset + e.payload.size();
    } else if (e.kind == cc::RecordKind::gap) {
      end = e.gap_end;
    }
    h.sequence = sequence;
    h.end_offset = end;
    offset = end;
    ++index;
    auto sealed = cipher.seal(h, fuzz::bytes(e.payload));
    if (!sealed) {
      std::fprintf(stderr, "seal: %s\n", sealed.error().c_str());
      std::exit(1);
    }
    if (!wrapped) wrapped = *cipher.wrap_key(fuzz::recording::workspace_key(), h);
    frames.push_back(*terminal::capture_store::encoded(*sealed));
  }
  frame(file, *terminal::capture_store::encoded(*wrapped));
  for (const auto& f : frames) frame(file, f);
  return file;
}

std::string canonical_of(const auto& record) {
  return *orvex_terminal_policy::canonical::canonical(record);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  using K = cc::RecordKind;
  bool ok = true;
  ok &= save(root + "/recording/complete.orec",
             recording({{K::gap, "", cc::GapReason::before_consent, 5},
                        {K::output, "hello "},
                        {K::output, "world\r\n"},
                        {K::snapshot, R"({"basis":"consented_output_only"})"},
                        {K::output, "\x1b[31mred\x1b[0m"},
                        {K::end, ""}}));
  ok &= save(root + "/recording/incomplete.orec",
             recording({{K::output, "$ ls\r\n"}, {K::gap, "", cc::GapReason::paused, 20}}));
  ok &= save(root + "/recording/secret_gap.orec",
             recording({{K::output, "Password: "},
                        {K::gap, "", cc::GapReason::secret_input, 10},
                        {K::output, "\r\nok\r\n"},
                        {K::end, ""}}));

  const auto trust = w::sign(w::root(), "root-1", dist::kTrustDomain, canonical_of(w::manifest()));
  ok &= save(root + "/envelope/trust_envelope", std::string(1, '\0') + core::json::write(trust.to_json()));
  ok &= save(root + "/envelope/manifest_payload", std::string(1, '\1') + canonical_of(w::manifest()));
  ok &= save(root + "/envelope/sync_with_bundle",
             std::string(1, '\2') + canonical_of(w::bundle()) + '\0' + canonical_of(w::sync()));
  auto bare = w::sync();
  bare.bundle_digest = std::nullopt;
  bare.policy_status = "missing";
  ok &= save(root + "/envelope/sync_without_bundle", std::string(1, '\2') + '\0' + canonical_of(bare));

  // A PKCS#8 document as the key store holds one, and a public key, signature and message.
  const auto key = w::key(0x33);
  const auto document = key.pkcs8();
  ok &= save(root + "/keys/pkcs8", std::string(document.begin(), document.end()));
  const std::string message = "orvex-policy-trust-v1\n{}";
  const auto signature = key.sign(fuzz::bytes(message));
  std::string signed_text(key.public_key().begin(), key.public_key().end());
  signed_text.append(signature.begin(), signature.end());
  ok &= save(root + "/keys/signature", signed_text + message);

  // A retained-state answer as the service writes it: the digest is the consumed record's own.
  {
    const core::json::Value consumed{{"state", "consumed"}, {"closed_at", 1'700'000'100}};
    const core::json::Value configuration{{"provider_id", "quillspan-local-ollama"}};
    const core::json::Value answer{
        {"kind", "retained_local_original"},
        {"dispatch_authorized", false},
        {"configuration", configuration},
        {"consumed_digest", orvex_terminal_policy::canonical::digest(consumed).value_or("")}};
    const core::json::Value body{
        {"consumed", consumed}, {"answer", answer}, {"configuration", configuration}};
    ok &= save(root + "/records/local_retained_state",
               "local_retained_state\n" + core::json::write(body));
  }

  // Context records written by their own writers: a preview with one redacted recording item
  // and an exclusion, its item, and a pinned document.
  {
    terminal::Citation c;
    c.recording_id = "7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b";
    c.session_id = "0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10";
    c.first_event = 2;
    c.last_event = 3;
    c.first_sequence = 1;
    c.last_sequence = 2;
    c.start_offset = 5;
    c.end_offset = 18;
    c.source_digest = std::string(64, 'a');
    c.inferred_boundary = true;
    c.gap_events = {4};
    terminal::ContextItem item{{c}, core::secret_string("hello\\u{d}\npassword=x\n"), std::nullopt};
    (void)terminal::context_redaction::apply(item);
    terminal::ContextPreview p;
    p.schema_version = 4;
    p.compiler_version = terminal::context::compiler_version(4);
    p.origin = "https://app.example.com";
    p.owner_id = "user-1";
    p.tenant_id = "tenant-1";
    p.workspace_id = "workspace-1";
    p.device_id = "device-1";
    terminal::Exclusion left{{terminal::SummarySelection{c.recording_id, 1, 9, 256, std::nullopt}},
                             std::nullopt, "range_unavailable"};
    p.request = {{item.citation.source(), left.source}, 4096, 4096};
    p.items = {item};
    p.exclusions = {left};
    (void)terminal::context::seal_identity(p);
    auto text = [](const auto& record) {
      auto encoded = terminal::encode(record);
      return std::string(encoded->data(), encoded->size());
    };
    ok &= save(root + "/records/context_preview", "context_preview\n" + text(p));
    ok &= save(root + "/records/context_item", "context_item\n" + text(item));
    ok &= save(root + "/records/context_request", "context_request\n" + text(p.request));
    terminal::PinnedDocument d;
    d.origin = p.origin;
    d.owner_id = p.owner_id;
    d.tenant_id = p.tenant_id;
    d.workspace_id = p.workspace_id;
    d.device_id = p.device_id;
    d.name = "notes.txt";
    d.text = core::secret_string("one\ntwo\n");
    d.source_digest = terminal::context::hash(d.text);
    ok &= save(root + "/records/pinned_document", "pinned_document\n" + text(d));
  }

  // Boundary receipts as the native evaluation writes them: a refusal, and an allowing one with
  // its Cedar result, digest and obligations.
  namespace boundary = orvex_terminal_policy::boundary;
  const auto receipt_seed = [&](const std::string& name, const boundary::Receipt& receipt) {
    return save(root + "/records/boundary_receipt_" + name,
                "boundary_receipt\n" + core::json::write(receipt.to_json()));
  };
  ok &= receipt_seed("deny", boundary::Receipt::deny(boundary::code::kDefaultDeny));
  auto allow = boundary::Receipt::deny(boundary::code::kDefaultDeny);
  allow.application_decision = "Allow";
  allow.code = "allowed";
  allow.risk = "low";
  allow.input_digest = std::string(64, 'a');
  allow.cedar = orvex_terminal_policy::cedar::CedarResult{"Allow", {"policy0"}, {}};
  allow.obligations = {"record_session", "review"};
  allow.fallback_authorized = true;
  ok &= receipt_seed("allow", allow);
  ok &= receipt_seed("invalid_cedar",
                     [] {
                       auto r = boundary::Receipt::deny(boundary::code::kCedarDiagnostic);
                       r.cedar = orvex_terminal_policy::cedar::CedarResult::invalid_input();
                       return r;
                     }());

  // Batch records, each from its own writer: a plan, a frozen reply, journal actions and a
  // one-event journal as the journal file holds it.
  namespace batch = orvex_terminal_policy::batch;
  namespace bc = terminal_batch_controller;
  namespace bp = test_support::batch_plan;
  const auto plan = bp::plan(4, 2, 2);
  const auto plan_text = core::json::write(plan.to_json());
  const auto plan_digest = *plan.digest();
  ok &= save(root + "/records/batch_plan", "batch_plan\n" + plan_text);
  ok &= save(root + "/records/batch_plan_text", "batch_plan_text\n" + plan_text);
  bc::FrozenRecord record{.schema_version = 1,
                          .kind = std::string(bc::kReviewKind),
                          .tenant_id = plan.tenant_id,
                          .workspace_id = plan.workspace_id,
                          .request = {.schema_version = 1,
                                      .kind = std::string(bc::kRequestKind),
                                      .request_id = bp::uuid('3', 1),
                                      .issued_at = 1'700'000'000,
                                      .plan = plan},
                          .request_digest = bp::digest("request"),
                          .signature = std::string(86, 'A'),
                          .plan_digest = plan_digest,
                          .created_at = 1'700'000'005};
  const auto record_text = core::json::write(record.to_json());
  ok &= save(root + "/records/batch_frozen_record_text", "batch_frozen_record_text\n" + record_text);
  ok &= save(root + "/records/batch_frozen_reply",
             "batch_frozen_reply\n{\"entry\":{\"record\":" + record_text + ",\"digest\":\"" +
                 bp::digest("review") +
                 "\",\"status\":\"frozen\",\"approval_available\":false,"
                 "\"dispatch_authorized\":false}}");
  const bc::Action claim{.kind = bc::Action::Kind::claim,
                         .index = 0,
                         .request_id = bp::uuid('4', 0),
                         .request_digest = bp::digest("request 0"),
                         .grant = bp::grant(plan, plan_digest, 0, 1'700'000'010)};
  ok &= save(root + "/records/batch_journal_claim",
             "batch_journal_action\n" + core::json::write(claim.to_json()));
  const bc::Action finish{.kind = bc::Action::Kind::finish, .report = bp::report(plan, 0)};
  ok &= save(root + "/records/batch_journal_finish",
             "batch_journal_action\n" + core::json::write(finish.to_json()));
  bc::Binding binding{.record = record,
                      .review_digest = *orvex_terminal_policy::canonical::digest(record.to_json()),
                      .original_public_digest = bp::digest("key")};
  auto engine = batch::Engine::create(plan, binding.review_digest, 1'700'000'010);
  bc::Event created{.data = {.sequence = 1,
                             .at = 1'700'000'010,
                             .action = bc::Action::of(bc::Action::Kind::created),
                             .snapshot_digest = *engine->snapshot().digest()}};
  created.hash = *orvex_terminal_policy::canonical::digest(created.data.to_json());
  const bc::State state{.schema_version = 1, .binding = binding, .events = {created}};
  ok &= save(root + "/records/batch_journal_state", "batch_journal_state_text\n" + *state.canonical());
  ok &= save(root + "/records/batch_journal_event",
             "batch_journal_event\n" + core::json::write(created.to_json()));

  // Runbook audit delivery records as the delivery writes them: the empty record of a journal
  // and one that has an acknowledgement behind it, as a value and as the stored file text.
  {
    namespace rb_audit = terminal_runbook_broker::audit;
    rb_audit::Delivery record;
    record.binding.tenant_id = "tenant-1";
    record.binding.workspace_id = "ws";
    record.runbook = core::json::Value::object();
    ok &= save(root + "/records/runbook_audit_delivery_empty",
               "runbook_audit_delivery\n" + core::json::write(record.to_json()));
    record.delivered_sequence = 1;
    record.source_hash = std::string(64, 'a');
    record.receipt_sequence = 57;
    record.receipt_digest = std::string(64, 'b');
    ok &= save(root + "/records/runbook_audit_delivery_one",
               "runbook_audit_delivery\n" + core::json::write(record.to_json()));
    ok &= save(root + "/records/runbook_audit_delivery_text",
               "runbook_audit_delivery_text\n" + core::json::write(record.to_json()));
  }
  return ok ? 0 : 1;
}
