// The one audit host of the process: every archive verification the page asks for, by its
// request identity (a canonical lowercase UUID). It admits a run (`begin`), lets the page cancel
// a run or a run not yet started (`cancel`), and is closed for good at shut-down (`close_all`).
//
//   auto run = QS_TRY(host.begin(request_id));    // held for the whole verification
//   QS_TRY(run.current());                        // between steps: cancelled or over 300 s?
//   // dropping the run retires the identity; it stays refused until 600 s after its start
//
// At most 64 known identities and 2 active runs. One mutex guards the map and is held only
// inside the host's own operations; `closed` and the cancel flags are atomics, so the checks
// between steps never block.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace terminal_audit {

inline constexpr std::string_view kInvalidRequest = "Invalid archive request identity.";
inline constexpr std::string_view kWindowClosed = "Audit window closed.";
inline constexpr std::string_view kStateUnavailable = "Archive request state unavailable.";
inline constexpr std::string_view kRefused =
    "Archive request cancelled, already used or capacity unavailable.";
inline constexpr std::string_view kCapacity = "Archive request capacity unavailable.";
inline constexpr std::string_view kCancelled =
    "Archive cancelled or its time limit elapsed. Previous protected evidence remains available.";
inline constexpr std::string_view kChanged =
    "Application identity or window changed. Audit verification was not confirmed.";

inline constexpr std::size_t kMaxRequests = 64;
inline constexpr std::size_t kMaxActive = 2;
inline constexpr std::chrono::seconds kRunLimit{300};
inline constexpr std::chrono::seconds kRetention{600};

[[nodiscard]] core::Status request_id(std::string_view text);

class AuditHost;

class Run {
 public:
  Run(Run&& other) noexcept;
  Run& operator=(Run&&) = delete;
  Run(const Run&) = delete;
  ~Run();

  // Fails once the run was cancelled or more than 300 seconds have passed since it started.
  [[nodiscard]] core::Status current() const;
  const std::string& request_id() const { return request_id_; }

 private:
  friend class AuditHost;
  Run(std::string id, core::Instant started, AuditHost* host,
      std::shared_ptr<std::atomic<bool>> cancel)
      : request_id_(std::move(id)), started_(started), host_(host), cancel_(std::move(cancel)) {}
  std::string request_id_;
  core::Instant started_;
  AuditHost* host_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

class AuditHost {
 public:
  explicit AuditHost(const core::Clock& clock = core::system_clock()) : clock_(clock) {}

  [[nodiscard]] core::Result<Run> begin(std::string_view id);
  [[nodiscard]] core::Status cancel(std::string_view id);
  void close_all();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // For tests: entries in the map, and how many are active.
  std::size_t size() const;
  std::size_t active() const;

 private:
  friend class Run;
  struct Request {
    core::Instant started;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool active = false;
  };
  void prune();  // caller holds mu_
  void release(const std::string& id) noexcept;

  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Request> requests_;
  bool unusable_ = false;
  std::atomic<bool> closed_{false};
};

// The still-current check of the audit commands: the host is open and the account generation
// is still the one read at the command's start.
[[nodiscard]] core::Status current(const AuditHost& host, std::uint64_t generation_now,
                                   std::uint64_t generation);

}  // namespace terminal_audit
