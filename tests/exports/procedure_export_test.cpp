#include "exports/procedure_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/uuid.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using procedure_export::Registry;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ProcedureExportValidate, NamesSizesAndFormats) {
  const std::string bad_name = "Invalid procedure export name or size.";
  const std::string bad_format = "Invalid procedure export format.";
  const std::string ps1 = "$ErrorActionPreference";
  struct Case {
    std::string name;
    Bytes content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quillspan-procedure-x.sh", bytes("#!/bin/sh\necho"), "sh"},
      {"quillspan-procedure-x.sh", bytes("#!/bin/bash\necho"), bad_format},
      {"quillspan-procedure-x.sh", bytes("#!/bin/sh"), bad_format},
      {"quillspan-procedure-x.ps1", bytes(ps1), "ps1"},
      {"quillspan-procedure-x.ps1", bytes(ps1.substr(0, 21)), bad_format},
      {"quillspan-procedure-x.docx", {0x50, 0x4b, 0x03, 0x04}, "docx"},
      {"quillspan-procedure-x.docx", bytes("PK"), bad_format},
      {"quillspan-procedure-x.DOCX", {0x50, 0x4b, 0x03, 0x04}, bad_format},
      {"quillspan-procedure-x.pdf", bytes("%PDF-1"), "pdf"},
      {"quillspan-procedure", bytes("x"), bad_name},  // 19 bytes
      {"quillspan-procedure-x.sh", {}, bad_name},
      {"quillspan-procedure-x y.sh", bytes("#!/bin/sh\n"), bad_name},
  };
  for (const auto& c : cases) {
    const auto r = procedure_export::validate_export(c.name, c.content);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name;
  }
}

TEST(ProcedureExportRegistry, LifecycleLimitAndSweep) {
  core::FakeClock clock;
  Registry registry(clock);
  EXPECT_EQ(registry.register_export("not-a-uuid").error(), "Invalid export identity.");
  const std::string id = core::new_uuid_v4();
  ASSERT_TRUE(registry.register_export(id));
  EXPECT_TRUE(registry.export_active(id));
  ASSERT_TRUE(registry.cancel(id));
  EXPECT_FALSE(registry.export_active(id));
  ASSERT_TRUE(registry.register_export(id));  // registering again keeps it cancelled
  EXPECT_FALSE(registry.export_active(id));
  registry.finish_export(id);
  EXPECT_FALSE(registry.entries().lock("x").value()->contains(id));

  // Upper and lower case are two keys.
  std::string upper = core::new_uuid_v4();
  ASSERT_TRUE(registry.register_export(upper));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(registry.register_export(upper));
  EXPECT_EQ(registry.entries().lock("x").value()->size(), 2u);
  registry.entries().lock("x").value()->clear();

  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    ids.push_back(core::new_uuid_v4());
    ASSERT_TRUE(registry.register_export(ids.back()));
  }
  const std::string full = "Too many pending exports. Close existing Save dialogs.";
  EXPECT_EQ(registry.register_export(core::new_uuid_v4()).error(), full);
  EXPECT_EQ(registry.cancel(core::new_uuid_v4()).error(), full);
  EXPECT_TRUE(registry.register_export(ids[0]));
  ASSERT_TRUE(registry.cancel(ids[0]));

  // A cancelled entry is swept once it is more than 600 seconds old, not at 600 exactly;
  // pending ones never are.
  clock.advance(std::chrono::seconds(600));
  EXPECT_EQ(registry.register_export(core::new_uuid_v4()).error(), full);
  clock.advance(std::chrono::seconds(1));
  const std::string fresh = core::new_uuid_v4();
  ASSERT_TRUE(registry.register_export(fresh));
  EXPECT_TRUE(registry.export_active(fresh));
  EXPECT_FALSE(registry.entries().lock("x").value()->contains(ids[0]));
}

class Saves : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "procedure-export-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  core::Result<core::json::Value> save(const std::string& id) {
    return procedure_export::save_procedure_export(env, main, "quillspan-procedure-x.sh", script,
                                                   id, registry);
  }

  fs::path dir;
  std::shared_ptr<platform::ScriptedDialogs> dialogs = std::make_shared<platform::ScriptedDialogs>();
  plan_export::SaveEnv env{.dialogs = dialogs.get()};
  platform::CallingWindow main{"main"};
  Bytes script = bytes("#!/bin/sh\necho hi\n");
  Registry registry;
};

TEST_F(Saves, SavedPrivateAndForgotten) {
  const std::string id = core::new_uuid_v4();
  dialogs->push_save(platform::DialogItem::local(dir / "run.sh"));
  const auto r = save(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(core::json::write(*r), R"({"status":"saved","file_bytes":18})");
  EXPECT_EQ(fs::status(dir / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto request = std::get<platform::SaveFileRequest>(dialogs->requests().at(0));
  EXPECT_EQ(request.title, "Save Quillspan procedure");
  EXPECT_EQ(request.filters.at(0).name, "Procedure");
  EXPECT_TRUE(registry.entries().lock("x").value()->empty());

  dialogs->push_save(platform::DialogItem::local(dir / "run.ps1"));
  EXPECT_EQ(save(id).error(), "Use a .sh file name.");
}

TEST_F(Saves, CancelBeforeDuringAndAfter) {
  // Before: no dialog at all.
  const std::string early = core::new_uuid_v4();
  ASSERT_TRUE(procedure_export::cancel_procedure_export(main, early, registry));
  EXPECT_EQ(core::json::write(*save(early)), R"({"status":"cancelled"})");
  EXPECT_TRUE(dialogs->requests().empty());

  // During the dialog: whatever the user then picks, nothing is written.
  const std::string during = core::new_uuid_v4();
  dialogs->set_responder([&](const platform::ScriptedDialogs::Request&) {
    EXPECT_TRUE(procedure_export::cancel_procedure_export(main, during, registry));
    return platform::ScriptedDialogs::Answer(
        std::optional(platform::DialogItem::local(dir / "run.sh")));
  });
  EXPECT_EQ(core::json::write(*save(during)), R"({"status":"cancelled"})");
  EXPECT_FALSE(fs::exists(dir / "run.sh"));
  EXPECT_TRUE(registry.entries().lock("x").value()->empty());

  // After: a fresh cancelled entry, which a later save with the same identity obeys.
  ASSERT_TRUE(procedure_export::cancel_procedure_export(main, during, registry));
  EXPECT_TRUE(registry.entries().lock("x").value()->contains(during));

  EXPECT_EQ(procedure_export::cancel_procedure_export(platform::CallingWindow("x"), during,
                                                      registry)
                .error(),
            "Procedure export requires the main window.");
  EXPECT_EQ(procedure_export::cancel_procedure_export(main, "nope", registry).error(),
            "Invalid export identity.");
}

TEST_F(Saves, BrokenRegistryRefusesAndCancels) {
  try {
    auto guard = registry.entries().lock("x").value();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string id = core::new_uuid_v4();
  EXPECT_EQ(save(id).error(), "Export state unavailable.");
  EXPECT_EQ(procedure_export::cancel_procedure_export(main, id, registry).error(),
            "Export state unavailable.");
  EXPECT_FALSE(registry.export_active(id));
  registry.finish_export(id);  // does nothing, and does not fail
}

}  // namespace
