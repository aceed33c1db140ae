// Plan exports: the web application renders the file (CSV, Markdown, JSON or PDF) and hands the
// finished bytes over; the native side checks them, asks where to put them and writes them
// durably. The writer is shared with the procedure exports.
//
//   auto format = QS_TRY(plan_export::validate_export(name, bytes));   // "csv", "md", ...
//   QS_TRY(plan_export::write_export(chosen_path, bytes));            // temp file, flush, rename
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/calling_window.h"
#include "platform/dialogs.h"

namespace plan_export {

inline constexpr std::size_t kMaxContentBytes = 16'777'216;
inline constexpr std::size_t kMaxJsonNesting = 127;
inline constexpr std::string_view kTemporaryPrefix = ".orvex-export-";

// The export format ("csv", "md", "json" or "pdf"), or the sentence that refuses the name, the
// size or the content. Pure.
[[nodiscard]] core::Result<std::string> validate_export(std::string_view file_name,
                                                        std::span<const std::uint8_t> content);

// The file-name rule both exports share: `min_length` to 180 bytes, beginning with `prefix`,
// only ASCII letters, digits, ".", "_" and "-".
[[nodiscard]] bool valid_export_name(std::string_view file_name, std::string_view prefix,
                                     std::size_t min_length);
// The text after the last "." of a proposed name (the whole name when it has none).
[[nodiscard]] std::string_view name_extension(std::string_view file_name);

// One complete JSON value (white space around it, nothing after it), arrays and objects nested
// at most `max_nesting` deep. Checked as a stream: no document is built.
[[nodiscard]] bool is_json_document(std::span<const std::uint8_t> content,
                                    std::size_t max_nesting = kMaxJsonNesting);

// The extension of a chosen file: the text after the last "." of its final component; none when
// there is no "." or the only one starts the name. The bytes are returned as they are.
[[nodiscard]] std::optional<std::string> chosen_extension(const std::filesystem::path& path);

// Durable replace of `destination` by `content`: a private temporary file beside it, created
// exclusively without following a link, flushed, renamed over the destination, then the folder
// flushed. A destination that exists and is not a regular file is refused untouched. Blocking.
[[nodiscard]] core::Status write_export(const std::filesystem::path& destination,
                                        std::span<const std::uint8_t> content,
                                        core::FileLayer& files = core::posix_file_layer());

// What the command uses besides its arguments.
struct SaveEnv {
  platform::Dialogs* dialogs = nullptr;
  // Runs the dialog and the file work off the caller's thread (the blocking pool).
  std::function<void(std::function<void()>)> spawn_blocking;
  core::FileLayer* files = nullptr;  // nullptr: the real file system
};

// The body of `save_plan_export`: {"status": "saved", "file_bytes": N} or {"status":
// "cancelled"}, or one sentence.
[[nodiscard]] core::Result<core::json::Value> save_plan_export(
    const SaveEnv& env, const platform::CallingWindow& window, const std::string& file_name,
    std::span<const std::uint8_t> bytes);

}  // namespace plan_export
