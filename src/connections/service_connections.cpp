/*
 * Converts the records of outside-service connections to and from JSON and decides whether a
 * requested configuration is usable. Reading only establishes the shape of a record; the rules on
 * permissions and endpoint are applied separately by Configuration::checked. Saved::text and
 * Saved::read are the two directions of the stored secret, so a member changed in one has to
 * change in the other. The account and service names locate that secret, and altering how they are
 * formed leaves existing items unfound.
 */
#include "connections/service_connections.h"

#include "core/record.h"
#include "core/sha256.h"
#include "core/url.h"

namespace service_connections {
namespace {

namespace record = core::record;
using Value = core::json::Value;

// The order must match enum Source, because positions are cast both ways: index 2 is "grok" and
// Source::grok. The names are also stored and hashed into account names, so renaming one loses
// saved connections.
constexpr std::array<std::string_view, 6> kSources = {"github",  "google_drive", "grok",
                                                      "grafana", "clickup",      "mcp"};
// Same order as enum Permission, where delete_ has its underscore because delete is a C++ keyword.
constexpr std::array<std::string_view, 4> kPermissions = {"read", "create", "update", "delete"};

constexpr std::string_view kHttpsSentence =
    "Use an HTTPS URL without credentials, query or fragment.";

Value string_value(std::string_view text) { return Value(std::string(text)); }

}  // namespace

std::string_view name(Source source) { return kSources[static_cast<std::size_t>(source)]; }
std::string_view name(Permission permission) {
  return kPermissions[static_cast<std::size_t>(permission)];
}

// An empty result is what tells checked() to keep the endpoint the user entered.
std::string_view fixed_endpoint(Source source) {
  switch (source) {
    case Source::github:
      return "https://api.github.com";
    case Source::google_drive:
      return "https://www.googleapis.com/drive/v3";
    case Source::grok:
      return "https://api.x.ai/v1";
    case Source::clickup:
      return "https://api.clickup.com/api/v2";
    case Source::grafana:
    case Source::mcp:
      break;
  }
  return {};
}

core::Result<Source> read_source(const Value& value) {
  const std::string text = QS_TRY(record::as_string(value));
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    if (kSources[i] == text) return static_cast<Source>(i);
  }
  return core::fail(record::unknown_variant(text, kSources));
}

core::Result<Permission> read_permission(const Value& value) {
  const std::string text = QS_TRY(record::as_string(value));
  for (std::size_t i = 0; i < kPermissions.size(); ++i) {
    if (kPermissions[i] == text) return static_cast<Permission>(i);
  }
  return core::fail(record::unknown_variant(text, kPermissions));
}

// The fields are taken without testing each one; finish() decides whether the record or an error
// comes back.
core::Result<Configuration> Configuration::read(const Value& value) {
  record::Reader r(value, "struct Configuration", {"source", "endpoint", "permissions"});
  Configuration c{.source = r.required("source", read_source),
                  .endpoint = r.string("endpoint"),
                  .permissions = r.required("permissions", record::list_of(read_permission))};
  return r.finish(std::move(c));
}

Value Configuration::to_json() const {
  Value permissions_json = Value::array();
  for (const Permission p : permissions) permissions_json.push_back(string_value(name(p)));
  return Value{{"source", string_value(name(source))},
               {"endpoint", endpoint},
               {"permissions", std::move(permissions_json)}};
}

core::Result<Configuration> Configuration::checked(Configuration c) {
  // The size limit comes first and bounds the pairwise loop to six comparisons. For read, create,
  // read the pair 0 and 2 clears the flag, and the outer loop then ends.
  bool distinct = !c.permissions.empty() && c.permissions.size() <= 4;
  for (std::size_t i = 0; distinct && i < c.permissions.size(); ++i) {
    for (std::size_t j = i + 1; j < c.permissions.size(); ++j) distinct &= c.permissions[i] != c.permissions[j];
  }
  if (!distinct) return core::fail("Choose distinct allowed actions.");
  // With the list already known to be distinct and not empty, this leaves exactly one permission,
  // Read.
  if (c.source == Source::grok || c.source == Source::mcp) {
    for (const Permission p : c.permissions) {
      if (p != Permission::read)
        return core::fail("This source currently supports discovery only. Select Read.");
    }
  }
  // An endpoint given for a fixed source must equal the built-in one byte for byte, so a token for
  // that source goes to no other address. An empty one is filled in.
  if (const std::string_view fixed = fixed_endpoint(c.source); !fixed.empty()) {
    if (!c.endpoint.empty() && c.endpoint != fixed) return core::fail("Invalid service destination.");
    c.endpoint = std::string(fixed);
  }
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  // Parsed after the trailing slashes are gone: an endpoint ending in "/grafana//" now ends in
  // "/grafana", ready for request paths that begin with "/".
  const auto url = core::url::Url::parse(c.endpoint);
  if (!url) return core::fail("Enter the service HTTPS URL.");
  // A query or fragment would swallow the path added later. The URL object serves only for these
  // tests; the endpoint keeps the spelling the user typed, so two spellings of one host compare as
  // different configurations.
  if (url->scheme() != "https" || !url->has_host() || url->hostname().empty() ||
      !url->username().empty() || !url->password().empty() || url->query().has_value() ||
      url->fragment().has_value() || c.endpoint.size() > 1024)
    return core::fail(std::string(kHttpsSentence));
  return c;
}

// Checks no content; which targets and names are acceptable depends on the source and action, and
// mutation_request decides that.
core::Result<Mutation> Mutation::read(const Value& value) {
  record::Reader r(value, "struct Mutation", {"target", "name"});
  Mutation m{.target = r.string("target"), .name = r.string("name")};
  return r.finish(std::move(m));
}

core::SecretString Saved::text() const {
  Value refresh_json = nullptr;
  if (refresh) {
    refresh_json = Value{{"client_id", std::string(refresh->client_id)},
                         {"client_secret", std::string(refresh->client_secret)},
                         {"refresh_token", std::string(refresh->refresh_token)}};
  }
  Value whole{{"configuration", configuration.to_json()},
              {"token", std::string(token)},
              {"refresh", std::move(refresh_json)}};
  // An ordinary string does not clear its memory, so it is wiped as soon as its text has been
  // copied into the SecretString.
  std::string written = core::json::write(whole);
  core::SecretString out(written);
  core::wipe(written);
  // The copies inside the JSON value are strings of their own; clear them before they go.
  if (refresh) {
    // Has to follow the write above, or the cleared text would be stored. Without refresh
    // credentials the member is null and holds no strings to wipe.
    for (auto& [key, member] : whole["refresh"].items()) core::wipe(member.get_ref<std::string&>());
  }
  core::wipe(whole["token"].get_ref<std::string&>());
  return out;
}

// The configuration is read but not passed through checked(). The command compares it with a
// checked one before it uses the token.
core::Result<Saved> Saved::read(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return core::fail(parsed.error());
  record::Reader r(*parsed, "struct Saved", {"configuration", "token", "refresh"},
                   {.forms = record::Forms::object_only});
  Saved saved;
  saved.configuration = r.required("configuration", Configuration::read);
  saved.token = core::SecretString(r.string("token"));
  saved.refresh = r.optional("refresh", service_oauth::Refresh::read);
  QS_TRY(r.finish());
  return saved;
}

Value Receipt::to_json() const {
  Value items_json = Value::array();
  for (const auto& item : items) items_json.push_back(item);
  return Value{{"state", state},
               {"configuration", configuration ? configuration->to_json() : Value(nullptr)},
               {"items", std::move(items_json)},
               {"message", message}};
}

// Origin and user are written as JSON strings, so quotes or commas inside them cannot make two
// different pairs look alike. Origin A, user u1 and GitHub give [1,"A","u1","github"], which is
// then hashed. The source name needs no escaping because it comes from kSources.
std::string account(std::string_view origin, std::string_view user_id, Source source) {
  std::string text = "[1,";
  text += core::json::write(Value(std::string(origin)));
  text += ",";
  text += core::json::write(Value(std::string(user_id)));
  text += ",\"";
  text += name(source);
  text += "\"]";
  return core::sha256_hex(text);
}

std::string keychain_service(std::string_view app_id) {
  return std::string(app_id) + ".service-connections.v1";
}

}  // namespace service_connections

namespace service_oauth {

// Members beyond these three are tolerated, an option the other readers here do not set.
core::Result<Refresh> Refresh::read(const core::json::Value& value) {
  core::record::Reader r(value, "struct Refresh", {"client_id", "client_secret", "refresh_token"},
                         {.unknown = core::record::Unknown::ignore});
  Refresh refresh{.client_id = core::SecretString(r.string("client_id")),
                  .client_secret = core::SecretString(r.string("client_secret")),
                  .refresh_token = core::SecretString(r.string("refresh_token"))};
  QS_TRY(r.finish());
  return refresh;
}

}  // namespace service_oauth
