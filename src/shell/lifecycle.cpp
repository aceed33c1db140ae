#include "shell/lifecycle.h"

#include "batch/terminal_batch_broker.h"
#include "audit/terminal_audit_host.h"
#include "commands/terminal_command_broker.h"
#include "connections/service_oauth.h"
#include "desktop/desktop_api.h"
#include "shell/configuration.h"
#include "terminal/host.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/owners/local_ai_owner.h"
#include "assistant/owners/personal_owner.h"

namespace shell {

void StateOwners::organization_sign_in_cancel() {
  if (auto* client = app_.shared_state().try_get<desktop_api::DesktopApiClient>()) {
    if (auto host = client->organization_host()) host->cancel();
  }
}

void StateOwners::google_sign_in_cancel() {
  if (auto* client = app_.shared_state().try_get<desktop_api::DesktopApiClient>()) {
    if (auto host = client->google_host()) host->cancel();
  }
}

void StateOwners::sessions_close_all() {
  if (auto* host = app_.shared_state().try_get<terminal::session::Host>()) host->close_all();
}

void StateOwners::command_broker_close_all() {
  if (auto* broker = app_.shared_state().try_get<terminal_command_broker::Broker>()) {
    broker->close_all();
  }
}

void StateOwners::batch_broker_close_all() {
  if (auto* broker = app_.shared_state().try_get<terminal_batch_broker::Broker>()) {
    broker->close_all();
  }
}

void StateOwners::audit_host_close_all() {
  if (auto* host = app_.shared_state().try_get<terminal_audit::AuditHost>()) host->close_all();
}

// A waiting Drive sign-in notices the flag within one poll and ends.
void StateOwners::raise_oauth_cancel() {
  service_oauth::CANCEL.store(true, std::memory_order_release);
}

void StateOwners::personal_ai_clear() {
  if (auto* owner = app_.shared_state().try_get<terminal::personal_owner::PersonalOwner>()) {
    owner->clear();
  }
}

void StateOwners::live_request_clear() {
  using terminal::context_request_ownership::NativeRequestReviews;
  if (auto* owner = app_.shared_state().try_get<NativeRequestReviews>()) owner->clear_live();
}

void StateOwners::local_ai_disable() {
  if (auto* owner = app_.shared_state().try_get<terminal::local_ai_owner::LocalAiOwner>()) {
    owner->disable();
  }
}

bool StateOwners::local_ai_has_work() {
  auto* owner = app_.shared_state().try_get<terminal::local_ai_owner::LocalAiOwner>();
  return owner != nullptr && owner->has_work();
}

void StateOwners::local_ai_disable_and_wait() {
  if (auto* owner = app_.shared_state().try_get<terminal::local_ai_owner::LocalAiOwner>()) {
    owner->disable_and_wait();
  }
}

void Lifecycle::sequence_a() {
  ShutdownOwners& o = *owners_;
  o.personal_ai_clear();
  o.organization_sign_in_cancel();
  o.google_sign_in_cancel();
  o.raise_oauth_cancel();
  o.sessions_close_all();
  o.command_broker_close_all();
  o.batch_broker_close_all();
  o.audit_host_close_all();
}

void Lifecycle::sequence_b() {
  ShutdownOwners& o = *owners_;
  o.organization_sign_in_cancel();
  o.google_sign_in_cancel();
  o.live_request_clear();
  o.local_ai_disable();
  o.personal_ai_clear();
  o.raise_oauth_cancel();
  o.sessions_close_all();
  o.command_broker_close_all();
  o.batch_broker_close_all();
  o.audit_host_close_all();
}

}  // namespace shell

namespace run {

void on_exit_requested(shell::Lifecycle& lifecycle, platform::ExitRequest& request) {
  if (!lifecycle.owners().local_ai_has_work()) {
    lifecycle.sequence_a();
    return;
  }
  request.prevent();
  if (lifecycle.waiting_for_local_ai().exchange(true, std::memory_order_acq_rel)) return;
  lifecycle.owners().live_request_clear();
  shell::Lifecycle* l = &lifecycle;
  lifecycle.app().spawn_blocking([l] {
    l->owners().local_ai_disable_and_wait();
    // The wait is over: a later quit that finds new local-AI work may start a new one.
    l->waiting_for_local_ai().store(false, std::memory_order_release);
    l->app().exit(0);
  });
}

void on_exit(shell::Lifecycle& lifecycle) { lifecycle.sequence_a(); }

void on_urls_opened(shell::Lifecycle& lifecycle, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (lifecycle.receiver()) lifecycle.receiver()(lifecycle.app(), url);
  }
}

void on_window_destroyed(shell::Lifecycle& lifecycle, const std::string& label) {
  if (label == shell::kMainWindowLabel) lifecycle.sequence_b();
}

}  // namespace run
