#include "exports/plan_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/ascii.h"
#include "core/durable.h"
#include "core/run_and_wait.h"
#include "core/utf8.h"
#include "core/uuid.h"

namespace plan_export {
namespace {

constexpr std::string_view kNameOrSize = "The plan export name or size is invalid.";
constexpr std::string_view kFormat = "The plan export format is invalid.";
constexpr std::string_view kWorkerFailed = "The export save worker failed.";
constexpr std::string_view kLocalDestination = "Choose a local export destination.";
constexpr std::string_view kRegularFile = "Choose a regular file destination, not a link or directory.";
constexpr std::string_view kCreate = "Unable to create the export file.";
constexpr std::string_view kWrite = "Unable to write the complete export.";
constexpr std::string_view kFlush = "Unable to durably save the export.";
constexpr std::string_view kRename = "Unable to finish saving. Choose a new file name and try again.";
constexpr std::string_view kFolderFlush =
    "The export was written, but durable storage could not be confirmed.";

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool name_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '-';
}

// A recursive-descent syntax check over the bytes. Recursion is bounded by the nesting limit,
// which is checked before a container is entered.
class JsonSyntax {
 public:
  JsonSyntax(std::string_view text, std::size_t max_nesting) : s_(text), max_(max_nesting) {}

  bool document() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return i_ == s_.size();
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (!at_end() && is_digit(peek())) ++i_;
    return i_ > start;
  }
  bool number() {
    if (peek() == '-') ++i_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_end()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (at_end() || core::ascii::hex_value(s_[i_]) < 0) return false;
          ++i_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool container(std::size_t depth, char close, bool object) {
    if (depth + 1 > max_) return false;
    ++i_;
    skip_space();
    if (!at_end() && peek() == close) {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (object) {
        if (at_end() || peek() != '"' || !string()) return false;
        skip_space();
        if (at_end() || peek() != ':') return false;
        ++i_;
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != close) return false;
      ++i_;
      return true;
    }
  }
  bool value(std::size_t depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return (peek() == '-' || is_digit(peek())) && number();
    }
  }

  std::string_view s_;
  std::size_t max_;
  std::size_t i_ = 0;
};

bool begins_with(std::span<const std::uint8_t> content, std::string_view prefix) {
  return text_of(content).starts_with(prefix);
}

}  // namespace

bool is_json_document(std::span<const std::uint8_t> content, std::size_t max_nesting) {
  const std::string_view text = text_of(content);
  if (!core::utf8::is_valid(text)) return false;
  return JsonSyntax(text, max_nesting).document();
}

bool valid_export_name(std::string_view file_name, std::string_view prefix,
                       std::size_t min_length) {
  if (file_name.size() < min_length || file_name.size() > 180 || !file_name.starts_with(prefix))
    return false;
  for (const char c : file_name) {
    if (!name_byte(c)) return false;
  }
  return true;
}

std::string_view name_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  return dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
}

core::Result<std::string> validate_export(std::string_view file_name,
                                          std::span<const std::uint8_t> content) {
  if (!valid_export_name(file_name, "orvex-ruvidir-", 14) || content.empty() ||
      content.size() > kMaxContentBytes)
    return core::fail(std::string(kNameOrSize));
  const std::string_view extension = name_extension(file_name);
  bool ok = false;
  if (extension == "csv" || extension == "md") {
    ok = core::utf8::is_valid(text_of(content));
  } else if (extension == "json") {
    ok = is_json_document(content);
  } else if (extension == "pdf") {
    ok = begins_with(content, "%PDF-");
  }
  if (!ok) return core::fail(std::string(kFormat));
  return std::string(extension);
}

std::optional<std::string> chosen_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

core::Status write_export(const std::filesystem::path& destination,
                          std::span<const std::uint8_t> content, core::FileLayer& files) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == "..") return core::fail(std::string(kLocalDestination));
  std::string parent = destination.parent_path().string();
  if (parent.empty()) parent = ".";

  if (auto found = files.status_at(AT_FDCWD, destination.string()); found) {
    if (!S_ISREG(found->st_mode)) return core::fail(std::string(kRegularFile));
  }

  const std::string temporary = std::string(kTemporaryPrefix) + core::new_uuid_v4() + ".tmp";
  const auto committed = core::durable::commit(
      files, {.path = parent}, content, {.pending = temporary, .current = name, .mode = 0600});
  if (committed) return {};

  using core::durable::Step;
  switch (committed.error().step) {
    case Step::create_pending:
      return core::fail(std::string(kCreate));
    case Step::open_folder:
    case Step::sync_folder:
      return core::fail(std::string(kFolderFlush));
    default:
      break;
  }
  // The temporary file was ours; a failed removal changes nothing about the answer.
  (void)files.unlink(AT_FDCWD, parent + "/" + temporary);
  switch (committed.error().step) {
    case Step::write_pending:
      return core::fail(std::string(kWrite));
    case Step::sync_pending:
      return core::fail(std::string(kFlush));
    default:
      return core::fail(std::string(kRename));
  }
}

core::Result<core::json::Value> save_plan_export(const SaveEnv& env,
                                                 const platform::CallingWindow& window,
                                                 const std::string& file_name,
                                                 std::span<const std::uint8_t> bytes) {
  if (window.label() != "main") return core::fail("Plan export requires the main app window.");
  const std::string format = QS_TRY(validate_export(file_name, bytes));
  core::FileLayer& files = env.files != nullptr ? *env.files : core::posix_file_layer();
  auto saved = core::run_and_wait<core::Result<core::json::Value>>(
      env.spawn_blocking, [&]() -> core::Result<core::json::Value> {
        const auto chosen = env.dialogs->save_file({.title = "Save Quillspan plan export",
                                                    .default_name = file_name,
                                                    .filters = {{"Plan export", {format}}},
                                                    .parent = window});
        if (!chosen) return core::json::Value{{"status", "cancelled"}};
        if (!chosen->is_local()) return core::fail(std::string(kLocalDestination));
        const auto extension = chosen_extension(*chosen->path);
        if (!extension || !core::utf8::is_valid(*extension) || *extension != format)
          return core::fail("Use a ." + format + " file name for this export.");
        QS_TRY(write_export(*chosen->path, bytes, files));
        return core::json::Value{{"status", "saved"},
                                 {"file_bytes", static_cast<std::uint64_t>(bytes.size())}};
      });
  if (!saved) return core::fail(std::string(kWorkerFailed));
  return std::move(*saved);
}

}  // namespace plan_export
