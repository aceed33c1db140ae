/*
 * Checks how a user's model folder becomes a private copy: first digests and stamps of single
 * files, then the reading of blob names and configuration blobs, then the cloning itself. Tests
 * that touch the disk build their own ModelWorld, whose pins accept the folder as built, so a
 * refusal comes from what the test changed afterwards. Refusals by the stamp and store functions
 * are compared with the one text kIdentity, so the row, not the message, tells which rule was hit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/sha256.h"
#include "provider/local_runtime/platform.h"
#include "provider/model_world.h"

namespace terminal_provider::local_runtime::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ModelWorld;

// Folds success and failure into one string so that a table row needs a single comparison; a store
// accepted by mistake prints "ok" against the expected refusal.
template <class T>
std::string verdict(const core::Result<T>& r) {
  return r ? "ok" : r.error();
}

TEST(ModelFiles, StampsAndDigests) {
  ModelWorld w;
  const fs::path file = w.root / "f";
  test_support::write_file(file.string(), "abc");
  EXPECT_EQ(*digest_file(file), core::sha256_hex("abc"));
  const Stamp before = *stamp_kind(file, Kind::file);
  EXPECT_EQ(before.size, 3u);
  EXPECT_TRUE(stamp_kind(w.root, Kind::folder));
  // A different content, same size: another digest.
  test_support::write_file(file.string(), "abd");
  EXPECT_NE(*digest_file(file), core::sha256_hex("abc"));
}

TEST(ModelFiles, StampRefusals) {
  ModelWorld w;
  const fs::path file = w.root / "f";
  test_support::write_file(file.string(), "abc");
  fs::create_symlink(file, w.root / "link");
  fs::create_directory(w.root / "d");
  fs::create_directory_symlink(w.root / "d", w.root / "dlink");
  test_support::write_file((w.root / "d" / "in").string(), "x");
  test_support::write_file((w.root / "two").string(), "x");
  // Both names now share one inode with two links, so "two" is refused although its own path is
  // plain and canonical.
  fs::create_hard_link(w.root / "two", w.root / "two-b");
  const struct {
    fs::path path;
    Kind kind;
    bool ok;
  } cases[] = {
      {file, Kind::file, true},
      {file, Kind::folder, false},
      {w.root / "d", Kind::file, false},
      {w.root / "link", Kind::file, false},       // a final link
      {w.root / "dlink" / "in", Kind::file, false},  // a link on the way
      {w.root / "d" / ".." / "f", Kind::file, false},  // not the canonical spelling
      {w.root / "." / "f", Kind::file, false},
      {w.root.string() + "//f", Kind::file, false},
      {w.root.string() + "/d/", Kind::folder, false},
      {fs::path("f"), Kind::file, false},  // relative
      {w.root / "d", Kind::folder, true},
      {fs::path("/"), Kind::folder, true},
      {w.root / "two", Kind::file, false},         // a second hard link
      {w.root / "missing", Kind::file, false},
  };
  // The table pairs a path with the kind asked for: the same file passes as a file and fails as a
  // folder. Spellings such as "d/../f" lead to the accepted file, so it is the spelling that is
  // refused and not the target.
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_kind(c.path, c.kind).has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(stamp_kind(c.path, c.kind).error(), kIdentity);
    }
  }
  // A touch changes the stamp.
  const Stamp before = *stamp_kind(file, Kind::file);
  // The rewrite below keeps both size and bytes, so the stamp has to differ by other metadata. The
  // pause keeps the two writes from falling into the same clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  test_support::write_file(file.string(), "abc");
  EXPECT_NE(*stamp_kind(file, Kind::file), before);
}

TEST(ModelFiles, BlobNamesAndConfig) {
  const std::string hex64(64, 'a');
  EXPECT_EQ(*blob_name("sha256:" + hex64), "sha256-" + hex64);
  // The accepted form is "sha256:" and 64 lower-case hex digits. The last entry has the right
  // length (63 + 1), so just its "g" can be the reason.
  for (const std::string& bad : {"sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
                                "sha256:" + std::string(65, 'a'), "sha512:" + hex64, hex64,
                                "sha256:" + std::string(63, 'a') + "g"})
    EXPECT_FALSE(blob_name(bad)) << bad;

  const struct {
    const char* config;
    bool ok;
  } cases[] = {
      {ModelWorld::kConfig, true},
      {R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2"],"rootfs":{"type":"layers"}})", true},
      {R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2"],"rootfs":{"type":"layers"},"extra":1})", false},
      {R"({"model_format":"gguf","model_family":"llama","model_families":["qwen2"],"rootfs":{"type":"layers"}})", false},
      {R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2","llama"],"rootfs":{"type":"layers"}})", false},
      {R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2"],"rootfs":{"type":"other"}})", false},
      {R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2"]})", false},
      {R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2"],"rootfs":{"type":"layers"},"os":1,"os":2})", false},
      {"[]", false},
  };
  // Optional keys may be left out, as the second row lacks "os", "file_type" and "diff_ids", but
  // an unlisted key, a repeated key or a missing "rootfs" is refused.
  for (const auto& c : cases) EXPECT_EQ(local_config(c.config).has_value(), c.ok) << c.config;
}

TEST(PrivateStore, ClonesTheModelReadOnlyAndAfresh) {
  ModelWorld w;
  fs::create_directory(w.root / "p1");
  fs::create_directory(w.root / "p2");
  const auto first = private_store(w.models, w.root / "p1", w.pins);
  ASSERT_TRUE(first) << first.error();
  const auto second = private_store(w.models, w.root / "p2", w.pins);
  ASSERT_TRUE(second) << second.error();
  // The order is part of the result: index 0 is read below as the configuration and index 2 as the
  // manifest.
  ASSERT_EQ(first->size(), 3u);  // config, layer, manifest
  for (std::size_t i = 0; i < first->size(); ++i) {
    const auto& [path, stamp] = (*first)[i];
    EXPECT_EQ(test_support::mode_of(path.string()) & 0777, 0400u) << path;
    EXPECT_EQ(path.filename(), (*second)[i].first.filename());
    // Different inodes for the same entry show that two stores hold separate files and do not
    // share one through hard links.
    EXPECT_NE(stamp.inode, (*second)[i].second.inode);
  }
  EXPECT_EQ((*first)[0].first, w.root / "p1" / "models" / "blobs" / ("sha256-" + w.config_digest.substr(7)));
  EXPECT_EQ(test_support::read_file((*first)[2].first.string()), w.manifest_text);
  for (const char* name : {"blobs", "metadata", "manifests-v2"})
    EXPECT_TRUE(fs::is_directory(w.root / "p1" / "models" / name)) << name;

  const auto folders = manifest_directories(w.root / "p1" / "models");
  ASSERT_TRUE(folders) << folders.error();
  std::vector<std::string> names;
  for (const auto& [path, stamp] : *folders) names.push_back(fs::relative(path, w.root / "p1").string());
  // Parents come before their children, and "manifests-v2" before "manifests"; the comparison is
  // by position, so a changed walk order fails here.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "models", "models/manifests-v2", "models/manifests",
                       "models/manifests/registry.ollama.ai",
                       "models/manifests/registry.ollama.ai/library",
                       "models/manifests/registry.ollama.ai/library/qwen2.5"}));
}

// Each row spoils one thing in a valid world. Rows that pass true to write_manifest also pin the
// new text, so the manifest digest matches and the refusal has to come from a later rule. The size
// row adds 65,537 spaces, which alone pass 64 KiB (65,536) and leave the JSON valid.
TEST(PrivateStore, Refusals) {
  const struct {
    const char* name;
    std::function<void(ModelWorld&)> spoil;
  } cases[] = {
      {"manifest differs by white space",
       [](ModelWorld& w) { w.write_manifest(w.manifest_text + " "); }},
      {"manifest above 64 KiB",
       [](ModelWorld& w) { w.write_manifest(w.manifest_text + std::string(65'537, ' '), true); }},
      {"no manifest", [](ModelWorld& w) { fs::remove(w.manifest_path()); }},
      {"blob missing", [](ModelWorld& w) { fs::remove(w.blob_path(w.layer_digest)); }},
      {"blob is a link",
       [](ModelWorld& w) {
         // The link leads to the untouched bytes, so the digest would still match and the link
         // itself is what gets refused.
         fs::rename(w.blob_path(w.layer_digest), w.root / "real");
         fs::create_symlink(w.root / "real", w.blob_path(w.layer_digest));
       }},
      {"blob has a second link",
       [](ModelWorld& w) { fs::create_hard_link(w.blob_path(w.layer_digest), w.root / "again"); }},
      {"blob content differs from its digest",
       [](ModelWorld& w) {
         // The replacement has the same length as the original, 4 + 100,000 bytes, so a size check
         // cannot tell them apart; the content has to be hashed.
         fs::remove(w.blob_path(w.layer_digest));
         test_support::write_file(w.blob_path(w.layer_digest).string(),
                                  std::string("GGUF") + std::string(100'000, 'x'));
       }},
      {"unknown layer type",
       [](ModelWorld& w) {
         w.write_manifest(w.manifest(w.config_digest, w.layer_digest, "application/x-other"), true);
       }},
      {"no model layer",
       [](ModelWorld& w) {
         w.write_manifest(
             w.manifest(w.config_digest, w.layer_digest, "application/vnd.ollama.image.license"), true);
       }},
      {"config with an extra key",
       [](ModelWorld& w) {
         // The blob is stored under its true digest and the manifest naming it is pinned, which
         // leaves the key "x" as the one fault.
         const std::string c = w.blob(R"({"model_format":"gguf","model_family":"qwen2",)"
                                      R"("model_families":["qwen2"],"rootfs":{"type":"layers"},"x":1})");
         w.write_manifest(w.manifest(c, w.layer_digest), true);
       }},
      {"duplicate blob",
       [](ModelWorld& w) {
         // The configuration digest is used for the layer too, so one blob is listed twice.
         w.write_manifest(w.manifest(w.config_digest, w.config_digest), true);
       }},
      {"unknown manifest field",
       [](ModelWorld& w) {
         std::string t = w.manifest_text;
         // Position 1 is just behind the opening brace, so the text stays valid JSON with one more
         // leading field.
         t.insert(1, R"("extra":1,)");
         w.write_manifest(t, true);
       }},
      {"empty pin", [](ModelWorld& w) { w.pins.manifest_digest.clear(); }},
  };
  for (const auto& c : cases) {
    // A new world per row keeps one row's damage out of the next; the spoiling must come before
    // the store is made.
    ModelWorld w;
    c.spoil(w);
    fs::create_directory(w.root / "p");
    EXPECT_EQ(verdict(private_store(w.models, w.root / "p", w.pins)), kIdentity) << c.name;
  }
}

}  // namespace
}  // namespace terminal_provider::local_runtime::platform
