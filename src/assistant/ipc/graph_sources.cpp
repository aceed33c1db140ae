#include "assistant/ipc/graph_sources.h"

#include <map>
#include <optional>
#include <string>

#include "assistant/context/context_graph.h"
#include "core/uuid.h"
#include "desktop/sentences.h"

namespace terminal::ipc {
namespace {

constexpr std::string_view kNotFound = "Terminal metadata request denied (404).";
constexpr std::string_view kAccountChanged = "Terminal account session changed.";

// Neither an answer nor a refusal arrived: the fetch stops and keeps what it has.
bool offline(std::string_view sentence) {
  return sentence.starts_with(desktop_api::sentences::kUnableToReach) ||
         sentence.starts_with(desktop_api::sentences::kUnableToRead);
}

}  // namespace

core::Result<context::FactMap> graph_sources(desktop_api::DesktopApiClient& client,
                                             const SessionReference& reference,
                                             const Binding& binding,
                                             const std::vector<ContextSource>& sources,
                                             const core::CancelFlag* cancel) {
  context::FactMap facts;
  // Keyed by the revision id exactly as written: two spellings of one UUID are two revisions.
  std::map<std::string, std::optional<core::json::Value>> answers;
  for (const ContextSource& source : sources) {
    const GraphSelection* selection = source.as<GraphSelection>();
    if (selection == nullptr) continue;
    if (!core::is_uuid(selection->revision_id) || !context_graph::id(selection->asset_id))
      return core::fail(std::string(kGraphSelectionInvalid));
    auto cached = answers.find(selection->revision_id);
    if (cached == answers.end()) {
      const std::string path = QS_TRY(reference.scope.path());
      // The id goes into the route as the selection holds it; every accepted form is made of
      // hex digits, hyphens, braces and "urn:uuid:", none of which can leave the segment.
      const std::string route = path + "/targets/revisions/" + selection->revision_id;
      auto answer = client.terminal_json_limited(reference.origin, route, kGraphRevisionLimit,
                                                 cancel);
      if (answer) {
        cached = answers.emplace(selection->revision_id, std::move(*answer)).first;
      } else if (offline(answer.error())) {
        return facts;
      } else if (answer.error() == kNotFound) {
        cached = answers.emplace(selection->revision_id, std::nullopt).first;
      } else {
        return core::fail(std::move(answer).error());
      }
    }
    if (cached->second) {
      ContextItem item = QS_TRY(context_graph::from_response(binding, *selection, *cached->second));
      facts.insert_or_assign(*selection, std::move(item));
    }
    if (client.account_generation() != binding.generation)
      return core::fail(std::string(kAccountChanged));
  }
  return facts;
}

}  // namespace terminal::ipc
