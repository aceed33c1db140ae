// Project source download: one upload of a project, fetched under the signed-in session into a
// private staged file, then, once the user has chosen where it goes, moved beside the
// destination (copied when it lies on another file system) and moved over it by one rename made
// while the session cannot change. Any change
// of account from the start to that rename aborts the download and leaves no file behind.
//
//   auto route = QS_TRY(source_download::source_path(project_id, upload_id));
//   auto lease = QS_TRY(source_download::DownloadLease::acquire());   // one download at a time
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "desktop/http.h"
#include "platform/calling_window.h"
#include "platform/dialogs.h"

namespace source_download {

inline constexpr std::uint64_t kMaxSourceBytes = 5'368'709'120;
inline constexpr std::size_t kMaxMetadataBytes = 16'384;
inline constexpr std::size_t kCopyBufferBytes = 1'048'576;
inline constexpr std::chrono::seconds kFetchDeadline{7'200};
inline constexpr std::chrono::milliseconds kConnectLimit{3'000};
inline constexpr std::chrono::seconds kReadIdleLimit{60};

extern std::atomic<bool> DOWNLOAD_BUSY;

// The right to run the one download of the process; released when destroyed.
class DownloadLease {
 public:
  [[nodiscard]] static core::Result<DownloadLease> acquire();
  DownloadLease(DownloadLease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DownloadLease& operator=(DownloadLease&&) = delete;
  ~DownloadLease();

 private:
  DownloadLease() = default;
  bool held_ = true;
};

// The upload record the service sends.
struct Source {
  std::string id;
  std::uint64_t size = 0;
  std::string project_id;
  std::string filename;
  std::string mime;
};

// Reads the metadata body {"upload": {...}}: every member of the record required, unknown
// members ignored, a repeated member refused.
[[nodiscard]] core::Result<Source> read_metadata(std::string_view body);

// "/api/projects/{project}/uploads/{upload}", both identities 36-character UUID text.
[[nodiscard]] core::Result<std::string> source_path(std::string_view project_id,
                                                    std::string_view upload_id);

// The file kind of a name: "tar.gz" for such archives, else the lowercased last extension.
[[nodiscard]] std::string file_kind(std::string_view filename);
[[nodiscard]] bool mime_accepted(std::string_view filename, std::string_view mime);

[[nodiscard]] core::Status validate_source(const Source& source, std::string_view project_id,
                                           std::string_view upload_id);

[[nodiscard]] core::Status headers_checked(const desktop_http::Head& head, std::string_view mime,
                                           std::uint64_t size);

// A private file (".quillspan-source-{uuid}.tmp", 0600, created exclusively without following a
// link). Releasing it closes it and removes its path.
class StagedSource {
 public:
  [[nodiscard]] static core::Result<StagedSource> create(const std::filesystem::path& folder,
                                                         core::FileLayer& files);
  StagedSource(StagedSource&& other) noexcept;
  StagedSource& operator=(StagedSource&&) = delete;
  ~StagedSource();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  core::FileLayer& files() const { return *files_; }
  // Writes everything or fails.
  [[nodiscard]] bool write_all(std::span<const std::uint8_t> bytes);
  void close() { fd_.reset(); }
  // The path was moved away by a rename: nothing left to remove.
  void moved() { path_.clear(); }
  // Moves the file under a new private name into `folder` without copying it; fails (and stays
  // where it was) when that needs a copy, such as across file systems.
  [[nodiscard]] bool move_to(const std::filesystem::path& folder);

 private:
  StagedSource(core::UniqueFd fd, std::filesystem::path path, core::FileLayer& files)
      : fd_(std::move(fd)), path_(std::move(path)), files_(&files) {}
  core::UniqueFd fd_;
  std::filesystem::path path_;
  core::FileLayer* files_;
};

struct Fetched {
  Source source;
  StagedSource staged;
};

struct FetchEnv {
  const desktop_http::Client* client = nullptr;
  std::string url;
  const core::SecretString* cookie = nullptr;
  std::string project_id;
  std::string upload_id;
  // True while the account is the one the download started under.
  std::function<bool()> account_unchanged;
  std::filesystem::path temporary_folder;
  core::FileLayer* files = nullptr;
  const core::CancelFlag* cancel = nullptr;
  std::chrono::steady_clock::time_point deadline{};
};

[[nodiscard]] core::Result<Fetched> fetch_source(const FetchEnv& env);

// Where the download's own HTTP client connects (a shared state object of the application):
// the program leaves it empty; tests send the service's host to a local service.
struct Settings {
  desktop_http::ClientOptions http;
};

// What the command uses besides its arguments.
struct CommandEnv {
  desktop_api::DesktopApiClient* client = nullptr;
  platform::Dialogs* dialogs = nullptr;
  std::function<void(std::function<void()>)> spawn_blocking;
  // Whether the window labelled "main" still exists.
  std::function<bool()> main_window_open;
  desktop_http::ClientOptions http;
  // Where the download is staged; empty: TMPDIR, else "/tmp".
  std::filesystem::path temporary_folder;
  core::FileLayer* files = nullptr;
  const core::CancelFlag* cancel = nullptr;
};

// The body of `save_project_source`: {"status": "saved", "file_bytes": N}, {"status":
// "cancelled"}, or one sentence.
[[nodiscard]] core::Result<core::json::Value> save_project_source(
    const CommandEnv& env, const platform::CallingWindow& window, const std::string& project_id,
    const std::string& upload_id);

}  // namespace source_download
