// The remembered local recording authorities: for each terminal session, the binding that was
// last verified online, so that a recording of that session can still be opened while the
// service cannot be reached. An account change empties the map; a binding is only good while
// its account generation is the current one.
//
// Generic over the terminal binding record, which must carry the texts origin, tenant_id,
// workspace_id, owner_id, device_id, session_id and the std::uint64_t generation it was
// verified under:
//
//   auto authorities = std::make_shared<desktop_api::LocalAuthorities<terminal::Binding>>(client);
//   client.set_owners({..., .local_authorities = authorities, ...});
//   QS_TRY(authorities->remember_local_recording_authority(binding));
//   auto binding = QS_TRY(authorities->local_recording_authority(origin, tenant, ...));
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "desktop/sentences.h"

namespace desktop_api {

template <class Binding>
class LocalAuthorities final : public AccountOwner {
 public:
  // The client must outlive this object (it owns it through its owner slot).
  explicit LocalAuthorities(const DesktopApiClient& client) : client_(client) {}

  // The remembered binding of `session_id`, when it still belongs to the current account and
  // names the same origin, tenant, workspace and device (the owner is returned as remembered).
  [[nodiscard]] core::Result<Binding> local_recording_authority(std::string_view origin,
                                                                std::string_view tenant_id,
                                                                std::string_view workspace_id,
                                                                std::string_view device_id,
                                                                std::string_view session_id) const {
    const auto cookie = QS_TRY(client_.session_cookie());
    if (!cookie) return core::fail(std::string(sentences::kOfflineNeedsSession));
    Binding binding;
    {
      auto map = QS_TRY(map_.lock(sentences::kLocalAuthorityUnavailable));
      const auto it = map->find(std::string(session_id));
      if (it == map->end()) return core::fail(std::string(sentences::kNoLocalAuthority));
      binding = it->second;
    }
    if (binding.generation != client_.account_generation() || binding.origin != origin ||
        binding.tenant_id != tenant_id || binding.workspace_id != workspace_id ||
        binding.device_id != device_id)
      return core::fail(std::string(sentences::kOfflineScopeMismatch));
    return binding;
  }

  // Remembers a binding verified online under the current account; refused while signed out or
  // once the account has moved on.
  [[nodiscard]] core::Status remember_local_recording_authority(Binding binding) {
    const auto cookie = QS_TRY(client_.session_cookie());
    if (!cookie || binding.generation != client_.account_generation())
      return core::fail(std::string(sentences::kTerminalAccountChanged));
    auto map = QS_TRY(map_.lock(sentences::kLocalAuthorityUnavailable));
    std::string key = binding.session_id;
    map->insert_or_assign(std::move(key), std::move(binding));
    return {};
  }

  // A broken map is left as it is: its lookups fail anyway.
  void reset_for_account_change() noexcept override {
    if (auto map = map_.lock_unless_broken()) (*map)->clear();
  }

 private:
  const DesktopApiClient& client_;
  mutable core::Mutex<std::map<std::string, Binding>> map_;
};

}  // namespace desktop_api
