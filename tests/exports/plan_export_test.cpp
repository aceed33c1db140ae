/*
 * Checks the saving of a plan export, from its name and bytes to the file on disk. Tables of
 * inputs go through the validation functions first, and a result is compared as either the
 * accepted format or the exact sentence of refusal. The disk tests work in a fresh temporary
 * folder and look at the destination and at whatever else was left beside it, with a faulty file
 * layer making single steps fail. The last test drives the whole save command with scripted
 * dialogs, whose answers are queued before the call that uses them.
 */
#include "exports/plan_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_layer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as an empty string, so a missing destination fails a
// comparison and raises no exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own empty folder and removes it with its contents afterwards, so names()
// shows exactly what the test and the code under test left there.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plan-export-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and pattern holds
    // the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Names in the folder, the destination's own included.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to make them comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
};

TEST(PlanExportValidate, NamesSizesAndFormats) {
  const std::string ok_pdf = "%PDF-";
  struct Case {
    std::string name;
    Bytes content;
    std::string expected;  // the format, or the sentence
  };
  const std::string bad_name = "The plan export name or size is invalid.";
  const std::string bad_format = "The plan export format is invalid.";
  // The name and size rule is applied before the format rule, so empty content with a good name
  // gets the first sentence. Extensions are matched with their case, a CSV must be valid text, and
  // "%PDF" is one character short of the mark a PDF needs.
  const std::vector<Case> cases = {
      {"orvex-ruvidir-plan.csv", bytes("a,b"), "csv"},
      {"orvex-ruvidir-plan.md", bytes("# x"), "md"},
      {"orvex-ruvidir-plan.json", bytes(" 1 "), "json"},
      {"orvex-ruvidir-plan.pdf", bytes(ok_pdf), "pdf"},
      {"orvex-ruvidir-", bytes("x"), bad_format},  // 14 bytes: name rule passes, no extension
      {"orvex-ruvidir", bytes("x"), bad_name},     // 13 bytes
      {"orvex-ruvidir-" + std::string(163, 'a') + ".csv", bytes("x"), bad_name},  // 181
      {"orvex-ruvidir-" + std::string(162, 'a') + ".csv", bytes("x"), "csv"},     // 180
      {"orvex-ruvidir-a plan.csv", bytes("x"), bad_name},
      {"plan-orvex-ruvidir.csv", bytes("x"), bad_name},
      {"orvex-ruvidir-plan.csv", {}, bad_name},
      {"orvex-ruvidir-plan.CSV", bytes("x"), bad_format},
      {"orvex-ruvidir-plan.json", bytes("{"), bad_format},
      {"orvex-ruvidir-plan.pdf", bytes("%PDF"), bad_format},
      {"orvex-ruvidir-plan.csv", {0xff, 0xfe}, bad_format},
      {"orvex-ruvidir-plan.txt", bytes("x"), bad_format},
  };
  for (const auto& c : cases) {
    const auto r = plan_export::validate_export(c.name, c.content);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name;
  }
  // The limit itself is allowed and one byte more is refused, with the sentence about name or size
  // and not the one about format.
  Bytes largest(plan_export::kMaxContentBytes, 'a');
  EXPECT_TRUE(plan_export::validate_export("orvex-ruvidir-plan.csv", largest));
  largest.push_back('a');
  EXPECT_EQ(plan_export::validate_export("orvex-ruvidir-plan.csv", largest).error(), bad_name);
}

TEST(PlanExportValidate, JsonIsCheckedAsOneValueWithBoundedNesting) {
  // deep(2) is "[[]]". The table below fixes the limit: 127 levels pass and 128 do not.
  const auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    bool ok;
  };
  // The tab in "tab\there" is a real control character, which JSON allows between values but not
  // inside a string. The raw string above it holds written-out escapes, which are fine.
  const std::vector<Case> cases = {
      {deep(127), true},
      {deep(128), false},
      {R"({"a": [1, -2.5e+3, true, false, null, "\u00e9\n"]})", true},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"1 2", false},
      {"01", false},
      {"\"tab\there\"", false},
      {"\"\\x\"", false},
      {" \r\n\t{} ", true},
      {"", false},
      {"-", false},
      {"1.", false},
      {"nul", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_export::is_json_document(bytes(c.text)), c.ok) << c.text;
}

// Only the last part of the path counts, from its last dot. A leading dot starts a hidden name and
// not an extension, and a trailing dot gives an empty extension, which is different from none.
TEST(PlanExportValidate, ChosenExtension) {
  EXPECT_EQ(plan_export::chosen_extension("/a/b.csv"), "csv");
  EXPECT_EQ(plan_export::chosen_extension("/a/b.tar.csv"), "csv");
  EXPECT_EQ(plan_export::chosen_extension("/a/.csv"), std::nullopt);
  EXPECT_EQ(plan_export::chosen_extension("/a/plain"), std::nullopt);
  EXPECT_EQ(plan_export::chosen_extension("/a/b."), "");
  EXPECT_EQ(plan_export::chosen_extension("/a.d/b"), std::nullopt);
}

TEST_F(Folder, WritesAPrivateFileAndReplacesAWholeOne) {
  const fs::path target = dir / "orvex-ruvidir-plan.csv";
  ASSERT_TRUE(plan_export::write_export(target, bytes("abc")));
  EXPECT_EQ(read(target), "abc");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The mode must be exactly 0600, so nobody but the owner can
  // read the export.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(plan_export::write_export(target, bytes("second")));
  EXPECT_EQ(read(target), "second");
  // The second save replaced the file, and no temporary name is left next to it.
  EXPECT_EQ(names(), std::vector<std::string>{"orvex-ruvidir-plan.csv"});
}

TEST_F(Folder, LinksAndFoldersAreLeftUntouched) {
  const std::string sentence = "Choose a regular file destination, not a link or directory.";
  std::ofstream(dir / "real.csv") << "keep";
  fs::create_symlink(dir / "real.csv", dir / "link.csv");
  fs::create_symlink(dir / "nowhere.csv", dir / "dangling.csv");
  fs::create_directory(dir / "folder.csv");
  // The dangling link matters because writing through it would create nowhere.csv. The checks
  // after the loop make sure that the link's target was neither changed nor created.
  for (const char* name : {"link.csv", "dangling.csv", "folder.csv"}) {
    const auto r = plan_export::write_export(dir / name, bytes("new"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), sentence);
  }
  EXPECT_EQ(read(dir / "real.csv"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
  EXPECT_FALSE(fs::exists(dir / "nowhere.csv"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.csv"));
  // The four names are the real file, the two links and the folder made above.
  EXPECT_EQ(names().size(), 4u);  // no temporary file was made
}

// Every step failing in turn: the sentence of that step, the old content in place (or the new
// one once the rename happened), and no temporary file left.
TEST_F(Folder, EachFailingStepKeepsTheDestinationWhole) {
  using core::FileCall;
  struct Case {
    FileCall call;
    // Counted from zero. The first sync covers the new file before the rename, so its failure
    // leaves the old content. The second comes after the rename, so the new content is already in
    // place and just its durability is in doubt.
    int occurrence;
    std::string sentence;
    std::string content;
  };
  const std::vector<Case> cases = {
      {FileCall::create_exclusive, 0, "Unable to create the export file.", "old"},
      {FileCall::write, 0, "Unable to write the complete export.", "old"},
      {FileCall::sync, 0, "Unable to durably save the export.", "old"},
      {FileCall::rename, 0, "Unable to finish saving. Choose a new file name and try again.", "old"},
      {FileCall::open_directory, 0,
       "The export was written, but durable storage could not be confirmed.", "new content"},
      {FileCall::sync, 1, "The export was written, but durable storage could not be confirmed.",
       "new content"},
  };
  const fs::path target = dir / "orvex-ruvidir-plan.md";
  for (const auto& c : cases) {
    // The last two cases leave the new content behind, so each round writes the old one again. The
    // layer is also new each time, so its count of calls starts over.
    std::ofstream(target, std::ios::trunc) << "old";
    core::FaultyFileLayer layer;
    layer.fail(c.call, c.occurrence, EIO);
    const auto r = plan_export::write_export(target, bytes("new content"), layer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_EQ(read(target), c.content) << c.sentence;
    EXPECT_EQ(names(), std::vector<std::string>{"orvex-ruvidir-plan.md"}) << c.sentence;
  }
}

// A kill after any number of steps: the destination holds the old or the new content, whole.
TEST_F(Folder, AKillAtAnyStepLeavesOldOrNewContent) {
  const fs::path target = dir / "orvex-ruvidir-plan.md";
  // Eight rounds move the break one step further each time. The result of the save is ignored,
  // since what counts is the content found afterwards.
  for (int steps = 0; steps < 8; ++steps) {
    std::ofstream(target, std::ios::trunc) << "old";
    core::FaultyFileLayer layer;
    layer.tear_write_at(steps, 2);
    (void)plan_export::write_export(target, bytes("new content"), layer);
    const std::string now = read(target);
    EXPECT_TRUE(now == "old" || now == "new content") << steps << ": " << now;
    // Unlike a failed step, a kill gives the code no chance to clean up, so a temporary file may
    // remain.
    for (const auto& name : names()) {
      if (name == "orvex-ruvidir-plan.md") continue;
      // The prefix has 14 characters, which leaves 40 for the part that differs between files. The
      // left-over must be as private as the finished export.
      EXPECT_TRUE(name.starts_with(".orvex-export-") && name.size() == 54) << name;
      struct stat st{};
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Removed so that the next round does not find the file of this one.
      fs::remove(dir / name);
    }
  }
}

TEST_F(Folder, SaveCommandAsksAndWrites) {
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  plan_export::SaveEnv env{.dialogs = dialogs.get()};
  const platform::CallingWindow main("main");
  const Bytes content = bytes("a,b");

  // The chosen name does not need the prefix that the suggested name must have. As the out.txt
  // case below shows, its extension is what has to match.
  dialogs->push_save(platform::DialogItem::local(dir / "out.csv"));
  auto r = plan_export::save_plan_export(env, main, "orvex-ruvidir-plan.csv", content);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(core::json::write(*r), R"({"status":"saved","file_bytes":3})");
  EXPECT_EQ(read(dir / "out.csv"), "a,b");
  // The request must be a save request, since std::get throws for any other kind.
  const auto request = std::get<platform::SaveFileRequest>(dialogs->requests().at(0));
  EXPECT_EQ(request.title, "Save Quillspan plan export");
  EXPECT_EQ(request.default_name, "orvex-ruvidir-plan.csv");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "Plan export");
  EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"csv"});

  dialogs->push_save(std::nullopt);
  r = plan_export::save_plan_export(env, main, "orvex-ruvidir-plan.csv", content);
  // Cancelling is a normal result with its own status and not an error.
  EXPECT_EQ(core::json::write(*r), R"({"status":"cancelled"})");

  dialogs->push_save(platform::DialogItem::local(dir / "out.txt"));
  r = plan_export::save_plan_export(env, main, "orvex-ruvidir-plan.csv", content);
  EXPECT_EQ(r.error(), "Use a .csv file name for this export.");

  dialogs->push_save(platform::DialogItem::remote("sftp://host/out.csv"));
  r = plan_export::save_plan_export(env, main, "orvex-ruvidir-plan.csv", content);
  EXPECT_EQ(r.error(), "Choose a local export destination.");

  // The wrong window must be turned away before the user is asked anything, so the number of
  // dialog requests has to stay the same.
  const std::size_t asked = dialogs->requests().size();
  r = plan_export::save_plan_export(env, platform::CallingWindow("other"),
                                    "orvex-ruvidir-plan.csv", content);
  EXPECT_EQ(r.error(), "Plan export requires the main app window.");
  EXPECT_EQ(dialogs->requests().size(), asked);
  // Of the five calls so far just the first wrote something, and the refused ones left no file
  // behind.
  EXPECT_EQ(names(), std::vector<std::string>{"out.csv"});

  // This spawn_blocking drops the job without running it, so no result can ever come. The command
  // has to notice that and answer with an error, not wait for the worker.
  plan_export::SaveEnv lost{.dialogs = dialogs.get(),
                            .spawn_blocking = [](std::function<void()>) {}};
  r = plan_export::save_plan_export(lost, main, "orvex-ruvidir-plan.csv", content);
  EXPECT_EQ(r.error(), "The export save worker failed.");
}

}  // namespace
