#include "shell/configuration.h"

#include <glib.h>

#include <charconv>

#include "shell/build_config.h"

namespace shell {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:5173/";

core::Result<std::uint64_t> version_number(std::string_view part) {
  std::uint64_t value = 0;
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return core::fail("invalid version number");
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) {
    return core::fail("invalid version number");
  }
  return value;
}

core::Status check_url(std::string_view text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "invalid URL";
    if (error != nullptr) g_error_free(error);
    return core::fail(message);
  }
  const bool has_host = g_uri_get_host(uri) != nullptr;
  g_uri_unref(uri);
  if (!has_host) return core::fail("URL has no host");
  return {};
}

}  // namespace

core::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return core::fail("invalid version");
  SemanticVersion v;
  v.major = QS_TRY(version_number(text.substr(0, first)));
  v.minor = QS_TRY(version_number(text.substr(first + 1, second - first - 1)));
  v.patch = QS_TRY(version_number(text.substr(second + 1)));
  return v;
}

std::string content_security_policy(std::string_view hosting_domain) {
  std::string connect =
      "connect-src 'self' ipc: http://ipc.localhost http://localhost:8787 "
      "http://127.0.0.1:8787";
  if (!hosting_domain.empty()) {
    connect += " https://*.";
    connect += hosting_domain;
  }
  const std::string_view directives[] = {
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: https:",
      "font-src 'self' data:",
      connect,
      "frame-src 'self'",
      "worker-src 'self' blob:",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  std::string policy;
  for (std::string_view d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

std::string page_content_security_policy(std::string_view policy,
                                         std::span<const std::string_view> hashes) {
  std::string out;
  bool completed = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    if (!out.empty()) out += "; ";
    out += directive;
    if (!completed && (directive == "script-src" || directive.starts_with("script-src "))) {
      for (std::string_view h : hashes) {
        out += ' ';
        out += h;
      }
      completed = true;
    }
    start = end + 2;
  }
  if (!completed && !hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (std::string_view h : hashes) {
      out += ' ';
      out += h;
    }
  }
  return out;
}

core::Result<AppConfig> make_app_config() {
  AppConfig config;
  config.product_name = std::string(build::kProduct);
  config.version = std::string(build::kVersion);
  config.identifier = std::string(build::kBundleIdentifier);

  WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.page = "index.html";
  main.title = std::string(build::kProduct);
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 640;
  config.windows.push_back(std::move(main));

  config.content_security_policy = content_security_policy(build::kHostingDomain);
  QS_TRY(check_url(kDevUrl));
  config.dev_url = std::string(kDevUrl);
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.package.name = std::string(build::kProduct);
  config.package.version = QS_TRY(parse_semantic_version(build::kVersion));
  config.package.authors = std::string(build::kProduct);
  config.package.description = std::string(build::kProduct) + " desktop application";
  config.package.crate_name = "orvex-ruvidir";
  return config;
}

}  // namespace shell
