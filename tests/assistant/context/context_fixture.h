// Builders of well-formed context records for the context tests: a binding, redacted items of
// each kind and a finished preview whose counts, digest and id are derived as a compiler does.
#pragma once

#include <string>
#include <vector>

#include "assistant/context/context_commands.h"
#include "assistant/context/context_records.h"
#include "assistant/redaction/context_redaction.h"
#include "assistant/context/context_validation.h"
#include "core/uuid.h"
#include "provider/terminal_provider.h"

namespace context_fixture {

using namespace terminal;

inline Binding binding() {
  return Binding{.origin = "https://service.example",
                 .tenant_id = "tenant-1",
                 .workspace_id = "workspace-1",
                 .owner_id = "owner-1",
                 .device_id = "device-1",
                 .session_id = "5b0d1c32-8f7e-4d7a-9a53-6c2b1f0e4d11",
                 .generation = 3};
}

inline const std::string kRecording = "0b8a5f4e-3c2d-4e1f-9a8b-7c6d5e4f3a21";
inline const std::string kSession = "5b0d1c32-8f7e-4d7a-9a53-6c2b1f0e4d11";

inline std::string digest_of(std::string_view text) { return context::hash(text); }

inline Citation recording_citation(std::uint64_t first, std::uint64_t last) {
  Citation c;
  c.recording_id = kRecording;
  c.session_id = kSession;
  c.first_event = first;
  c.last_event = last;
  c.first_sequence = first;
  c.last_sequence = last;
  c.start_offset = 10 * first;
  c.end_offset = 10 * last + 10;
  c.source_digest = digest_of("range " + std::to_string(first));
  c.inferred_boundary = true;
  return c;
}

// A recording item as a reader gives it (projected text, no redaction), then redacted.
inline ContextItem redacted(ContextCitation citation, std::string_view projected_text) {
  ContextItem item{std::move(citation), core::secret_string(projected_text), std::nullopt};
  auto applied = context_redaction::apply(item);
  EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error());
  return item;
}

inline ContextItem recording_item(std::uint64_t first, std::uint64_t last,
                                  std::string_view text = "ls -la\\u{d}\ntotal 0\n") {
  return redacted({recording_citation(first, last)}, text);
}

inline ContextSource range_source(std::uint64_t first, std::uint64_t last, bool snapshot = false) {
  return {SourceSelection{kRecording, first, last, snapshot}};
}

inline CommandCitation command_citation() {
  CommandCitation c;
  c.command_recording = recording_citation(4, 6);
  context_commands::CommandRange range{4, 6, 4, 6, 40, 70, std::uint8_t{0}};
  c.command_range_id = range.id(kRecording);
  c.reported_exit_status = 0;
  c.basis = "inferred_osc133_output_markers";
  c.execution_authority = false;
  return c;
}

inline terminal_provider::SelectedProfile profile() {
  terminal_provider::Profile p{.schema_version = 1,
                               .provider_id = "local",
                               .kind = "ollama",
                               .label = "Local",
                               .endpoint = "http://127.0.0.1:11435/v1",
                               .models = {{.model_id = "qwen2.5:14b-instruct",
                                           .upstream = "http://127.0.0.1:11435/v1",
                                           .capabilities = {true, true, false}}}};
  return {.profile = p, .registry_generation = 7, .capability = "json"};
}

// A preview of the given version with these items and exclusions; the request is their sources
// in order (items first), budgets at their largest unless given.
inline ContextPreview preview(std::uint8_t version, std::vector<ContextItem> items,
                              std::vector<Exclusion> exclusions = {},
                              std::uint64_t budget = 1'048'576) {
  ContextPreview p;
  p.schema_version = version;
  p.compiler_version = context::compiler_version(version);
  const Binding b = binding();
  p.origin = b.origin;
  p.owner_id = b.owner_id;
  p.tenant_id = b.tenant_id;
  p.workspace_id = b.workspace_id;
  p.device_id = b.device_id;
  for (const auto& item : items) p.request.sources.push_back(item.citation.source());
  for (const auto& e : exclusions) p.request.sources.push_back(e.source);
  p.request.byte_budget = budget;
  p.request.token_allowance = std::min<std::uint64_t>(budget, 1'000'000);
  p.items = std::move(items);
  p.exclusions = std::move(exclusions);
  EXPECT_TRUE(context::seal_identity(p).has_value());
  return p;
}

inline ContextPreview basic_preview() {
  return preview(4, {recording_item(1, 3)},
                 {Exclusion{range_source(7, 9), std::nullopt, "range_unavailable"}});
}

}  // namespace context_fixture
