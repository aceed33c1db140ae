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

#include <gtest/gtest.h>

#include "audit/trail_world.h"
#include "commands/journal_fixture.h"
#include "commands/terminal_command_audit.h"
#include "runbook/process_fixture.h"
#include "runbook_world.h"
#include "support/batch_plan.h"
#include "assistant/request/request_world.h"
#include "assistant/context/context_documents.h"
#include "assistant/redaction/context_redaction.h"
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
using core::json::Value;

namespace {

// Reports failure through the stream state, so a path that cannot be opened and a write that fails
// both give false. An existing file is replaced, but an ofstream creates no directories: the
// subfolders under the corpus root must exist before the run. Binary mode keeps the bytes as
// given, which matters for seeds holding NULs and carriage returns.
bool save(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Appends the payload behind its length as four bytes, highest byte first. A payload of 300 bytes
// gets the prefix 00 00 01 2C.
void frame(std::string& out, std::string_view payload) {
  // The length is narrowed to 32 bits, so a payload has to stay below 4 GiB for the prefix to
  // match it.
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
}

// One record of a recording to seal. For output the payload's size moves the offset on; for a gap
// gap_end does; for other kinds the offset stays where it is, whatever the payload holds.
struct Event {
  cc::RecordKind kind;
  std::string payload;
  std::optional<cc::GapReason> reason = std::nullopt;
  // An absolute offset in the recording, not a length, and read for gaps only. It should not lie
  // below the offset reached so far.
  std::uint64_t gap_end = 0;
};

// A recording sealed exactly as the writer seals one, with a counter for its random source so
// that the seeds are the same on every run.
std::string recording(const std::vector<Event>& events) {
  // Every record header repeats this one identity, so all records of the file belong to the same
  // recording.
  const auto b = fuzz::recording::binding();
  // Captured by reference, so the count runs on from one draw to the next instead of starting
  // again. It is eight bits wide and wraps from 255 to 0. It is declared ahead of the cipher that
  // draws from it and so outlives it.
  std::uint8_t counter = 0;
  auto random = [&](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = ++counter;
    return true;
  };
  auto cipher = cc::RecordingCipher::writable(core::SecretBytes(32, 9), random);
  std::string file(terminal::capture_store::kRecordingMagic);
  std::vector<std::string> frames;
  // Three separate counts: offset is the position in the output, sequence counts output records
  // only, and index counts records of every kind, starting at 1.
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
    // Both clocks are derived from the index, not read from the system: the first record gets
    // 1,700,000,000,001 ms and 1,000 ns, the second 1,700,000,000,002 ms and 2,000 ns. They
    // therefore rise strictly from record to record.
    h.wall_time_ms = 1'700'000'000'000 + index;
    h.monotonic_ns = 1'000 * index;
    h.start_offset = offset;
    // Starts equal to the start offset, so a snapshot or end record covers an empty range.
    std::uint64_t end = offset;
    if (e.kind == cc::RecordKind::output) {
      // Raised before it is stored, so the first output record has sequence 1. Records of other
      // kinds carry the number of the last output before them, or 0 if there was none.
      ++sequence;
      end = offset + e.payload.size();
    } else if (e.kind == cc::RecordKind::gap) {
      end = e.gap_end;
    }
    // Set after the branch above, because an output record carries its own new number.
    h.sequence = sequence;
    h.end_offset = end;
    // The header already holds this record's range and index, so the running values can move on to
    // the next record here.
    offset = end;
    ++index;
    auto sealed = cipher.seal(h, fuzz::bytes(e.payload));
    // Ends the whole program instead of returning, because the caller takes the result as finished
    // file bytes and has no way to see an error.
    if (!sealed) {
      std::fprintf(stderr, "seal: %s\n", sealed.error().c_str());
      std::exit(1);
    }
    // The data key is wrapped once, under the header of the first record. The list of events must
    // not be empty, since the wrapped key is dereferenced after the loop.
    if (!wrapped) wrapped = *cipher.wrap_key(fuzz::recording::workspace_key(), h);
    // Held back for now: the wrapped key goes ahead of the records in the file, but it is only
    // made while the first record is being sealed.
    frames.push_back(*terminal::capture_store::encoded(*sealed));
  }
  // Completes the layout: the magic without a length prefix, then the framed wrapped key, then one
  // frame for each record in the order of the events.
  frame(file, *terminal::capture_store::encoded(*wrapped));
  for (const auto& f : frames) frame(file, f);
  return file;
}

// Dereferences the result unchecked, so it is only for records that are known to have a canonical
// form.
std::string canonical_of(const auto& record) {
  return *orvex_terminal_policy::canonical::canonical(record);
}

// Writes a seed whose first line names the reader meant for it and whose remaining bytes are the
// body, with no newline added at the end. The file name and the reader are separate arguments
// because several seeds can share one reader, as the three audit_export_ files do.
bool record(const std::string& root, const std::string& name, const std::string& reader,
            std::string_view body) {
  return save(root + "/records/" + name, reader + "\n" + std::string(body));
}

// Audit exports and archives of each stream as the trail world builds and signs them, the
// records inside them, and the receipts and acknowledgements of a delivered journal.
bool write_trail_seeds(const std::string& root) {
  namespace v = terminal_audit_verify;
  namespace a = terminal_command_audit;
  // Collected with &=, which does not short-circuit: after one failed write the later seeds are
  // still attempted, and the failure shows in the result.
  bool ok = true;
  for (auto stream : {v::Stream::server_intents, v::Stream::device_observations,
                      v::Stream::runbook_device_observations}) {
    // Built anew for each stream, so nothing made for one stream carries over into the next.
    audit_world::World w;
    w.stream = stream;
    const std::string name(v::stream_name(stream));
    // The export has to hold at least one entry, because entry 0 is taken out of it below. The
    // export made with 0 is written separately after the loop.
    const auto exported = w.make_export(stream == v::Stream::server_intents ? 3 : 6);
    ok &= record(root, "audit_export_" + name, "audit_export_text",
                 audit_world::canonical(exported.to_json()));
    ok &= record(root, "audit_stream_" + name, "audit_stream", core::json::write(Value(name)));
    // Taken from the export's own JSON, so this entry is the same as the first one inside the
    // export seed.
    ok &= record(root, "audit_entry_" + name, "audit_entry",
                 core::json::write(exported.to_json()["entries"][0]));
    // Only the last page is written as a seed, together with the snapshot text of the same
    // archive; the archive needs at least one page for back() to be valid.
    const auto archive = w.make_archive(stream == v::Stream::server_intents ? 5 : 6, 2);
    ok &= record(root, "audit_snapshot_" + name, "audit_snapshot_text", archive.snapshot_text);
    ok &= record(root, "audit_page_" + name, "audit_page_text",
                 audit_world::canonical(archive.pages.back().to_json()));
  }
  audit_world::World w;
  // Made before the checkpoint, which is built against this trust.
  const auto trust = w.history(2);
  ok &= record(root, "audit_manifest", "audit_manifest", core::json::write(w.manifest(2).to_json()));
  ok &= record(root, "audit_checkpoint", "audit_checkpoint",
               core::json::write(w.checkpoint(4, std::string(64, 'a'), trust, w.t0 + 10).to_json()));
  ok &= record(root, "audit_pins", "audit_pins", audit_world::service_pins_text());
  ok &= record(root, "audit_export_empty", "audit_export_text",
               audit_world::canonical(w.make_export(0, {}, 2).to_json()));

  // A journal's observations acknowledged one by one, as the service answers each.
  const auto observations =
      terminal_command_journal::audit_observations_of(journal_fixture::six_event_state());
  // Holds the running state of the loop below: each pass reads the sequence and the receipt digest
  // that the pass before left here.
  a::Delivery delivery{.schema_version = 1, .binding = journal_fixture::binding()};
  // The same two strings go into every receipt and into the acknowledge() call, so the values in
  // the answer match the ones it is given.
  const std::string key(43, 'K'), signature(86, 'S');
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const Value& o = observations[i];
    Value receipt = Value::object();
    receipt["schema_version"] = 1;
    receipt["kind"] = "device_observation_receipt";
    receipt["tenant_id"] = delivery.binding.tenant_id;
    receipt["workspace_id"] = delivery.binding.workspace_id;
    receipt["source"] = o;
    // Hashed from the same value that is stored as the source, so the digest and the source inside
    // the receipt agree.
    receipt["source_digest"] = *a::hash(o);
    receipt["device_public_key"] = key;
    receipt["device_signature"] = signature;
    receipt["process_outcome_attested"] = false;
    receipt["received_at"] = o["data"]["at"];
    receipt["receipt_sequence"] = 1 + i;
    // Links the receipts into a chain: the first has null, each later one the digest of the
    // receipt before it. Only the chosen branch is evaluated, so the digest is not dereferenced on
    // the first pass, when no receipt has been acknowledged yet.
    receipt["previous_hash"] = i == 0 ? Value(nullptr) : Value(*delivery.receipt_digest);
    // The digest covers the whole receipt, so every field must be set before this line; a field
    // changed later would no longer match it.
    const Value entry{{"receipt", receipt}, {"digest", *a::hash(receipt)}};
    Value ack = Value::object();
    ack["schema_version"] = 1;
    ack["tenant_id"] = delivery.binding.tenant_id;
    ack["workspace_id"] = delivery.binding.workspace_id;
    ack["device_id"] = delivery.binding.device_id;
    ack["grant_id"] = delivery.binding.grant_id;
    // The number after the last delivered one, taken from the running delivery and not from i, so
    // it follows what acknowledge() has returned.
    ack["device_sequence"] = delivery.delivered_sequence + 1;
    ack["source_digest"] = *a::hash(o);
    ack["status"] = "accepted";
    ack["receipt"] = entry;
    ack["execution_retry_authorized"] = false;
    const auto n = std::to_string(i + 1);
    // Written before the delivery moves on, so the seed holds the state the answer applies to.
    // Seed audit_acknowledge_2, for example, carries the delivery as it stood after the first
    // acknowledgement.
    ok &= record(root, "audit_acknowledge_" + n, "audit_acknowledge",
                 core::json::write(Value{{"delivery", delivery.to_json()},
                                         {"observation", o},
                                         {"answer", ack}}));
    if (i == 0) {
      // One answer and one entry are also written alone, as input for the readers of these inner
      // records; the first pass is enough for that.
      ok &= record(root, "audit_acknowledgement", "audit_acknowledgement", core::json::write(ack));
      ok &= record(root, "audit_receipt_entry", "audit_receipt_entry", core::json::write(entry));
    }
    // Both a check of the hand-built answer and the step to the next state. If it is refused, the
    // function stops, since the following receipts could not be chained; the files written until
    // then remain.
    auto next = a::acknowledge(delivery, o, ack, key, signature);
    if (!next) {
      std::fprintf(stderr, "acknowledge: %s\n", next.error().c_str());
      return false;
    }
    delivery = *next;
  }
  // After the loop this is the state with every observation acknowledged.
  ok &= record(root, "audit_delivery_acknowledged", "audit_delivery",
               core::json::write(delivery.to_json()));
  return ok;
}

// Journal records of a command journal and of a runbook step journal, each from its writer.
bool write_journal_seeds(const std::string& root) {
  namespace j = terminal_command_journal;
  bool ok = true;
  // The plain state and the runbook state pass through the same loop below. The runbook one is
  // chained from the fixture's six events with a binding and a context that both come from the
  // grant.
  const auto plain = journal_fixture::six_event_state();
  auto grant = journal_fixture::runbook_grant();
  const auto runbook = journal_fixture::chain(
      j::binding_of(grant, journal_fixture::hex64('a'), journal_fixture::envelope()),
      journal_fixture::six_events(), j::context_of(grant, grant.issued_at, journal_fixture::device_hex()));
  for (const auto& [name, state] : {std::pair{"command", plain}, std::pair{"runbook", runbook}}) {
    const std::string n(name);
    ok &= record(root, "journal_state_" + n, "journal_state_text", *j::canonical_state(state));
    ok &= record(root, "journal_binding_" + n, "journal_binding",
                 core::json::write(state.binding.to_json()));
    // File names count from 1 while the index counts from 0: journal_event_command1 holds
    // events[0].
    for (std::size_t i = 0; i < state.events.size(); ++i) {
      ok &= record(root, "journal_event_" + n + std::to_string(i + 1), "journal_event",
                   core::json::write(state.events[i].to_json()));
      // The data is also written without the event around it, so its own reader gets a direct
      // input.
      ok &= record(root, "journal_event_data_" + n + std::to_string(i + 1), "journal_event_data",
                   core::json::write(state.events[i].data.to_json()));
    }
  }
  // Only the runbook state is used here, because it was chained with a context; the optional is
  // dereferenced unchecked.
  ok &= record(root, "journal_runbook_context", "journal_runbook_context",
               core::json::write(runbook.runbook->to_json()));
  // Relies on the third event of the fixture being the one that carries a consumption. If the
  // order of the fixture's events changes, this index has to change with it.
  ok &= record(root, "journal_consumption", "journal_consumption",
               core::json::write(runbook.events[2].data.consumption->to_json()));
  return ok;
}

// The command review the service records, its entry and its answer, as the runbook fixture
// builds them.
bool write_review_seeds(const std::string& root) {
  bool ok = true;
  auto rec = runbook_fixture::reviewed_record();
  // Has to run before to_json(), so that the JSON, its digest and the single parts written below
  // all come from the resealed record.
  runbook_fixture::reseal_review(rec, runbook_fixture::command_request());
  const Value json = rec.to_json();
  // The digest is taken over the very value stored as the record. The same entry is then written
  // alone and again wrapped in a response.
  const Value entry{{"record", json},
                    {"digest", runbook_fixture::digest_of(json)},
                    {"status", "approved"},
                    {"approval_available", true},
                    {"dispatch_authorized", false}};
  ok &= record(root, "review_record_fixture", "review_record", core::json::write(json));
  ok &= record(root, "review_entry_fixture", "review_entry", core::json::write(entry));
  ok &= record(root, "review_response_fixture", "review_response",
               core::json::write(Value{{"entry", entry}}));
  ok &= record(root, "review_proposal_fixture", "review_proposal",
               core::json::write(rec.proposal.to_json()));
  ok &= record(root, "review_profile_fixture", "review_profile",
               core::json::write(rec.profile.to_json()));
  ok &= record(root, "review_target_fixture", "review_target",
               core::json::write(rec.target.to_json()));
  ok &= record(root, "review_policy_fixture", "review_policy",
               core::json::write(rec.policy.to_json()));
  ok &= record(root, "review_config_fixture", "review_config",
               core::json::write(rec.profile.config.to_json()));
  const orvex_terminal_policy::model::Consent consent{.operation_digest = std::string(64, 'c'),
                                                      .redacted_content_digest = std::string(64, 'd'),
                                                      .expires_at = runbook_fixture::kNow + 60};
  ok &= record(root, "policy_consent_fixture", "policy_consent", core::json::write(consent.to_json()));
  return ok;
}

// The consent record the service answers in each of its states, for the intent the request
// world drafts and signs; the consent id is fixed so the seeds come out the same on every run.
bool write_consent_seeds(const std::string& root) {
  namespace pc = terminal::context_provider_consent;
  // A fixed time from which the draft, the record and the closing times are derived, so none of
  // them depends on the clock.
  constexpr std::uint64_t now = 1'704'067'200;
  request_world::World w;
  auto drafted = pc::draft(*w.request, now);
  auto key = core::ed25519::KeyPair::generate();
  // Covers two failures with one message: the draft's own error if the draft failed, otherwise the
  // missing key.
  if (!drafted || !key) {
    std::fprintf(stderr, "consent draft: %s\n", drafted ? "no key" : drafted.error().c_str());
    return false;
  }
  // Replaced before signing, because the proof is made from the draft with this id in it. The
  // draft is moved into sign() and must not be used afterwards.
  drafted->intent["consent_id"] = "00000000-0000-4000-8000-0000000000c1";
  auto proof = pc::ConsentDraft::sign(std::move(*drafted), *key);
  if (!proof) {
    std::fprintf(stderr, "consent proof: %s\n", proof.error().c_str());
    return false;
  }
  // Each state with its closing time. Only consumed and revoked have one, and both lie after the
  // now + 1 passed for the record: now + 2 and now + 30. The others pass null.
  const std::pair<const char*, Value> states[] = {{"recorded", nullptr},
                                                  {"expired", nullptr},
                                                  {"stale", nullptr},
                                                  {"consumed", now + 2},
                                                  {"revoked", now + 30}};
  bool ok = true;
  for (const auto& [state, closed] : states) {
    const Value reply = request_world::consent_record(*proof, now + 1, state, closed);
    // A reply is written only once the outcome check has accepted it for this ticket and proof, so
    // each of these seeds gets past that check. The first refusal ends the function.
    if (auto checked = pc::checked_outcome(w.ticket(), *proof, reply); !checked) {
      std::fprintf(stderr, "consent record %s: %s\n", state, checked.error().c_str());
      return false;
    }
    ok &= record(root, std::string("consent_outcome_") + state, "consent_outcome",
                 core::json::write(reply));
  }
  return ok;
}

// A finished runbook step as the process fixture runs it: the committed proof and its journal
// for the proof target, and the service's receipt of the outcome.
bool write_runbook_proof_seeds(const std::string& root) {
  bool ok = true;
  const auto& run = fuzz::runbook_world::run();
  // The proof has to fit the limit of 32,768, as the result is dereferenced unchecked.
  const std::string proof = *terminal_identity::canonical_limited(run.proof, 32'768);
  const std::string journal = fuzz::runbook_world::journal_text();
  ok &= save(root + "/runbook_proof/committed", proof);
  // The proof target cuts its input at the first NUL. The proof is JSON text, where a NUL can only
  // appear escaped, so the cut falls exactly between proof and journal.
  ok &= save(root + "/runbook_proof/committed_with_journal", proof + '\0' + journal);
  // A leading NUL gives the target an empty proof beside a valid journal. The count-and-character
  // constructor is needed, as the literal "\0" would convert to an empty string.
  ok &= save(root + "/runbook_proof/journal_only", std::string(1, '\0') + journal);
  // The receipt is packed with the view, packet, grant source and device key of the same run, so
  // that the body holds matching values.
  ok &= record(root, "runbook_process_receipt_fixture", "runbook_process_receipt",
               core::json::write(Value{{"receipt", run.receipt},
                                       {"view", run.view},
                                       {"packet", run.packet_json},
                                       {"source", run.grant.source.to_json()},
                                       {"key", runbook_fixture::device_key_text()}}));
  return ok;
}

// Streamed answers as an OpenAI-compatible server sends them: the whole answer in pieces with
// comments and typed events, positional chunks, carriage-return line ends, usage accounting
// after the stop, and the faults of a provider error and of content after the stop.
bool write_stream_seeds(const std::string& root) {
  const Value answer{{"schema_version", 1},
                     {"findings",
                      Value::array({Value{{"summary", "Disk is full."},
                                          {"citations", Value::array({Value{
                                                            {"source_id", "source:1"},
                                                            {"quote", "disk full"}}})}}})},
                     {"proposal_draft", nullptr}};
  const std::string text = core::json::write(answer);
  // Builds a chunk with a single choice. The finish reason is null unless given, which marks the
  // answer as still going on.
  const auto chunk = [](Value delta, Value finish = nullptr) {
    return Value{{"id", "chatcmpl-1"},
                 {"object", "chat.completion.chunk"},
                 {"model", "qwen2.5:14b-instruct"},
                 {"choices", Value::array({Value{{"index", 0},
                                                 {"delta", std::move(delta)},
                                                 {"finish_reason", std::move(finish)}}})}};
  };
  // One server-sent event: a data line closed by a blank line. The ending is a parameter so that
  // the same event can also be written with carriage returns.
  const auto event = [](const Value& v, std::string_view end = "\n\n") {
    return "data: " + core::json::write(v) + std::string(end);
  };
  const std::string stop = event(chunk(Value::object(), "stop"));
  const std::string done = "data: [DONE]\n\n";
  // The split is by bytes, which cuts no character in two because the text is plain ASCII. An odd
  // length works as well: 151 bytes would split into 75 and 76.
  const std::size_t half = text.size() / 2;
  // Starts as an ordinary stop chunk and then loses its choices, so that it carries the token
  // counts and nothing else. The total is the sum of the two parts, 10 + 20 = 30.
  Value usage = chunk(Value::object(), "stop");
  usage["choices"] = Value::array();
  usage["usage"] = Value{{"prompt_tokens", 10}, {"completion_tokens", 20}, {"total_tokens", 30}};
  // Keeps a normal choice beside the error, so the error has to be noticed in a chunk that
  // otherwise looks like content.
  Value error = chunk(Value{{"content", "x"}});
  error["error"] = Value{{"message", "upstream failed"}};
  // The same values without field names, where the place in the array tells them apart: id,
  // object, model, a null, then the choices. The one choice is likewise index, role with text, and
  // finish reason.
  const Value positional = Value::array(
      {"chatcmpl-1", "chat.completion.chunk", "qwen2.5:14b-instruct", nullptr,
       Value::array({Value::array({0, Value::array({"assistant", text}), "stop"})})});
  bool ok = true;
  // Each seed has one byte ahead of the stream text, a different one in each. It is built as a
  // separate string because a hex escape takes in all hex digits after it: "\x03data" would
  // swallow the d and the a. In the first stream the id, retry and event lines have no blank line
  // after them, so they belong to the same event as the data line that follows.
  const std::pair<const char*, std::string> streams[] = {
      {"pieces", std::string(1, '\x07') + ": keep-alive\r\n\r\n" +
                     event(chunk(Value{{"role", "assistant"}, {"content", text.substr(0, half)}})) +
                     "id: 2\nretry: 100\nevent: message\n" +
                     event(chunk(Value{{"content", text.substr(half)}})) + stop + done},
      {"carriage_returns",
       std::string(1, '\x03') + event(chunk(Value{{"content", text}}, "stop"), "\r\r") +
           "data:[DONE]\r\r"},
      {"usage_after_stop", std::string(1, '\x11') + event(chunk(Value{{"content", text}})) +
                               stop + event(usage) + done},
      {"positional", std::string(1, '\x05') + event(positional) + done},
      {"provider_error", std::string(1, '\x09') + event(error)},
      {"content_after_stop", std::string(1, '\x0b') + event(chunk(Value{{"content", text}})) +
                                 stop + event(chunk(Value{{"content", "x"}})) + done},
  };
  // Written with save() and not record(), as these inputs have no line naming a reader.
  for (const auto& [name, stream] : streams)
    ok &= save(root + "/provider_stream/" + name, stream);
  return ok;
}

}  // namespace

// Exit code 2 means wrong usage and 1 means that some seed could not be written or built. A
// recording that fails to seal also exits with 1, but at once, without the remaining seeds.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  using K = cc::RecordKind;
  bool ok = true;
  // The offsets run on through the records: the gap covers 0 to 5, "hello " 5 to 11, "world\r\n"
  // 11 to 18, the snapshot stays at 18, the coloured text takes 12 bytes to 30, and the end record
  // stays at 30. The three outputs have sequences 1 to 3, while the event indexes run from 1 to 6.
  ok &= save(root + "/recording/complete.orec",
             recording({{K::gap, "", cc::GapReason::before_consent, 5},
                        {K::output, "hello "},
                        {K::output, "world\r\n"},
                        {K::snapshot, R"({"basis":"consented_output_only"})"},
                        {K::output, "\x1b[31mred\x1b[0m"},
                        {K::end, ""}}));
  // Has no end record, which is what makes it incomplete. The output takes 6 bytes, so the gap up
  // to 20 covers 14.
  ok &= save(root + "/recording/incomplete.orec",
             recording({{K::output, "$ ls\r\n"}, {K::gap, "", cc::GapReason::paused, 20}}));
  // The prompt is 10 bytes long and the gap ends at 10, so the gap has no width: it marks that
  // input was left out without moving the offset. The next output starts at 10 and ends at 16.
  ok &= save(root + "/recording/secret_gap.orec",
             recording({{K::output, "Password: "},
                        {K::gap, "", cc::GapReason::secret_input, 10},
                        {K::output, "\r\nok\r\n"},
                        {K::end, ""}}));

  // Signed over the canonical manifest, the same bytes that the next seed holds without a
  // signature. Each envelope seed starts with one byte, 0, 1 or 2, ahead of its text; the two sync
  // seeds share the 2.
  const auto trust = w::sign(w::root(), "root-1", dist::kTrustDomain, canonical_of(w::manifest()));
  ok &= save(root + "/envelope/trust_envelope", std::string(1, '\0') + core::json::write(trust.to_json()));
  ok &= save(root + "/envelope/manifest_payload", std::string(1, '\1') + canonical_of(w::manifest()));
  // The bundle and the sync are separated by a NUL.
  ok &= save(root + "/envelope/sync_with_bundle",
             std::string(1, '\2') + canonical_of(w::bundle()) + '\0' + canonical_of(w::sync()));
  // A sync with no bundle must not name one, so the digest is cleared and the status changed along
  // with it. In the seed the NUL follows the first byte directly, which leaves the bundle part
  // empty.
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
  // Public key, signature and message are joined as raw bytes with no separator or length between
  // them, so a reader has to know the sizes of the first two.
  std::string signed_text(key.public_key().begin(), key.public_key().end());
  signed_text.append(signature.begin(), signature.end());
  ok &= save(root + "/keys/signature", signed_text + message);

  // A retained-state answer as the service writes it: the digest is the consumed record's own.
  {
    const core::json::Value consumed{{"state", "consumed"}, {"closed_at", 1'700'000'100}};
    const core::json::Value configuration{{"provider_id", "quillspan-local-ollama"}};
    // The configuration is the same value here and in the body below, and the digest is computed
    // from the consumed record that the body carries, so the parts agree with each other.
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
    // The range fits the complete recording above: events 2 and 3 are its outputs 1 and 2, which
    // cover offsets 5 to 18.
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
    // Asked for the same number as the schema version above; change the two together.
    p.compiler_version = terminal::context::compiler_version(4);
    p.origin = "https://app.example.com";
    p.owner_id = "user-1";
    p.tenant_id = "tenant-1";
    p.workspace_id = "workspace-1";
    p.device_id = "device-1";
    terminal::Exclusion left{{terminal::SummarySelection{c.recording_id, 1, 9, 256, std::nullopt}},
                             std::nullopt, "range_unavailable"};
    // Lists the source of the item and that of the exclusion, so each requested source is
    // accounted for in the preview, either as content or as left out.
    p.request = {{item.citation.source(), left.source}, 4096, 4096};
    p.items = {item};
    // The last field to be filled: the identity is sealed next, and a change to the preview after
    // that would not be part of what was sealed.
    p.exclusions = {left};
    (void)terminal::context::seal_identity(p);
    // Copies by pointer and size, so the text may hold any byte. The encoding must succeed, as the
    // result is dereferenced unchecked.
    auto text = [](const auto& record) {
      auto encoded = terminal::encode(record);
      return std::string(encoded->data(), encoded->size());
    };
    ok &= save(root + "/records/context_preview", "context_preview\n" + text(p));
    ok &= save(root + "/records/context_item", "context_item\n" + text(item));
    ok &= save(root + "/records/context_request", "context_request\n" + text(p.request));
    terminal::PinnedDocument d;
    // Origin, owner, tenant, workspace and device are taken over from the preview, so both records
    // belong to the same place.
    d.origin = p.origin;
    d.owner_id = p.owner_id;
    d.tenant_id = p.tenant_id;
    d.workspace_id = p.workspace_id;
    d.device_id = p.device_id;
    d.name = "notes.txt";
    d.text = core::secret_string("one\ntwo\n");
    // Computed from the text as just set; a change to the text has to come before this line.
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
  // Starts as a refusal and is then overwritten field by field, so any field not named below keeps
  // the value that deny() gave it.
  auto allow = boundary::Receipt::deny(boundary::code::kDefaultDeny);
  allow.application_decision = "Allow";
  allow.code = "allowed";
  allow.risk = "low";
  allow.input_digest = std::string(64, 'a');
  allow.cedar = orvex_terminal_policy::cedar::CedarResult{"Allow", {"policy0"}, {}};
  allow.obligations = {"record_session", "review"};
  allow.fallback_authorized = true;
  ok &= receipt_seed("allow", allow);
  // Built in a lambda called on the spot, because the Cedar result has to be set on the receipt
  // after deny() has made it.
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
  // The frozen record, the claim, the report and the engine below are all made from this one plan,
  // so the batch seeds fit together.
  const auto plan = bp::plan(4, 2, 2);
  const auto plan_text = core::json::write(plan.to_json());
  const auto plan_digest = *plan.digest();
  ok &= save(root + "/records/batch_plan", "batch_plan\n" + plan_text);
  ok &= save(root + "/records/batch_plan_text", "batch_plan_text\n" + plan_text);
  // From here on the name record means this value within main and hides the helper record(), so
  // seeds are written with save(). The plan sits inside the request, with its tenant, workspace
  // and digest repeated on the record, and the record is created 5 seconds after the request was
  // issued.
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
  // The reply is joined as text around the record already written out, so the record inside it is
  // byte for byte that of the seed before.
  ok &= save(root + "/records/batch_frozen_reply",
             "batch_frozen_reply\n{\"entry\":{\"record\":" + record_text + ",\"digest\":\"" +
                 bp::digest("review") +
                 "\",\"status\":\"frozen\",\"approval_available\":false,"
                 "\"dispatch_authorized\":false}}");
  // The index, the request id and the grant all refer to item 0, and the grant is made for the
  // digest of this plan.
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
  // The review digest is computed from the canonical record, and the engine below is created with
  // that same digest.
  bc::Binding binding{.record = record,
                      .review_digest = *orvex_terminal_policy::canonical::digest(record.to_json()),
                      .original_public_digest = bp::digest("key")};
  auto engine = batch::Engine::create(plan, binding.review_digest, 1'700'000'010);
  // The first event of a journal: its snapshot digest is that of the engine just created, and its
  // time is the one the engine was created with.
  bc::Event created{.data = {.sequence = 1,
                             .at = 1'700'000'010,
                             .action = bc::Action::of(bc::Action::Kind::created),
                             .snapshot_digest = *engine->snapshot().digest()}};
  // The hash covers the data and not the event around it, so it can only be set once the data is
  // complete.
  created.hash = *orvex_terminal_policy::canonical::digest(created.data.to_json());
  const bc::State state{.schema_version = 1, .binding = binding, .events = {created}};
  ok &= save(root + "/records/batch_journal_state", "batch_journal_state_text\n" + *state.canonical());
  ok &= save(root + "/records/batch_journal_event",
             "batch_journal_event\n" + core::json::write(created.to_json()));

  // Runbook audit delivery records as the delivery writes them: the empty record of a journal
  // and one that has an acknowledgement behind it, as a value and as the stored file text.
  {
    namespace rb_audit = terminal_runbook_broker::audit;
    // Hides the batch record within this block. It is written once with no delivery behind it,
    // then filled in and written again.
    rb_audit::Delivery record;
    record.binding.tenant_id = "tenant-1";
    record.binding.workspace_id = "ws";
    record.runbook = core::json::Value::object();
    ok &= save(root + "/records/runbook_audit_delivery_empty",
               "runbook_audit_delivery\n" + core::json::write(record.to_json()));
    // These four fields are set together, as they describe one acknowledged observation. The two
    // sequences are counted apart: the first delivery of this journal has receipt 57.
    record.delivered_sequence = 1;
    record.source_hash = std::string(64, 'a');
    record.receipt_sequence = 57;
    record.receipt_digest = std::string(64, 'b');
    ok &= save(root + "/records/runbook_audit_delivery_one",
               "runbook_audit_delivery\n" + core::json::write(record.to_json()));
    // The same JSON as the seed before, given to the reader that takes the stored file's text.
    ok &= save(root + "/records/runbook_audit_delivery_text",
               "runbook_audit_delivery_text\n" + core::json::write(record.to_json()));
  }
  // Each group runs even if one before it has failed, so a single run writes as many seeds as it
  // can.
  ok &= write_trail_seeds(root);
  ok &= write_journal_seeds(root);
  ok &= write_review_seeds(root);
  ok &= write_consent_seeds(root);
  ok &= write_runbook_proof_seeds(root);
  ok &= write_stream_seeds(root);
  return ok ? 0 : 1;
}
