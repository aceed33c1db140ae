// The records of the connections panel's outside-service connections (GitHub, Google Drive, xAI,
// Grafana, ClickUp, MCP servers): what a connection is and the one check that makes it usable,
// what is kept in the credential store for it and under which account name, the payload of a
// requested change and the command's reply.
//
//   auto usable = QS_TRY(service_connections::Configuration::checked(std::move(requested)));
//   const std::string item = service_connections::account(origin, user_id, usable.source);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"

namespace service_oauth {

// The Google refresh credentials kept with a Drive connection made through the browser.
struct Refresh {
  core::SecretString client_id;
  core::SecretString client_secret;
  core::SecretString refresh_token;

  [[nodiscard]] static core::Result<Refresh> read(const core::json::Value& value);
  friend bool operator==(const Refresh&, const Refresh&) = default;
};

}  // namespace service_oauth

namespace service_connections {

enum class Source { github, google_drive, grok, grafana, clickup, mcp };
enum class Permission { read, create, update, delete_ };

std::string_view name(Source source);
std::string_view name(Permission permission);
// The compiled-in API base of a source with a fixed endpoint (empty for grafana and mcp).
std::string_view fixed_endpoint(Source source);

[[nodiscard]] core::Result<Source> read_source(const core::json::Value& value);
[[nodiscard]] core::Result<Permission> read_permission(const core::json::Value& value);

struct Configuration {
  Source source = Source::github;
  std::string endpoint;
  std::vector<Permission> permissions;

  // The object {"source", "endpoint", "permissions"} or the array of the three values.
  [[nodiscard]] static core::Result<Configuration> read(const core::json::Value& value);
  core::json::Value to_json() const;
  // The usable configuration (fixed endpoint filled in, trailing "/" removed), or the sentence.
  [[nodiscard]] static core::Result<Configuration> checked(Configuration configuration);

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

struct Mutation {
  std::string target;
  std::string name;

  [[nodiscard]] static core::Result<Mutation> read(const core::json::Value& value);
  friend bool operator==(const Mutation&, const Mutation&) = default;
};

// The secret of one credential-store item.
struct Saved {
  Configuration configuration;
  core::SecretString token;
  std::optional<service_oauth::Refresh> refresh;

  // The compact JSON text, "refresh" written as null when absent.
  [[nodiscard]] core::SecretString text() const;
  [[nodiscard]] static core::Result<Saved> read(std::string_view text);
};

struct Receipt {
  std::string state;  // "connected", "disconnected", "changed", "cancelled"
  std::optional<Configuration> configuration;
  std::vector<std::string> items;
  std::string message;

  core::json::Value to_json() const;
};

// The credential-store account of a connection: SHA-256 of [1,origin,user,source] as compact
// JSON, in lowercase hexadecimal.
[[nodiscard]] std::string account(std::string_view origin, std::string_view user_id,
                                  Source source);

// The service name of the items: the application identifier and ".service-connections.v1".
[[nodiscard]] std::string keychain_service(std::string_view app_id);

inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::string_view kUserAgent = "Quillspan/1.0";

}  // namespace service_connections
