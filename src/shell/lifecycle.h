// The run and window events of the application and the two shut-down sequences.
//
//   Sequence A (an exit request with no local-AI work, and the final exit): clear the personal-AI
//   owner, cancel the organization and Google sign-ins, raise the Google Drive authorization
//   cancel flag, close all terminal sessions, then the command broker, the batch broker and the
//   audit host.
//   Sequence B (the "main" window destroyed): cancel both sign-ins, clear the live AI request,
//   disable the local-AI owner, clear the personal-AI owner, raise the cancel flag, then close
//   sessions, command broker, batch broker and audit host.
//
// Each step looks its owner up when it runs and tolerates repetition. The owners are reached
// through ShutdownOwners, so the order can be checked with recording doubles.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application_handle.h"
#include "platform/web_app.h"

namespace shell {

class ShutdownOwners {
 public:
  virtual ~ShutdownOwners() = default;
  virtual void personal_ai_clear() = 0;            // PersonalOwner::clear
  virtual void organization_sign_in_cancel() = 0;  // desktop_oidc::Host::cancel
  virtual void google_sign_in_cancel() = 0;        // desktop_google::Host::cancel
  virtual void raise_oauth_cancel() = 0;           // service_oauth::CANCEL, release store
  virtual void sessions_close_all() = 0;           // terminal::session::Host::close_all
  virtual void command_broker_close_all() = 0;     // terminal_command_broker::Broker::close_all
  virtual void batch_broker_close_all() = 0;       // terminal_batch_broker::Broker::close_all
  virtual void audit_host_close_all() = 0;         // terminal_audit::AuditHost::close_all
  virtual void live_request_clear() = 0;           // NativeRequestReviews::clear_live
  virtual void local_ai_disable() = 0;             // LocalAiOwner::disable (no wait)
  virtual bool local_ai_has_work() = 0;            // LocalAiOwner::has_work
  virtual void local_ai_disable_and_wait() = 0;    // LocalAiOwner::disable_and_wait
};

// The owners as the shared state objects hold them. Each step is a no-op until its owner is
// part of the program.
class StateOwners final : public ShutdownOwners {
 public:
  explicit StateOwners(platform::ApplicationHandle app) : app_(std::move(app)) {}
  void personal_ai_clear() override;
  void organization_sign_in_cancel() override;
  void google_sign_in_cancel() override;
  void raise_oauth_cancel() override;
  void sessions_close_all() override;
  void command_broker_close_all() override;
  void batch_broker_close_all() override;
  void audit_host_close_all() override;
  void live_request_clear() override;
  void local_ai_disable() override;
  bool local_ai_has_work() override;
  void local_ai_disable_and_wait() override;

 private:
  platform::ApplicationHandle app_;
};

// Receives each URL the system opens in the application (the organization sign-in callback
// among them), on the main thread.
using UrlReceiver = std::function<void(const platform::ApplicationHandle&, const std::string&)>;

class Lifecycle {
 public:
  Lifecycle(platform::ApplicationHandle app, std::shared_ptr<ShutdownOwners> owners,
            UrlReceiver receiver)
      : app_(std::move(app)), owners_(std::move(owners)), receiver_(std::move(receiver)) {}

  void sequence_a();
  void sequence_b();

  const platform::ApplicationHandle& app() const { return app_; }
  ShutdownOwners& owners() { return *owners_; }
  const UrlReceiver& receiver() const { return receiver_; }
  // Set while one exit wait for local-AI work runs; cleared when it ends.
  std::atomic<bool>& waiting_for_local_ai() { return waiting_for_local_ai_; }

 private:
  platform::ApplicationHandle app_;
  std::shared_ptr<ShutdownOwners> owners_;
  UrlReceiver receiver_;
  std::atomic<bool> waiting_for_local_ai_{false};
};

}  // namespace shell

namespace run {

// Exit requested: with no local-AI work, sequence A and the exit goes ahead. With work, the
// exit is prevented; the first such request clears the live AI request and starts one wait on
// the blocking pool that disables the local-AI owner, waits until it is idle, and asks for exit
// with status 0.
void on_exit_requested(shell::Lifecycle& lifecycle, platform::ExitRequest& request);
// The event loop is ending.
void on_exit(shell::Lifecycle& lifecycle);
// Each URL, in order, to the receiver.
void on_urls_opened(shell::Lifecycle& lifecycle, const std::vector<std::string>& urls);
// Sequence B when the window labelled exactly "main" is destroyed.
void on_window_destroyed(shell::Lifecycle& lifecycle, const std::string& label);

}  // namespace run
