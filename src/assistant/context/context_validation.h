// The check every saved or received context passes before anything trusts it: the format
// version its sources imply, its scope, its request limits, each citation's form, the exact
// cover of the requested sources by items and exclusions, the byte counts, the content digest
// and the context id, all rederived without reading a source.
//
//   QS_TRY(context::validate_preview(preview, binding, file_id));
#pragma once

#include <string_view>

#include "assistant/context/context_records.h"
#include "core/result.h"
#include "terminal/records.h"

namespace terminal::context {

// Nothing, or the sentence of the first rule broken. Only the binding's origin, owner, tenant,
// workspace and device are compared.
[[nodiscard]] core::Status validate_preview(const ContextPreview& preview, const Binding& binding,
                                            std::string_view expected_id);

// "orvex-context-local-{n}".
[[nodiscard]] std::string compiler_version(std::uint8_t version);

// Fills content_bytes, token_upper_estimate, content_digest and context_id of a preview whose
// other fields are set, as every producer must.
[[nodiscard]] core::Status seal_identity(ContextPreview& preview);

}  // namespace terminal::context
