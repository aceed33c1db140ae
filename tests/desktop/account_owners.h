// Test doubles for the owners an account change resets: each records what happened to it, in
// one shared journal, so a test can check the order of the whole reset.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop_api.h"

namespace test_support {

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class RecordingOwner final : public desktop_api::AccountOwner {
 public:
  RecordingOwner(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void reset_for_account_change() noexcept override { journal_.add(name_); }

 private:
  Journal& journal_;
  std::string name_;
};

// A sign-in host that, when cancelled, also proves the client's locks are released by reading
// the cookie (a held lock would deadlock here).
class RecordingHost final : public desktop_api::SignInHost {
 public:
  RecordingHost(Journal& journal, std::string name, const desktop_api::DesktopApiClient& client)
      : journal_(journal), name_(std::move(name)), client_(client) {}
  void cancel() noexcept override {
    (void)client_.session_cookie();
    journal_.add("cancel " + name_);
  }

 private:
  Journal& journal_;
  std::string name_;
  const desktop_api::DesktopApiClient& client_;
};

inline desktop_api::AccountOwners recording_owners(Journal& journal,
                                                   const desktop_api::DesktopApiClient& client) {
  return {.reviews = std::make_shared<RecordingOwner>(journal, "reviews"),
          .local_ai = std::make_shared<RecordingOwner>(journal, "local_ai"),
          .personal = std::make_shared<RecordingOwner>(journal, "personal"),
          .local_authorities = std::make_shared<RecordingOwner>(journal, "authorities"),
          .oidc = std::make_shared<RecordingHost>(journal, "oidc", client),
          .google = std::make_shared<RecordingHost>(journal, "google", client)};
}

inline const std::vector<std::string> kFullReset = {"reviews",     "local_ai",    "personal",
                                                    "authorities", "cancel oidc", "cancel google"};
inline const std::vector<std::string> kResetWithoutCancel = {"reviews", "local_ai", "personal",
                                                             "authorities"};

}  // namespace test_support
