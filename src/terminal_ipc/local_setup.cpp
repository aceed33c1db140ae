#include "terminal_ipc/local_setup.h"

#include <string>

namespace terminal::ipc::local_setup {

core::Result<Binding> owner(const AuthorityContext& context, const SessionReference& reference,
                            std::string_view /*attachment_id*/) {
  // The role, session and account checks that follow belong to the validation path, which
  // this build does not carry.
  QS_TRY(authority_existing(context, reference));
  return core::fail(std::string(kNotConfigured));
}

core::Result<core::json::Value> run(const AuthorityContext& context,
                                    const SessionReference& reference,
                                    std::string_view attachment_id, bool /*prepare*/) {
  QS_TRY(owner(context, reference, attachment_id));
  return core::fail(std::string(kNotConfigured));
}

}  // namespace terminal::ipc::local_setup
