// Compiling a context request into a redacted, budgeted preview, and proving later that the
// sources of a saved preview still read back to exactly what was saved.
//
//   context::StoreContext store{recordings, documents, contexts, binding, key, &facts};
//   auto preview = QS_TRY(context::compile_with_store(store, request));
//   auto matches = QS_TRY(context::recheck_with_store(store, preview));
//
// Every source read ends in one of three outcomes: an item, an exclusion reason (the source is
// left out and the operation goes on) or a failure sentence (the operation ends).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "assistant/context/context_records.h"
#include "core/result.h"
#include "terminal/records.h"

namespace terminal::context {

struct Reason {
  std::string code;
};
struct Failure {
  std::string sentence;
};
using SourceRead = std::variant<ContextItem, Reason, Failure>;

// Recording bytes read by one compile, re-check or citation lookup.
struct ScanTotal {
  std::uint64_t bytes = 0;
};

using FactMap = std::map<GraphSelection, ContextItem>;

struct StoreContext {
  std::string recordings;
  std::string documents;
  std::string contexts;
  Binding binding;
  std::span<const std::uint8_t> workspace_key;
  const FactMap* facts = nullptr;
};

[[nodiscard]] SourceRead read_source(const std::string& recordings, const Binding& binding,
                                     std::span<const std::uint8_t> workspace_key,
                                     const SourceSelection& selection, ScanTotal& total);

[[nodiscard]] SourceRead read_summary(const std::string& recordings, const std::string& contexts,
                                      const Binding& binding,
                                      std::span<const std::uint8_t> workspace_key,
                                      const SummarySelection& selection, ScanTotal& total);

[[nodiscard]] core::Result<ContextPreview> compile_with_store(const StoreContext& store,
                                                              const ContextRequest& request);

// The re-read item when it still equals the saved one, nullopt when it does not or cannot be
// read, or a sentence.
[[nodiscard]] core::Result<std::optional<ContextItem>> matching_source(
    const StoreContext& store, std::uint8_t schema_version, const ContextItem& saved,
    ScanTotal& total);

[[nodiscard]] core::Result<std::vector<bool>> recheck_with_store(const StoreContext& store,
                                                                 const ContextPreview& preview);

// The gate before a reviewed request is built: validation and an exact re-read of every item.
[[nodiscard]] core::Status review_gate(const StoreContext& store, const ContextPreview& preview);

// Runs the request review once the gate holds; its result or sentence is passed on unchanged.
template <class Review>
auto review_with_store(const StoreContext& store, const ContextPreview& preview,
                       const terminal_provider::SelectedProfile& destination,
                       std::string_view question, Review&& review)
    -> decltype(review(store.binding, preview, destination, question)) {
  if (auto gate = review_gate(store, preview); !gate) return std::unexpected(gate.error());
  return review(store.binding, preview, destination, question);
}

[[nodiscard]] core::Result<ContextPreview> prepare_destination(
    const Binding& binding, const ContextPreview& preview,
    const terminal_provider::SelectedProfile& destination);

[[nodiscard]] core::Result<ContextPreview> prepare_with_store(
    const StoreContext& store, const ContextPreview& preview,
    const terminal_provider::SelectedProfile& destination);

// The item read now (for a summary, the whole redacted range), nullopt for unavailable, or a
// sentence.
[[nodiscard]] core::Result<std::optional<ContextItem>> resolve_citation(
    const StoreContext& store, const ContextPreview& preview, std::size_t index);

}  // namespace terminal::context
