#include "exports/procedure_export.h"

#include "core/run_and_wait.h"
#include "core/utf8.h"
#include "core/uuid.h"

namespace procedure_export {
namespace {

constexpr std::string_view kMainWindow = "Procedure export requires the main window.";
constexpr std::string_view kNameOrSize = "Invalid procedure export name or size.";
constexpr std::string_view kFormat = "Invalid procedure export format.";
constexpr std::string_view kIdentity = "Invalid export identity.";
constexpr std::string_view kFull = "Too many pending exports. Close existing Save dialogs.";
constexpr std::string_view kUnavailable = "Export state unavailable.";
constexpr std::string_view kWorkerFailed = "Procedure save worker failed.";

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

core::json::Value cancelled() { return core::json::Value{{"status", "cancelled"}}; }

}  // namespace

Registry& exports() {
  static Registry registry;
  return registry;
}

core::Status Registry::register_export(const std::string& id) {
  if (!core::is_uuid(id)) return core::fail(std::string(kIdentity));
  auto entries = QS_TRY(entries_.lock(kUnavailable));
  const core::Instant now = clock_->now();
  std::erase_if(*entries, [&](const auto& item) {
    return item.second.cancelled && now - item.second.stamp > kCancelledKept;
  });
  if (entries->contains(id)) return {};
  if (entries->size() >= kMaxPending) return core::fail(std::string(kFull));
  entries->emplace(id, Entry{.cancelled = false, .stamp = now});
  return {};
}

bool Registry::export_active(const std::string& id) {
  auto entries = entries_.lock_unless_broken();
  if (!entries) return false;
  const auto found = (*entries)->find(id);
  return found != (*entries)->end() && !found->second.cancelled;
}

void Registry::finish_export(const std::string& id) {
  if (auto entries = entries_.lock_unless_broken()) (*entries)->erase(id);
}

core::Status Registry::cancel(const std::string& id) {
  QS_TRY(register_export(id));
  auto entries = QS_TRY(entries_.lock(kUnavailable));
  (*entries)[id] = Entry{.cancelled = true, .stamp = clock_->now()};
  return {};
}

core::Result<std::string> validate_export(std::string_view file_name,
                                          std::span<const std::uint8_t> content) {
  if (!plan_export::valid_export_name(file_name, "quillspan-procedure-", 20) || content.empty() ||
      content.size() > plan_export::kMaxContentBytes)
    return core::fail(std::string(kNameOrSize));
  const std::string_view extension = plan_export::name_extension(file_name);
  const std::string_view text = text_of(content);
  bool ok = false;
  if (extension == "sh") {
    ok = text.starts_with("#!/bin/sh\n") && core::utf8::is_valid(text);
  } else if (extension == "ps1") {
    ok = text.starts_with("$ErrorActionPreference") && core::utf8::is_valid(text);
  } else if (extension == "docx") {
    ok = text.starts_with(std::string_view("PK\x03\x04", 4));
  } else if (extension == "pdf") {
    ok = text.starts_with("%PDF-");
  }
  if (!ok) return core::fail(std::string(kFormat));
  return std::string(extension);
}

core::Result<core::json::Value> cancel_procedure_export(const platform::CallingWindow& window,
                                                        const std::string& id,
                                                        Registry& registry) {
  if (window.label() != "main") return core::fail(std::string(kMainWindow));
  QS_TRY(registry.cancel(id));
  return core::json::Value(nullptr);
}

core::Result<core::json::Value> save_procedure_export(const plan_export::SaveEnv& env,
                                                      const platform::CallingWindow& window,
                                                      const std::string& file_name,
                                                      std::span<const std::uint8_t> bytes,
                                                      const std::string& id, Registry& registry) {
  if (window.label() != "main") return core::fail(std::string(kMainWindow));
  const std::string format = QS_TRY(validate_export(file_name, bytes));
  QS_TRY(registry.register_export(id));
  core::FileLayer& files = env.files != nullptr ? *env.files : core::posix_file_layer();
  auto saved = core::run_and_wait<core::Result<core::json::Value>>(
      env.spawn_blocking, [&]() -> core::Result<core::json::Value> {
        if (!registry.export_active(id)) return cancelled();
        // No registry lock while the dialog is open: a cancel must get through meanwhile.
        const auto chosen = env.dialogs->save_file({.title = "Save Quillspan procedure",
                                                    .default_name = file_name,
                                                    .filters = {{"Procedure", {format}}},
                                                    .parent = window});
        if (!chosen) return cancelled();
        if (!chosen->is_local()) return core::fail("Choose a local file destination.");
        const auto extension = plan_export::chosen_extension(*chosen->path);
        if (!extension || !core::utf8::is_valid(*extension) || *extension != format)
          return core::fail("Use a ." + format + " file name.");
        auto entries = QS_TRY(registry.entries().lock(kUnavailable));
        const auto found = entries->find(id);
        if (found == entries->end() || found->second.cancelled) return cancelled();
        QS_TRY(plan_export::write_export(*chosen->path, bytes, files));
        return core::json::Value{{"status", "saved"},
                                 {"file_bytes", static_cast<std::uint64_t>(bytes.size())}};
      });
  registry.finish_export(id);
  if (!saved) return core::fail(std::string(kWorkerFailed));
  return std::move(*saved);
}

}  // namespace procedure_export
