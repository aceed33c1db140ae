#include "exports/source_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/ascii.h"
#include "core/run_and_wait.h"
#include "core/secret.h"
#include "core/url.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "desktop/desktop_api_checks.h"

namespace source_download {

std::atomic<bool> DOWNLOAD_BUSY{false};

namespace {

constexpr std::string_view kAccountChanged = "Your account changed. Download the source again.";
constexpr std::string_view kInvalidIdentifier = "Invalid project source identifier.";
constexpr std::string_view kUrlInvalid = "Project source URL is invalid.";
constexpr std::string_view kUnreachable = "The source service is unreachable.";
constexpr std::string_view kMetadataUnavailable =
    "Source metadata is unavailable. Check your project access and sign-in.";
constexpr std::string_view kInterrupted = "Source download was interrupted.";
constexpr std::string_view kTooLong = "Source download exceeds its size limit.";
constexpr std::string_view kMetadataInvalid = "Project source metadata is invalid.";
constexpr std::string_view kUnsupported = "Project source format is unsupported.";
constexpr std::string_view kMismatch = "Project source response does not match its metadata.";
constexpr std::string_view kStageCreate =
    "Unable to stage the source. Check disk space and permissions.";
constexpr std::string_view kStageWrite = "Unable to stage the source. Check available disk space.";
constexpr std::string_view kIncomplete = "The source download is incomplete.";
constexpr std::string_view kStageFlush = "Unable to save the staged source.";
constexpr std::string_view kTimedOut = "Source download timed out. Try again.";
constexpr std::string_view kWindowClosed = "The app window closed.";
constexpr std::string_view kLocalDestination = "Choose a local file destination.";
constexpr std::string_view kCopyRead = "Unable to read the staged source.";

std::unexpected<std::string> failed(std::string_view sentence) { return core::fail(std::string(sentence)); }

struct Kind {
  std::initializer_list<std::string_view> kinds;
  std::initializer_list<std::string_view> mimes;
};

const std::array<Kind, 21>& kinds() {
  static const std::array<Kind, 21> table{{
      {{"tar.gz", "tgz"}, {"application/gzip", "application/x-gzip", "application/x-compressed-tar"}},
      {{"zip"}, {"application/zip", "application/x-zip-compressed"}},
      {{"svg"}, {"image/svg+xml"}},
      {{"jpg", "jpeg"}, {"image/jpeg"}},
      {{"png"}, {"image/png"}},
      {{"txt", "log", "ini", "cfg", "conf", "tf", "tfvars", "ps1"}, {"text/plain"}},
      {{"md"}, {"text/markdown", "text/plain", "text/x-markdown"}},
      {{"tsv"}, {"text/tab-separated-values", "text/plain"}},
      {{"csv"}, {"text/csv", "application/csv", "text/plain"}},
      {{"xls"}, {"application/vnd.ms-excel"}},
      {{"xlsx"}, {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {{"pdf"}, {"application/pdf"}},
      {{"dot"}, {"text/vnd.graphviz", "text/plain"}},
      {{"xml", "drawio"}, {"application/xml", "text/xml", "text/plain"}},
      {{"json", "ipynb"}, {"application/json", "text/plain"}},
      {{"sh", "bash"}, {"application/x-sh", "text/x-shellscript", "text/plain"}},
      {{"py"}, {"text/x-python", "text/plain"}},
      {{"toml"}, {"application/toml", "text/plain"}},
      {{"yml", "yaml"},
       {"application/yaml", "application/x-yaml", "text/yaml", "text/x-yaml", "text/plain"}},
      {{"docx"}, {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {{"doc"}, {"application/msword"}},
  }};
  return table;
}

// Visible ASCII, space and tab included.
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

bool has_header(const desktop_http::Head& head, std::string_view name) {
  return !head.values(name).empty();
}

// C0, DEL and C1 control characters, on valid UTF-8 text.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

core::Result<std::string> member_text(const core::json::Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return failed(kMetadataInvalid);
  return found->get<std::string>();
}

std::filesystem::path default_temporary_folder() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') return tmp;
  return "/tmp";
}

// Collects the metadata answer: its head checked, its body bounded.
class MetadataReader final : public desktop_http::Handler {
 public:
  explicit MetadataReader(const std::function<bool()>& unchanged) : unchanged_(unchanged) {}

  desktop_http::Step on_head(const desktop_http::Head& head) override {
    if (!unchanged_()) return stop(kAccountChanged);
    const auto types = head.values("content-type");
    bool ok = head.status == 200 && types.size() == 1 && visible_ascii(types[0]) &&
              types[0].substr(0, types[0].find(';')) == "application/json" &&
              !has_header(head, "set-cookie") &&
              (!head.content_length || *head.content_length <= kMaxMetadataBytes);
    if (!ok) return stop(kMetadataUnavailable);
    return desktop_http::Step::proceed;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    if (!unchanged_()) return stop(kAccountChanged);
    if (body.size() + chunk.size() > kMaxMetadataBytes) return stop(kTooLong);
    body.insert(body.end(), chunk.begin(), chunk.end());
    return desktop_http::Step::proceed;
  }

  core::SecretBytes body;
  std::optional<std::string_view> failure;

 private:
  desktop_http::Step stop(std::string_view sentence) {
    failure = sentence;
    return desktop_http::Step::stop;
  }
  const std::function<bool()>& unchanged_;
};

// Streams the file answer into a staged file created once the head is accepted.
class ContentReader final : public desktop_http::Handler {
 public:
  ContentReader(const FetchEnv& env, const Source& source) : env_(env), source_(source) {}

  desktop_http::Step on_head(const desktop_http::Head& head) override {
    if (!env_.account_unchanged()) return stop(kAccountChanged);
    if (auto checked = headers_checked(head, source_.mime, source_.size); !checked)
      return stop(checked.error());
    auto created = StagedSource::create(env_.temporary_folder, *env_.files);
    if (!created) return stop(created.error());
    staged.emplace(std::move(*created));
    return desktop_http::Step::proceed;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    if (!env_.account_unchanged()) return stop(kAccountChanged);
    if (chunk.size() > source_.size - written) return stop(kTooLong);
    if (!staged->write_all(chunk)) return stop(kStageWrite);
    written += chunk.size();
    return desktop_http::Step::proceed;
  }

  std::optional<StagedSource> staged;
  std::uint64_t written = 0;
  std::optional<std::string> failure;

 private:
  desktop_http::Step stop(std::string_view sentence) {
    failure = std::string(sentence);
    return desktop_http::Step::stop;
  }
  const FetchEnv& env_;
  const Source& source_;
};

desktop_http::Request get_request(const FetchEnv& env, const std::string& url,
                                  std::pair<std::string, std::string> extra) {
  desktop_http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("cookie", core::SecretString(*env.cookie));
  request.headers.emplace_back(std::move(extra.first), core::SecretString(extra.second));
  request.use_proxy = false;
  request.connect_limit = kConnectLimit;
  request.read_idle_limit = kReadIdleLimit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      env.deadline - std::chrono::steady_clock::now());
  request.time_limit = std::max(left, std::chrono::milliseconds(1));
  return request;
}

bool past(const FetchEnv& env) { return std::chrono::steady_clock::now() >= env.deadline; }

// A transfer that ended without the handler's own verdict: the deadline, or the network.
std::unexpected<std::string> transfer_failure(const FetchEnv& env, std::string_view otherwise) {
  if (env.deadline != std::chrono::steady_clock::time_point{} && past(env)) return failed(kTimedOut);
  return failed(otherwise);
}

}  // namespace

// ---- Lease and records ------------------------------------------------------------------

core::Result<DownloadLease> DownloadLease::acquire() {
  bool expected = false;
  if (!DOWNLOAD_BUSY.compare_exchange_strong(expected, true))
    return core::fail("Another source download is active. Finish or cancel it first.");
  return DownloadLease();
}

DownloadLease::~DownloadLease() {
  if (held_) DOWNLOAD_BUSY.store(false);
}

core::Result<Source> read_metadata(std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed || !parsed->is_object()) return failed(kMetadataInvalid);
  const auto upload = parsed->find("upload");
  if (upload == parsed->end() || !upload->is_object()) return failed(kMetadataInvalid);
  Source source;
  source.id = QS_TRY(member_text(*upload, "id"));
  source.project_id = QS_TRY(member_text(*upload, "project_id"));
  source.filename = QS_TRY(member_text(*upload, "filename"));
  source.mime = QS_TRY(member_text(*upload, "mime"));
  const auto size = upload->find("size");
  if (size == upload->end() || !size->is_number_unsigned()) return failed(kMetadataInvalid);
  source.size = size->get<std::uint64_t>();
  return source;
}

core::Result<std::string> source_path(std::string_view project_id, std::string_view upload_id) {
  if (project_id.size() != 36 || upload_id.size() != 36 || !core::is_uuid(project_id) ||
      !core::is_uuid(upload_id))
    return failed(kInvalidIdentifier);
  return "/api/projects/" + std::string(project_id) + "/uploads/" + std::string(upload_id);
}

std::string file_kind(std::string_view filename) {
  const std::string lowered = core::ascii::lowered(filename);
  if (lowered.size() > 6 && lowered.ends_with(".tar.gz")) return "tar.gz";
  const std::size_t dot = lowered.rfind('.');
  return dot == std::string::npos ? lowered : lowered.substr(dot + 1);
}

bool mime_accepted(std::string_view filename, std::string_view mime) {
  const std::string kind = file_kind(filename);
  for (const Kind& row : kinds()) {
    for (const std::string_view k : row.kinds) {
      if (k != kind) continue;
      for (const std::string_view m : row.mimes) {
        if (m == mime) return true;
      }
      return false;
    }
  }
  return false;
}

core::Status validate_source(const Source& source, std::string_view project_id,
                             std::string_view upload_id) {
  const std::string_view name = source.filename;
  const bool ok = source.id == upload_id && source.project_id == project_id &&
                  source.size <= kMaxSourceBytes && !name.empty() && name.size() <= 255 &&
                  name.front() != '.' && !has_control(name) &&
                  name.find_first_of("/\\:") == std::string_view::npos;
  if (!ok) return failed(kMetadataInvalid);
  if (!mime_accepted(name, source.mime)) return failed(kUnsupported);
  return {};
}

core::Status headers_checked(const desktop_http::Head& head, std::string_view mime,
                             std::uint64_t size) {
  switch (head.status) {
    case 200:
      break;
    case 401:
      return core::fail("Sign in again to download this source.");
    case 403:
    case 404:
      return core::fail("This source is unavailable or you no longer have access.");
    default:
      return core::fail("The source download failed. Try again.");
  }
  const auto encodings = head.values("content-encoding");
  const auto types = head.values("content-type");
  const bool ok = !has_header(head, "set-cookie") &&
                  (encodings.empty() || (encodings.size() == 1 && encodings[0] == "identity")) &&
                  types.size() == 1 && visible_ascii(types[0]) && types[0] == mime &&
                  (!head.content_length || *head.content_length == size) &&
                  head.values("content-length").size() <= 1;
  if (!ok) return failed(kMismatch);
  return {};
}

// ---- Staged files -----------------------------------------------------------------------

namespace {

std::filesystem::path staged_name(const std::filesystem::path& folder) {
  return folder / (".quillspan-source-" + core::new_uuid_v4() + ".tmp");
}

}  // namespace

core::Result<StagedSource> StagedSource::create(const std::filesystem::path& folder,
                                                core::FileLayer& files) {
  const std::filesystem::path path = staged_name(folder);
  auto fd = files.create_exclusive(AT_FDCWD, path.string(), 0600);
  if (!fd) return failed(kStageCreate);
  return StagedSource(std::move(*fd), path, files);
}

StagedSource::StagedSource(StagedSource&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), files_(other.files_) {}

StagedSource::~StagedSource() {
  fd_.reset();
  if (!path_.empty()) (void)files_->unlink(AT_FDCWD, path_.string());
}

bool StagedSource::move_to(const std::filesystem::path& folder) {
  std::filesystem::path to = staged_name(folder);
  if (!files_->rename_noreplace(AT_FDCWD, path_.string(), to.string())) return false;
  path_ = std::move(to);
  return true;
}

bool StagedSource::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = files_->write(fd_.get(), bytes);
    if (!n || *n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

// ---- Fetch ------------------------------------------------------------------------------

core::Result<Fetched> fetch_source(const FetchEnv& env) {
  if (!env.account_unchanged()) return failed(kAccountChanged);
  MetadataReader metadata(env.account_unchanged);
  const auto first = env.client->perform(get_request(env, env.url, {"accept", "application/json"}),
                                         metadata, env.cancel);
  if (metadata.failure) return failed(*metadata.failure);
  if (first.outcome == desktop_http::Outcome::failed_to_send)
    return transfer_failure(env, kUnreachable);
  if (!env.account_unchanged()) return failed(kAccountChanged);
  if (first.outcome != desktop_http::Outcome::complete) return transfer_failure(env, kInterrupted);

  const std::string_view text(reinterpret_cast<const char*>(metadata.body.data()),
                              metadata.body.size());
  const Source source = QS_TRY(read_metadata(text));
  QS_TRY(validate_source(source, env.project_id, env.upload_id));
  if (!env.account_unchanged()) return failed(kAccountChanged);

  const std::string content_url = env.url + "/content";
  if (!core::url::Url::parse(content_url)) return failed(kUrlInvalid);
  ContentReader content(env, source);
  const auto second = env.client->perform(
      get_request(env, content_url, {"accept-encoding", "identity"}), content, env.cancel);
  if (content.failure) return failed(*content.failure);
  if (second.outcome == desktop_http::Outcome::failed_to_send)
    return transfer_failure(env, kUnreachable);
  if (!env.account_unchanged()) return failed(kAccountChanged);
  if (second.outcome != desktop_http::Outcome::complete || !content.staged)
    return transfer_failure(env, kInterrupted);
  if (content.written != source.size) return failed(kIncomplete);
  if (!env.files->sync(content.staged->fd())) return failed(kStageFlush);
  return Fetched{source, std::move(*content.staged)};
}

// ---- Save -------------------------------------------------------------------------------

namespace {

struct SaveJob {
  const CommandEnv& env;
  const platform::CallingWindow& window;
  std::uint64_t generation;
  Fetched& fetched;
};

core::Status still_signed_in(const SaveJob& job) {
  return job.env.client->commit_source_download(job.generation);
}

core::Result<core::json::Value> save(SaveJob job) {
  core::FileLayer& files = *job.env.files;
  QS_TRY(still_signed_in(job));
  if (!job.env.main_window_open()) return failed(kWindowClosed);
  const auto chosen = job.env.dialogs->save_file(
      {.title = "Save project source", .default_name = job.fetched.source.filename,
       .parent = job.window});
  if (!chosen) return core::json::Value{{"status", "cancelled"}};
  if (!chosen->is_local()) return failed(kLocalDestination);
  const std::filesystem::path destination = *chosen->path;
  const std::string name = destination.filename().string();
  if (name.empty() || !core::utf8::is_valid(name))
    return core::fail("Choose a regular source file name.");
  Source renamed = job.fetched.source;
  renamed.filename = name;
  QS_TRY(validate_source(renamed, renamed.project_id, renamed.id));
  if (!job.env.main_window_open()) return failed(kWindowClosed);
  if (auto found = files.status_at(AT_FDCWD, destination.string()); found) {
    if (!S_ISREG(found->st_mode)) return core::fail("Choose a regular file destination.");
  }
  std::filesystem::path parent = destination.parent_path();
  if (parent.empty()) return failed(kLocalDestination);

  // Beside the destination: the staged file itself when it can move there (its content was
  // flushed when it was fetched), otherwise a copy flushed before it is renamed into place.
  StagedSource* beside = &job.fetched.staged;
  std::optional<StagedSource> copy;
  if (!beside->move_to(parent)) {
    copy.emplace(QS_TRY(StagedSource::create(parent, files)));
    const int from = job.fetched.staged.fd();
    if (::lseek(from, 0, SEEK_SET) != 0) return failed(kCopyRead);
    core::SecretBytes buffer(kCopyBufferBytes, 0);
    for (;;) {
      QS_TRY(still_signed_in(job));
      ssize_t n;
      do {
        n = ::read(from, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return failed(kCopyRead);
      if (n == 0) break;
      if (!copy->write_all({buffer.data(), static_cast<std::size_t>(n)}))
        return core::fail("Unable to save source. Check disk space.");
    }
    if (!files.sync(copy->fd())) return core::fail("Unable to durably save the source.");
    beside = &*copy;
  }
  beside->close();
  QS_TRY(job.env.client->commit_source_download(job.generation, [&]() -> core::Status {
    if (!files.rename(AT_FDCWD, beside->path().string(), destination.string()))
      return core::fail("Unable to finish saving the source.");
    beside->moved();
    return {};
  }));
  auto folder = files.open_directory(AT_FDCWD, parent.string());
  if (!folder || !files.sync(folder->get()))
    return core::fail("Source written, but durable storage could not be confirmed.");
  return core::json::Value{{"status", "saved"}, {"file_bytes", job.fetched.source.size}};
}

}  // namespace

core::Result<core::json::Value> save_project_source(const CommandEnv& given,
                                                    const platform::CallingWindow& window,
                                                    const std::string& project_id,
                                                    const std::string& upload_id) {
  if (window.label() != "main") return core::fail("Source download requires the main app window.");
  const std::string route = QS_TRY(source_path(project_id, upload_id));
  DownloadLease lease = QS_TRY(DownloadLease::acquire());
  CommandEnv env = given;
  if (env.files == nullptr) env.files = &core::posix_file_layer();
  if (env.temporary_folder.empty()) env.temporary_folder = default_temporary_folder();
  desktop_api::DesktopApiClient& client = *env.client;

  const std::string origin = QS_TRY(desktop_api::service_origin(client.config()));
  const std::string url = origin + route;
  if (!core::url::Url::parse(url)) return failed(kUrlInvalid);
  auto session = QS_TRY(client.source_download_session());
  const std::uint64_t generation = session.first;
  std::optional<core::SecretString> cookie(std::move(session.second));
  auto http = desktop_http::Client::create(env.http);
  if (!http) return core::fail("Source downloads are unavailable.");

  const std::function<bool()> unchanged = [&client, generation] {
    return client.account_generation() == generation;
  };
  FetchEnv fetch{.client = http->get(),
                 .url = url,
                 .cookie = &*cookie,
                 .project_id = project_id,
                 .upload_id = upload_id,
                 .account_unchanged = unchanged,
                 .temporary_folder = env.temporary_folder,
                 .files = env.files,
                 .cancel = env.cancel,
                 .deadline = std::chrono::steady_clock::now() + kFetchDeadline};
  auto fetched = fetch_source(fetch);
  cookie.reset();  // wiped as it goes
  if (!fetched) return core::fail(std::move(fetched).error());
  if (!unchanged()) return failed(kAccountChanged);

  auto saved = core::run_and_wait<core::Result<core::json::Value>>(
      env.spawn_blocking, [&]() -> core::Result<core::json::Value> {
        return save({env, window, generation, *fetched});
      });
  if (!saved) return core::fail("The source save worker failed.");
  return std::move(*saved);
}

}  // namespace source_download
