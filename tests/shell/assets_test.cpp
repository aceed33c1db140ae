#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/asset_pack.h"
#include "shell/configuration.h"

namespace shell {
namespace {

const std::filesystem::path kWebRoot = std::filesystem::path(QUILLSPAN_SOURCE_DIR) / "web" / "app";

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> files_on_disk() {
  std::vector<std::string> keys;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kWebRoot)) {
    if (e.is_regular_file()) {
      keys.push_back("/" + std::filesystem::relative(e.path(), kWebRoot).generic_string());
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(EmbeddedAssets, HoldEveryFileOfTheWebFolderByteForByte) {
  const AssetTable table = embedded_web_app();
  const std::vector<std::string> keys = files_on_disk();
  ASSERT_EQ(table.entries().size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(table.entries()[i].key, keys[i]);
    auto got = table.get(keys[i]);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(text(**got), read(kWebRoot / keys[i].substr(1)));
  }
  const auto index = table.get("/index.html");
  ASSERT_TRUE(index && *index);
  EXPECT_EQ((*index)->size(), std::filesystem::file_size(kWebRoot / "index.html"));
}

TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  const AssetTable table = embedded_web_app();
  for (std::string_view key : {"/INDEX.html", "/Index.html", "index.html", "/index.html/",
                               "/index.htm", "", "/", "/assets"}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  EXPECT_TRUE(table.get("/assets/app.js").has_value());
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptAndEveryInlineScript) {
  const AssetTable table = embedded_web_app();
  std::set<std::string> expected_global;
  std::size_t scripts = 0;
  for (const std::string& key : files_on_disk()) {
    if (!asset_pack::is_script(key)) continue;
    ++scripts;
    expected_global.insert(asset_pack::csp_hash(read(kWebRoot / key.substr(1))));
  }
  ASSERT_GT(scripts, 0u);
  EXPECT_EQ(expected_global.size(), scripts) << "two scripts share a hash";
  const std::set<std::string> stored(table.global_hashes().begin(), table.global_hashes().end());
  EXPECT_EQ(stored, expected_global);
  for (std::string_view h : table.global_hashes()) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'"));
  }

  struct Case {
    std::string key;
    std::size_t inline_count;
  };
  const Case cases[] = {{"/index.html", 1},
                        {"/about.html", 2},
                        {"/assets/app.css", 0},
                        {"/fonts/DejaVuSansMono.ttf", 0},
                        {"/no/such/page.html", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto hashes = table.script_hashes(c.key);
    ASSERT_EQ(hashes.size(), scripts + c.inline_count);
    for (std::size_t i = 0; i < scripts; ++i) EXPECT_EQ(hashes[i], table.global_hashes()[i]);
    if (c.inline_count == 0) continue;
    const auto inline_scripts = asset_pack::inline_scripts(read(kWebRoot / c.key.substr(1)));
    ASSERT_EQ(inline_scripts.size(), c.inline_count);
    for (std::size_t i = 0; i < c.inline_count; ++i) {
      EXPECT_EQ(hashes[scripts + i], asset_pack::csp_hash(inline_scripts[i]));
    }
  }
}

TEST(AssetPack, FindsTheInlineScriptsTheBrowserHashes) {
  struct Case {
    std::string name;
    std::string html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"plain", "<script>a()</script>", {"a()"}},
      {"src is not inline", "<script src=\"/x.js\"></script><script>b</script>", {"b"}},
      {"src with a body", "<script src='/x.js'>ignored</script>", {}},
      {"empty", "<script></script><script type=\"module\"></script>", {}},
      {"white space counts", "<script> </script>", {" "}},
      {"module inline", "<script type=\"module\">import './a.js'</script>", {"import './a.js'"}},
      {"crlf and cr", "<script>a\r\nb\rc</script>", {"a\nb\nc"}},
      {"upper case", "<SCRIPT>x</SCRIPT >", {"x"}},
      {"quoted >", "<script data-x=\"a>b\">y</script>", {"y"}},
      {"comment", "<!-- <script>no</script> --><script>yes</script>", {"yes"}},
      {"scripts tag is not script", "<scripts>no</scripts>", {}},
      {"srcset is not src", "<script srcset=\"x\">z</script>", {"z"}},
      {"close tag inside string",
       "<script>var s = '</scriptx>';</script>",
       {"var s = '</scriptx>';"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_pack::inline_scripts(c.html), c.scripts) << c.name;
  }
  // Known answer: SHA-256 of the empty text.
  EXPECT_EQ(asset_pack::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AssetServing, MapsRequestPathsToKeys) {
  struct Case {
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", ""},
      {"/about.html/", "/about.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/%41bout.html", "/About.html"},
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
      {"/%2Fx", "//x"},
      {"/dir//", "/dir/"},
      {"/caf%C3%A9", "/caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
}

TEST(AssetServing, DerivesContentTypes) {
  const std::vector<std::uint8_t> html{'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P',
                                       'E', ' ', 'h', 't', 'm', 'l', '>'};
  const std::vector<std::uint8_t> utf8{'h', 0xc3, 0xa9};
  const std::vector<std::uint8_t> binary{0xff, 0x00, 0xfe};
  struct Case {
    std::string key;
    std::vector<std::uint8_t> content;
    std::string type;
  };
  const Case cases[] = {
      {"/index.html", {}, "text/html"},  {"/a/b.JS", {}, "text/javascript"},
      {"/x.mjs", {}, "text/javascript"}, {"/s.css", {}, "text/css"},
      {"/f.woff2", {}, "font/woff2"},    {"/f.ttf", {}, "font/ttf"},
      {"/l.txt", {}, "text/plain"},      {"/m.wasm", {}, "application/wasm"},
      {"/i.svg", {}, "image/svg+xml"},   {"/_headers", utf8, "text/plain"},
      {"/noext", html, "text/html"},     {"/noext", binary, "application/octet-stream"},
      {"/.hidden", utf8, "text/plain"},  {"/x.unknown", binary, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key, c.content), c.type) << c.key;
}

TEST(AssetServing, ServesPagesWithTheirPolicyAndFallsBackToTheIndex) {
  const AssetTable table = embedded_web_app();
  const std::string policy = content_security_policy("example.test");
  struct Case {
    std::string path;
    std::string served_key;
    std::string type;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/INDEX.html", "/index.html", "text/html"},
      {"/projects/42/settings", "/index.html", "text/html"},
      {"/about.html", "/about.html", "text/html"},
      {"/about.html/", "/about.html", "text/html"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/assets/%61pp.js", "/assets/app.js", "text/javascript"},
      {"/fonts/DejaVuSansMono.ttf", "/fonts/DejaVuSansMono.ttf", "font/ttf"},
      {"/_headers", "/_headers", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::SchemeResponse r = serve_asset(table, policy, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(text(r.body), read(kWebRoot / c.served_key.substr(1)));
    if (c.type == "text/html") {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
      const auto hashes = table.script_hashes(c.served_key);
      EXPECT_EQ(r.headers[0].second, page_content_security_policy(policy, hashes));
    } else {
      EXPECT_TRUE(r.headers.empty());
    }
  }
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetServing, ABrokenStreamFailsOnlyItsRequest) {
  const std::string hello_stream = brotli("hello");
  const std::string_view kBrotliHello = hello_stream;
  const AssetEntry entries[] = {{"/broken.js", "not brotli"}, {"/index.html", kBrotliHello}};
  const AssetTable table(entries, {}, {});
  auto broken = table.get("/broken.js");
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->has_value());
  EXPECT_EQ(serve_asset(table, "default-src 'self'", "/broken.js").status, 500);
  auto hello = table.get("/index.html");
  ASSERT_TRUE(hello && *hello);
  EXPECT_EQ(text(**hello), "hello");
  EXPECT_EQ(serve_asset(table, "default-src 'self'", "/missing").status, 200);
  // A truncated stream is as broken as a foreign one.
  EXPECT_FALSE(AssetTable::decompress(kBrotliHello.substr(0, kBrotliHello.size() - 1)).has_value());
}

}  // namespace
}  // namespace shell
