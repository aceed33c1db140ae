#include "shell/configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/build_config.h"

namespace shell {
namespace {

TEST(ContentSecurityPolicy, IsTheElevenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy("example.test"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost http://localhost:8787 "
            "http://127.0.0.1:8787 https://*.example.test; frame-src 'self'; worker-src 'self' "
            "blob:; object-src 'none'; base-uri 'self'; form-action 'self'");
  // Without a hosting domain there is no sixth connect source rather than a broken one.
  EXPECT_NE(content_security_policy("").find("http://127.0.0.1:8787; frame-src"),
            std::string::npos);
}

TEST(ContentSecurityPolicy, PagePolicyAddsHashesToScriptSourcesOnly) {
  const std::string policy = content_security_policy("example.test");
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  const std::string page = page_content_security_policy(policy, hashes);
  EXPECT_NE(page.find("; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; style-src"),
            std::string::npos);
  EXPECT_EQ(page.size(), policy.size() + 22);
  EXPECT_EQ(page_content_security_policy(policy, {}), policy);
  EXPECT_EQ(page_content_security_policy("default-src 'self'", hashes),
            "default-src 'self'; script-src 'sha256-A' 'sha256-B'");
}

TEST(ApplicationConfig, CarriesIdentityWindowAndPackage) {
  auto config = make_app_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->product_name, "Quillspan");
  EXPECT_EQ(config->version, "1.14.2");
  EXPECT_EQ(config->identifier, "diz.erodivedizoz.adadade");
  ASSERT_EQ(config->windows.size(), 1u);
  const WindowConfig& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Quillspan");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1024, 640));
  EXPECT_TRUE(w.resizable && w.maximizable && w.closable && w.decorated && !w.centered);
  EXPECT_EQ(config->content_security_policy, content_security_policy(build::kHostingDomain));
  EXPECT_EQ(config->dev_url, "http://localhost:5173/");
  EXPECT_EQ(config->frontend_dist, "../dist");
  EXPECT_EQ(config->package.name, "Quillspan");
  EXPECT_EQ(config->package.version, (SemanticVersion{1, 14, 2}));
  EXPECT_EQ(config->package.description, "Quillspan desktop application");
  EXPECT_EQ(config->package.crate_name, "orvex-ruvidir");
  EXPECT_EQ(config->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(config->security.freeze_prototype || config->security.asset_protocol ||
               config->security.isolation || config->security.csp_modification_disabled);
  EXPECT_EQ(default_window_icon().size(), std::size_t(kWindowIconSize * kWindowIconSize * 4));
}

TEST(ApplicationConfig, ParsesSemanticVersions) {
  struct Case {
    std::string text;
    std::optional<SemanticVersion> version;
  };
  const Case cases[] = {
      {"1.14.2", SemanticVersion{1, 14, 2}},
      {"0.0.0", SemanticVersion{0, 0, 0}},
      {"1.14", std::nullopt},
      {"1.14.2.1", std::nullopt},
      {"01.1.1", std::nullopt},
      {"1.-1.1", std::nullopt},
      {"1.1.x", std::nullopt},
      {" 1.1.1", std::nullopt},
      {"", std::nullopt},
      {"1..1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(*v, *c.version) << c.text;
    }
  }
}

TEST(DesktopEntry, RegistersTheUrlSchemeWithTheUrlArgument) {
  const auto path = std::filesystem::path(QUILLSPAN_BINARY_DIR) /
                    (std::string(build::kBundleIdentifier) + ".desktop");
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string entry = text.str();
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  for (std::string_view line :
       {"\nType=Application\n", "\nName=Quillspan\n", "\nMimeType=x-scheme-handler/ruzaravarero;\n",
        "\nIcon=diz.erodivedizoz.adadade\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
  const std::size_t exec = entry.find("\nExec=");
  ASSERT_NE(exec, std::string::npos);
  const std::string exec_line = entry.substr(exec + 1, entry.find('\n', exec + 1) - exec - 1);
  EXPECT_TRUE(exec_line.ends_with("/quillspan %u")) << exec_line;
}

}  // namespace
}  // namespace shell
