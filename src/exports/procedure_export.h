// Procedure exports: a runnable script (PowerShell or POSIX shell) or a document (Word or PDF)
// saved where the user chooses. Each save carries an export identity so the web application can
// withdraw it while its dialog is open; the pending saves live in one process-wide registry.
//
// A cancel is answered in place on the main thread, so the registry lock is never held while a
// dialog waits; it is held across the final write, so a cancel can never land between the last
// check and the write.
//
//   QS_TRY(procedure_export::register_export(id));
//   if (!procedure_export::export_active(id)) ...          // cancelled before its dialog
//   procedure_export::finish_export(id);
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/sync.h"
#include "exports/plan_export.h"

namespace procedure_export {

inline constexpr std::size_t kMaxPending = 128;
inline constexpr std::chrono::seconds kCancelledKept{600};

struct Entry {
  bool cancelled = false;
  core::Instant stamp{};
};

// The pending saves by export identity, exactly as received.
class Registry {
 public:
  explicit Registry(core::Clock& clock = core::system_clock()) : clock_(&clock) {}

  [[nodiscard]] core::Status register_export(const std::string& id);
  [[nodiscard]] bool export_active(const std::string& id);
  void finish_export(const std::string& id);
  // Registers the identity if needed and marks it cancelled now.
  [[nodiscard]] core::Status cancel(const std::string& id);

  // The lock the final write is made under; its value is the entries.
  core::Mutex<std::map<std::string, Entry, std::less<>>>& entries() { return entries_; }
  core::Clock& clock() const { return *clock_; }

 private:
  core::Clock* clock_;
  core::Mutex<std::map<std::string, Entry, std::less<>>> entries_;
};

// The process-wide registry, created empty on first use.
Registry& exports();

[[nodiscard]] core::Result<std::string> validate_export(std::string_view file_name,
                                                        std::span<const std::uint8_t> content);

inline core::Status register_export(const std::string& id) { return exports().register_export(id); }
inline bool export_active(const std::string& id) { return exports().export_active(id); }
inline void finish_export(const std::string& id) { exports().finish_export(id); }

// The body of `cancel_procedure_export`: JSON null, or one sentence.
[[nodiscard]] core::Result<core::json::Value> cancel_procedure_export(
    const platform::CallingWindow& window, const std::string& id, Registry& registry = exports());

// The body of `save_procedure_export`.
[[nodiscard]] core::Result<core::json::Value> save_procedure_export(
    const plan_export::SaveEnv& env, const platform::CallingWindow& window,
    const std::string& file_name, std::span<const std::uint8_t> bytes, const std::string& id,
    Registry& registry = exports());

}  // namespace procedure_export
