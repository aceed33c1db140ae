// The committed process proof of a finished runbook step, read from its file's bytes against the
// step journal and the saved grant, as the history view reads a retained journal folder. The
// input is the proof file's bytes, then optionally a NUL and the journal file's text (without
// one, the fixture's own journal). An accepted proof is then verified against the device's
// signatures, as delivery does.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "commands/terminal_command_journal.h"
#include "fuzz.h"
#include "runbook/terminal_runbook_process_history.h"
#include "runbook_world.h"

namespace history = terminal_runbook_broker::process_history;
namespace journal = terminal_command_journal;

namespace {

// The journal file's content checks, as the journal store applies them when it loads the file.
std::optional<journal::State> stored_journal(std::string_view text) {
  auto state = journal::State::read_text(text);
  if (!state || !state->validate()) return std::nullopt;
  auto canonical = journal::canonical_state(*state);
  if (!canonical || *canonical != text) return std::nullopt;
  return std::move(*state);
}

}  // namespace

QS_FUZZ_ENTRY {
  static const std::string kFixtureJournal = fuzz::runbook_world::journal_text();
  const auto& run = fuzz::runbook_world::run();
  const std::string_view input = fuzz::text(data, size);
  const auto cut = input.find('\0');
  const std::string_view proof_text = input.substr(0, cut);
  const std::string_view journal_text =
      cut == std::string_view::npos ? std::string_view(kFixtureJournal) : input.substr(cut + 1);

  auto state = stored_journal(journal_text);
  if (!state) return 0;
  const history::GrantAuthority saved{.packet = run.packet, .grant = run.grant};
  // The local observation comes from the same journal, as the history view takes it.
  auto observation =
      journal::observe_runbook(*state, run.grant, run.packet.digest, run.packet.envelope);
  if (!observation) return 0;
  const core::json::Value server_grant{{"state", "consumed"},
                                       {"consumption_id", runbook_fixture::kConsumption}};
  auto candidate = history::read_bytes(proof_text, *state, saved, server_grant, *observation);
  if (!candidate) return 0;

  const auto events = journal::runbook_observations_of(*state);
  fuzz::check(std::equal(events.begin(), events.end(), candidate->events.begin(),
                         candidate->events.end(),
                         [](const auto& a, const auto& b) { return core::json::equal(a, b); }),
              "the candidate's events are the journal's own");
  fuzz::check(candidate->check_result(saved).has_value(), "an accepted proof keeps its result");
  const core::json::Value read = candidate->proof;
  auto verified = std::move(*candidate).verify(run.request_proof, saved);
  if (verified)
    fuzz::check(core::json::equal(*verified, read), "verification returns the proof it read");
  return 0;
}
