/*
 * Checks which path the codex and grok lookups return as candidate files appear in two temporary
 * folders, one acting as the home folder and one holding the fixed candidates. Files are added
 * from lowest to highest precedence, so each new result must beat those already on disk. The steps
 * therefore depend on their order.
 */
#include "personal_ai/location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace personal_ai {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path root;
  Folder() {
    // mkdtemp replaces the X's in place, so the template must be a writable string.
    std::string templ = (fs::temp_directory_path() / "client-search-XXXXXX").string();
    root = ::mkdtemp(templ.data());
  }
  ~Folder() { fs::remove_all(root); }
  fs::path file(const fs::path& relative) {
    fs::create_directories((root / relative).parent_path());
    // The temporary stream closes at the end of this statement, so the file is on disk before its
    // path is returned. It gets no execute bit, so the lookups must accept a file without one.
    std::ofstream(root / relative) << "#!/bin/sh\n";
    return root / relative;
  }
};

TEST(ClientLocation, SearchOrder) {
  Folder home, system;
  ClientSearch search{home.root,
                      {system.root / "local/codex", system.root / "usr/codex"},
                      {system.root / "local/grok", system.root / "usr/grok"}};
  EXPECT_EQ(cli::executable(search), std::nullopt);
  EXPECT_EQ(grok::executable(search), std::nullopt);

  const auto usr_codex = system.file("usr/codex");
  EXPECT_EQ(cli::executable(search), usr_codex);
  const auto local_codex = system.file("local/codex");
  EXPECT_EQ(cli::executable(search), local_codex);
  // A folder at a candidate path is passed over; a link to a file is taken.
  fs::create_directories(home.root / ".local/bin/codex");
  EXPECT_EQ(cli::executable(search), local_codex);
  const auto target = home.file("elsewhere/codex-real");
  fs::create_directories(home.root / ".local/share/quillspan/codex-0.163.0/node_modules/.bin");
  fs::create_symlink(target,
                     home.root / ".local/share/quillspan/codex-0.163.0/node_modules/.bin/codex");
  // The link's own path is expected, not the target it resolves to.
  EXPECT_EQ(cli::executable(search),
            home.root / ".local/share/quillspan/codex-0.163.0/node_modules/.bin/codex");

  // Without this fixed candidate, the next check would not show that the home folder wins.
  system.file("local/grok");
  const auto local_bin = home.file(".local/bin/grok");
  EXPECT_EQ(grok::executable(search), local_bin);
  const auto dot_grok = home.file(".grok/bin/grok");
  EXPECT_EQ(grok::executable(search), dot_grok);
  const auto versioned = home.file(".local/share/quillspan/grok-1.0.62/grok");
  EXPECT_EQ(grok::executable(search), versioned);
  // A dangling link is no file.
  fs::remove(versioned);
  fs::create_symlink(home.root / "missing", versioned);
  EXPECT_EQ(grok::executable(search), dot_grok);

  // Without HOME nothing is found, not even the fixed candidates.
  search.home.reset();
  // The candidate files still exist here, so only the missing home can empty the result.
  EXPECT_EQ(cli::executable(search), std::nullopt);
  EXPECT_EQ(grok::executable(search), std::nullopt);
}

}  // namespace
}  // namespace personal_ai
