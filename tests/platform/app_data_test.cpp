#include "platform/app_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

class AppDataTest : public ::testing::Test {
 protected:
  AppDataTest() {
    char pattern[] = "/tmp/quillspan-appdata-XXXXXX";
    root_ = ::mkdtemp(pattern);
    save("XDG_DATA_HOME");
    save("HOME");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  ~AppDataTest() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(root_);
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static mode_t mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppDataTest, CreatesAPrivateFolderUnderTheDataHome) {
  auto folder = application_data_folder("diz.erodivedizoz.adadade");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, root_ / "data" / "diz.erodivedizoz.adadade");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(mode(*folder), 0700u);
  // A second call finds it as it is.
  EXPECT_EQ(application_data_folder("diz.erodivedizoz.adadade").value(), *folder);
}

TEST_F(AppDataTest, FallsBackToTheHomeFolderWithoutAnAbsoluteDataHome) {
  for (const char* value : {"", "relative/data"}) {
    ::setenv("XDG_DATA_HOME", value, 1);
    auto folder = application_data_folder("diz.erodivedizoz.adadade");
    ASSERT_TRUE(folder.has_value()) << value;
    EXPECT_EQ(*folder, root_ / "home" / ".local" / "share" / "diz.erodivedizoz.adadade");
    EXPECT_EQ(mode(*folder), 0700u);
  }
}

TEST_F(AppDataTest, TakesGroupAndOtherAccessAwayFromAnExistingFolder) {
  const auto folder = root_ / "data" / "diz.erodivedizoz.adadade";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0775);
  ASSERT_TRUE(application_data_folder("diz.erodivedizoz.adadade").has_value());
  EXPECT_EQ(mode(folder), 0700u);
}

TEST_F(AppDataTest, RefusesWhatIsNotARealFolderAndBadIdentifiers) {
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "elsewhere");
  std::filesystem::create_directory_symlink(root_ / "elsewhere", root_ / "data" / "linked");
  std::ofstream(root_ / "data" / "plain") << "x";
  ::chmod((root_ / "elsewhere").c_str(), 0755);
  for (const char* identifier : {"linked", "plain", "", ".", "..", "a/b"}) {
    auto folder = application_data_folder(identifier);
    EXPECT_FALSE(folder.has_value()) << identifier;
    if (!folder) {
      EXPECT_EQ(folder.error(), "The application data folder is unavailable.");
    }
  }
  // The folder a link points to is left alone.
  EXPECT_EQ(mode(root_ / "elsewhere"), 0755u);
}

}  // namespace
}  // namespace platform
