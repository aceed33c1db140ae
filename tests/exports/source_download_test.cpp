#include "exports/source_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "core/uuid.h"
#include "desktop/local_service.h"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;
using source_download::Source;

constexpr const char* kProject = "0b7a4f2e-8a1c-4d5e-9f00-112233445566";
constexpr const char* kUpload = "6c9d3e1f-2b4a-4c8d-8e7f-aabbccddeeff";

TEST(SourceDownloadRecords, PathsKindsAndSources) {
  EXPECT_EQ(*source_download::source_path(kProject, kUpload),
            std::string("/api/projects/") + kProject + "/uploads/" + kUpload);
  for (const auto& [p, u] : std::vector<std::pair<std::string, std::string>>{
           {"0b7a4f2e8a1c4d5e9f00112233445566", kUpload},
           {kProject, std::string("{") + kUpload + "}"},
           {kProject, "x"}}) {
    EXPECT_EQ(source_download::source_path(p, u).error(), "Invalid project source identifier.");
  }
  EXPECT_TRUE(source_download::source_path("0B7A4F2E-8A1C-4D5E-9F00-112233445566", kUpload));

  struct Kind {
    std::string name, mime;
    bool ok;
  };
  for (const auto& k : std::vector<Kind>{{"Plan.TAR.GZ", "application/gzip", true},
                                         {".tar.gz", "application/gzip", true},  // refused by the name rules instead
                                         {"a.tgz", "application/x-compressed-tar", true},
                                         {"a.md", "text/markdown; charset=utf-8", false},
                                         {"a.rar", "application/x-rar", false},
                                         {"a.yaml", "text/x-yaml", true},
                                         {"a.zip", "application/gzip", false},
                                         {"README", "text/plain", false}}) {
    EXPECT_EQ(source_download::mime_accepted(k.name, k.mime), k.ok) << k.name;
  }

  const Source good{kUpload, 10, kProject, "plan.txt", "text/plain"};
  EXPECT_TRUE(source_download::validate_source(good, kProject, kUpload));
  const std::string invalid = "Project source metadata is invalid.";
  auto with = [&](auto change) {
    Source s = good;
    change(s);
    const auto r = source_download::validate_source(s, kProject, kUpload);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(with([](Source& s) { s.id = kProject; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.size = 5'368'709'121; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.size = 5'368'709'120; }), "ok");
  EXPECT_EQ(with([](Source& s) { s.filename = ""; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.filename = ".plan.txt"; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.filename = "a/b.txt"; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.filename = "a:b.txt"; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.filename = "a\xc2\x85" "b.txt"; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.filename = std::string(252, 'a') + ".txt"; }), invalid);
  EXPECT_EQ(with([](Source& s) { s.mime = "text/csv"; }), "Project source format is unsupported.");

  EXPECT_TRUE(source_download::read_metadata(
      R"({"x":1,"upload":{"id":"a","size":0,"project_id":"b","filename":"c","mime":"d","z":[]}})"));
  for (const char* bad :
       {R"({"upload":{"id":"a","size":-1,"project_id":"b","filename":"c","mime":"d"}})",
        R"({"upload":{"id":"a","size":1.0,"project_id":"b","filename":"c","mime":"d"}})",
        R"({"upload":{"id":"a","project_id":"b","filename":"c","mime":"d"}})",
        R"({"upload":{"id":"a","id":"a","size":1,"project_id":"b","filename":"c","mime":"d"}})",
        R"({"upload":{}, "upload":{}})", "[]"}) {
    EXPECT_EQ(source_download::read_metadata(bad).error(), invalid) << bad;
  }
}

TEST(SourceDownloadRecords, ContentHeaders) {
  using H = std::vector<std::pair<std::string, std::string>>;
  auto check = [](int status, H headers, std::optional<std::uint64_t> length = 3) {
    desktop_http::Head head;
    head.status = static_cast<std::uint16_t>(status);
    head.headers = std::move(headers);
    head.content_length = length;
    const auto r = source_download::headers_checked(head, "text/plain", 3);
    return r ? std::string("ok") : r.error();
  };
  const std::string mismatch = "Project source response does not match its metadata.";
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain"}}), "ok");
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "identity"}}), "ok");
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain"}}, std::nullopt), "ok");
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}), mismatch);
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain; charset=utf-8"}}), mismatch);
  EXPECT_EQ(check(200, {}), mismatch);
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain"}}, 4), mismatch);
  EXPECT_EQ(check(200, {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}}), mismatch);
  EXPECT_EQ(check(401, {}), "Sign in again to download this source.");
  EXPECT_EQ(check(403, {}), "This source is unavailable or you no longer have access.");
  EXPECT_EQ(check(404, {}), "This source is unavailable or you no longer have access.");
  EXPECT_EQ(check(500, {}), "The source download failed. Try again.");
}

// The download against the local service, signed in as its default account.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "source-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directory(root / "staging");
    fs::create_directory(root / "chosen");
    client = service.client(store);
    sign_in();
    env.client = client.get();
    env.dialogs = dialogs.get();
    env.main_window_open = [this] { return window_open; };
    env.http.connect_to = service.connect_to();
    env.temporary_folder = root / "staging";
  }
  void TearDown() override { fs::remove_all(root); }

  void sign_in() {
    auto login = desktop_api::DesktopApiRequest::read(
        {{"url", "http://localhost:8787/api/auth/login"},
         {"method", "POST"},
         {"headers", {{"Content-Type", "application/json"}}},
         {"body",
          {{"kind", "text"},
           {"value", R"({"email":"ada@example.test","password":"correct horse battery"})"}}}});
    ASSERT_TRUE(login);
    ASSERT_TRUE(desktop_api::desktop_api_request(*client, std::move(*login)));
  }

  void upload(Json extra = Json::object(), std::string content = "hello") {
    Json body = {{"project_id", kProject},
                 {"id", kUpload},
                 {"filename", "notes.txt"},
                 {"mime", "text/plain"},
                 {"content", {{"base64", core::base64_encode(content, core::Base64Variant::kStandard)}}}};
    body.update(extra);
    service.call("POST", "/__control/uploads", body);
  }
  core::Result<Json> run() {
    return source_download::save_project_source(env, platform::CallingWindow("main"), kProject,
                                                kUpload);
  }
  std::size_t files_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  void sign_out() { ASSERT_TRUE(client->set_session_cookie_guarded(std::nullopt, std::nullopt)); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::LocalService service;
  platform::MemoryCredentialStore store;
  std::shared_ptr<desktop_api::DesktopApiClient> client;
  std::shared_ptr<platform::ScriptedDialogs> dialogs = std::make_shared<platform::ScriptedDialogs>();
  source_download::CommandEnv env;
  bool window_open = true;
  fs::path root;
};

TEST_F(Download, SavedAndReadBack) {
  upload();
  dialogs->push_save(platform::DialogItem::local(root / "chosen" / "mine.txt"));
  const auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(core::json::write(*r), R"({"status":"saved","file_bytes":5})");
  EXPECT_EQ(read(root / "chosen" / "mine.txt"), "hello");
  EXPECT_EQ(fs::status(root / "chosen" / "mine.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_in(root / "staging"), 0u);
  EXPECT_EQ(files_in(root / "chosen"), 1u);
  const auto request = std::get<platform::SaveFileRequest>(dialogs->requests().at(0));
  EXPECT_EQ(request.title, "Save project source");
  EXPECT_EQ(request.default_name, "notes.txt");
  EXPECT_TRUE(request.filters.empty());
  const auto sent = service.requests(std::string("/api/projects/") + kProject + "/uploads/" +
                                     kUpload + "/content");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(test_support::LocalService::header(sent[0], "accept-encoding"), "identity");
}

TEST_F(Download, EmptySourceAndCancelledDialog) {
  upload(Json::object(), "");
  dialogs->push_save(std::nullopt);
  EXPECT_EQ(core::json::write(*run()), R"({"status":"cancelled"})");
  EXPECT_EQ(files_in(root / "staging"), 0u);
  // The lease was released: the next one runs.
  dialogs->push_save(platform::DialogItem::local(root / "chosen" / "empty.txt"));
  EXPECT_EQ(core::json::write(*run()), R"({"status":"saved","file_bytes":0})");
  EXPECT_EQ(fs::file_size(root / "chosen" / "empty.txt"), 0u);
}

TEST_F(Download, BodyLengthAgainstSize) {
  struct Case {
    Json upload;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{{"extra", 1}, {"content_length", nullptr}}, "Source download exceeds its size limit."},
      {{{"size", 6}, {"content_length", nullptr}}, "The source download is incomplete."},
      {{{"size", 6}}, "Project source response does not match its metadata."},
      {{{"content_type", "text/plain; charset=utf-8"}},
       "Project source response does not match its metadata."},
      {{{"filename", "notes.rar"}}, "Project source format is unsupported."},
  };
  for (const auto& c : cases) {
    upload(c.upload);
    const auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_EQ(files_in(root / "staging"), 0u) << c.sentence;
  }
  EXPECT_TRUE(dialogs->requests().empty());
}

TEST_F(Download, MetadataAnswersRefused) {
  const std::string route = std::string("/api/projects/") + kProject + "/uploads/" + kUpload;
  const std::string unavailable =
      "Source metadata is unavailable. Check your project access and sign-in.";
  struct Case {
    Json response;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{{"headers", test_support::LocalService::headers({{"Content-Type", "text/json"}})},
        {"body", "{}"}},
       unavailable},
      {{{"body", "{}"}}, unavailable},
      {{{"headers", test_support::LocalService::headers(
                        {{"Content-Type", "application/json"}, {"Set-Cookie", "a=b"}})},
        {"body", "{}"}},
       unavailable},
      {{{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
        {"body", {{"fill", 16'385}, {"byte", " "}}},
        {"framing", "close"}},
       "Source download exceeds its size limit."},
      {{{"headers", test_support::LocalService::headers(
                        {{"Content-Type", "application/json; charset=utf-8"}})},
        {"body", "{\"upload\": 1}"}},
       "Project source metadata is invalid."},
  };
  for (const auto& c : cases) {
    service.script({{"path", route}}, c.response, true);
    const auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
  }
}

TEST_F(Download, AccountChangeAtEachStageLeavesNoFile) {
  const std::string changed = "Your account changed. Download the source again.";
  // In the middle of the file.
  upload({{"hold_after", 2}});
  std::thread signer([&] {
    for (int i = 0; i < 500 && !service.call("GET", "/__control/uploads/held", std::nullopt); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sign_out();
    service.call("POST", "/__control/uploads/release", Json::object());
  });
  auto r = run();
  signer.join();
  EXPECT_EQ(r.error(), changed);
  EXPECT_EQ(files_in(root / "staging"), 0u);

  // During the dialog, and during the copy (the second check of the save).
  for (int stage = 0; stage < 2; ++stage) {
    sign_in();
    upload();
    int checks = 0;
    dialogs->set_responder([&](const platform::ScriptedDialogs::Request&) {
      if (stage == 0) sign_out();
      return platform::ScriptedDialogs::Answer(
          std::optional(platform::DialogItem::local(root / "chosen" / "x.txt")));
    });
    env.main_window_open = [&] {
      if (stage == 1 && ++checks == 2) sign_out();
      return true;
    };
    r = run();
    EXPECT_EQ(r.error(), changed) << stage;
    EXPECT_EQ(files_in(root / "staging"), 0u);
    EXPECT_EQ(files_in(root / "chosen"), 0u);
  }
}

// The staged file moves beside the destination when it can; from another file system (where a
// rename cannot reach) it is copied, and a sign-out during that copy still leaves nothing.
TEST_F(Download, StagedOnAnotherFileSystemIsCopied) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system for the staged file";
  std::string pattern = "/dev/shm/source-download-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path staging = pattern;
  env.temporary_folder = staging;

  upload(Json::object(), "copied across");
  dialogs->push_save(platform::DialogItem::local(root / "chosen" / "copied.txt"));
  const auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(root / "chosen" / "copied.txt"), "copied across");
  EXPECT_EQ(fs::status(root / "chosen" / "copied.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_in(staging), 0u);
  EXPECT_EQ(files_in(root / "chosen"), 1u);

  int checks = 0;
  env.main_window_open = [&] {
    if (++checks == 2) sign_out();
    return true;
  };
  dialogs->push_save(platform::DialogItem::local(root / "chosen" / "again.txt"));
  EXPECT_EQ(run().error(), "Your account changed. Download the source again.");
  EXPECT_EQ(files_in(staging), 0u);
  EXPECT_EQ(files_in(root / "chosen"), 1u);
  fs::remove_all(staging);
}

TEST_F(Download, SecondDownloadDestinationsAndNames) {
  upload();
  // A second download while the first waits in its dialog.
  dialogs->set_responder([&](const platform::ScriptedDialogs::Request&) {
    EXPECT_EQ(run().error(), "Another source download is active. Finish or cancel it first.");
    return platform::ScriptedDialogs::Answer(std::optional<platform::DialogItem>());
  });
  EXPECT_EQ(core::json::write(*run()), R"({"status":"cancelled"})");
  dialogs->set_responder(nullptr);

  fs::create_directory(root / "chosen" / "dir.txt");
  fs::create_symlink(root / "elsewhere.txt", root / "chosen" / "link.txt");
  struct Case {
    platform::DialogItem item;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {platform::DialogItem::local(root / "chosen" / "dir.txt"), "Choose a regular file destination."},
      {platform::DialogItem::local(root / "chosen" / "link.txt"), "Choose a regular file destination."},
      {platform::DialogItem::local(root / "chosen" / "x.zip"), "Project source format is unsupported."},
      {platform::DialogItem::local(root / "chosen" / ".hidden.txt"), "Project source metadata is invalid."},
      {platform::DialogItem::remote("smb://host/x.txt"), "Choose a local file destination."},
  };
  for (const auto& c : cases) {
    dialogs->push_save(c.item);
    EXPECT_EQ(run().error(), c.sentence);
  }
  EXPECT_FALSE(fs::exists(root / "elsewhere.txt"));
  EXPECT_EQ(files_in(root / "chosen"), 2u);
  EXPECT_EQ(files_in(root / "staging"), 0u);

  window_open = false;
  EXPECT_EQ(run().error(), "The app window closed.");
  EXPECT_EQ(source_download::save_project_source(env, platform::CallingWindow("other"), kProject,
                                                 kUpload)
                .error(),
            "Source download requires the main app window.");
}

TEST_F(Download, SignedOutAndOtherAccounts) {
  upload({{"owner", "someone@example.test"}});
  EXPECT_EQ(run().error(), "Source metadata is unavailable. Check your project access and sign-in.");
  sign_out();
  EXPECT_EQ(run().error(), "Sign in before downloading a project source.");
}

}  // namespace
