/*
 * Turns a create, update or delete into a single HTTP request, words its confirmation and sends
 * it. mutation_request has no side effects: it either refuses or yields method, path and body, so
 * it can run once before the user is asked and again inside mutate just before sending. A Grafana
 * rename is the exception to the single request, since its body is made from a dashboard fetched
 * first. The outcome is judged by the HTTP status alone, and a write is not repeated.
 */
#include "connections/service_mutations.h"

#include <algorithm>

#include "core/utf8.h"

namespace service_connections {
namespace {

using Value = core::json::Value;

constexpr std::string_view kBadName = "Enter a name of up to 160 characters.";

// Only decides whether a name is blank. The control characters in the list never get this far from
// name_ok, which refuses them first.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// At most 160 characters, none a control character; for create and update something other
// than white space.
bool name_ok(std::string_view name, bool needs_text) {
  std::size_t count = 0;
  bool text = false;
  std::size_t i = 0;
  // Counts code points, not bytes: 160 times "é" is 320 bytes and passes, one more fails.
  // next_code_point moves i forward, and malformed UTF-8 refuses the name.
  while (i < name.size()) {
    const auto cp = core::utf8::next_code_point(name, i);
    if (!cp) return false;
    // Line breaks fall in this range, so a name cannot add lines of its own to the confirmation
    // text.
    if (*cp <= 31 || (*cp >= 127 && *cp <= 159)) return false;
    if (++count > 160) return false;
    text |= !is_white_space(*cp);
  }
  // A delete may leave the name empty.
  return !needs_text || text;
}

// One path segment: 1 to 128 of [A-Za-z0-9._-], and not "." or "..".
bool identifier(std::string_view text) {
  // The text goes into a URL path unescaped. The allowed characters leave out "/", "?" and "%",
  // and the two dot names are refused because they would step to another path.
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

// Splits at the first slash, so "a/b/c" leaves "b/c" as the second part, which identifier refuses.
bool owner_repository(std::string_view target) {
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return false;
  return identifier(target.substr(0, slash)) && identifier(target.substr(slash + 1));
}

std::optional<Permission> permission_of(std::string_view action) {
  if (action == "create") return Permission::create;
  if (action == "update") return Permission::update;
  if (action == "delete") return Permission::delete_;
  return std::nullopt;
}

bool allows(const Configuration& c, Permission p) {
  return std::find(c.permissions.begin(), c.permissions.end(), p) != c.permissions.end();
}

// A handler that keeps only the status.
struct StatusOnly final : desktop_http::Handler {
  // Zero stands for "no response head arrived", and mutate relies on that.
  std::uint16_t status = 0;
  // Stops at the head, so the response body is not collected.
  desktop_http::Step on_head(const desktop_http::Head& head) override {
    status = head.status;
    return desktop_http::Step::stop;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t>) override {
    return desktop_http::Step::stop;
  }
};

}  // namespace

core::Result<ChangeRequest> mutation_request(const Configuration& c, std::string_view action,
                                             const Mutation& m) {
  const auto permission = permission_of(action);
  if (!permission) return core::fail("Unsupported action.");
  // Checks the actions selected in the application; the provider's own permissions are a separate
  // matter that shows up as the HTTP status.
  if (!allows(c, *permission))
    return core::fail("This action is not allowed by this Quillspan connection.");
  const bool create = *permission == Permission::create;
  const bool update = *permission == Permission::update;
  if (!name_ok(m.name, create || update)) return core::fail(std::string(kBadName));

  ChangeRequest r;
  // The usual methods. Grafana and ClickUp replace the one for update below.
  r.method = create ? "POST" : update ? "PATCH" : "DELETE";
  const Value name_body{{"name", m.name}};
  switch (c.source) {
    case Source::github: {
      // Creating works on the signed-in user's own account and ignores the target. The name must
      // be an identifier for create and update, which is stricter than name_ok.
      if (!create && !owner_repository(m.target))
        return core::fail("Use owner/repository as the target.");
      if ((create || update) && !identifier(m.name))
        return core::fail("Enter a valid repository name.");
      if (create) {
        r.path = "/user/repos";
        r.body = Value{{"name", m.name}, {"private", true}};
      } else {
        r.path = "/repos/" + m.target;
        if (update) r.body = name_body;
      }
      return r;
    }
    case Source::google_drive:
      // Create makes a folder, not a file, and does not use the target.
      if (create) {
        r.path = "/files";
        r.body = Value{{"name", m.name}, {"mimeType", "application/vnd.google-apps.folder"}};
        return r;
      }
      if (!identifier(m.target)) return core::fail("Enter a valid Drive file ID.");
      r.path = "/files/" + m.target;
      if (update) r.body = name_body;
      return r;
    case Source::grafana:
      // The null id and uid ask Grafana for a new dashboard, and overwrite false keeps it from
      // replacing an existing one.
      if (create) {
        r.path = "/api/dashboards/db";
        r.body = Value{{"dashboard",
                        {{"id", nullptr},
                         {"uid", nullptr},
                         {"title", m.name},
                         {"schemaVersion", 39},
                         {"version", 0},
                         {"panels", Value::array()}}},
                       {"overwrite", false}};
        return r;
      }
      if (!identifier(m.target)) return core::fail("Enter a valid Grafana dashboard UID.");
      if (update) {
        // Grafana saves a whole dashboard rather than a changed title, so a rename has to read the
        // current one first.
        if (!allows(c, Permission::read))
          return core::fail(
              "Renaming a dashboard also requires Read so its current version and content can "
              "be preserved.");
        r.method = "POST";
        r.path = "/api/dashboards/db";  // the body is made from the current dashboard
        return r;
      }
      r.path = "/api/dashboards/uid/" + m.target;
      return r;
    case Source::clickup:
      // The target is needed for create as well: there it is the list that receives the task,
      // otherwise the task itself.
      if (!identifier(m.target)) return core::fail("Enter a valid ClickUp list or task ID.");
      if (create) {
        r.path = "/list/" + m.target + "/task";
        r.body = name_body;
      } else {
        if (update) r.method = "PUT";
        r.path = "/task/" + m.target;
        if (update) r.body = name_body;
      }
      return r;
    // checked() limits these two to Read, so a checked configuration is already refused by allows
    // above.
    case Source::grok:
    case Source::mcp:
      break;
  }
  return core::fail("This source supports discovery only. No mutation was sent.");
}

// Built from the same configuration and payload that are later sent, so the user approves those
// values.
platform::MessageDialogRequest confirmation(const Configuration& c, std::string_view action,
                                            const Mutation& m) {
  std::string text(action);
  text += " at " + c.endpoint + "\nTarget: " + m.target + "\nName: " + m.name + "\n";
  text += action == "delete"
              ? "This can permanently delete the resource. It is not automatically retried or "
                "undone."
              : "This changes the real service. It is not automatically retried.";
  return {.title = "Confirm service action",
          .text = std::move(text),
          .kind = platform::MessageKind::warning};
}

core::Status mutate(const Outside& outside, const Configuration& c, std::string_view action,
                    const Mutation& m, std::string_view token) {
  // Validates again, so a direct caller cannot send what mutation_request would refuse.
  ChangeRequest change = QS_TRY(mutation_request(c, action, m));
  const auto client = QS_TRY(http(outside));
  if (c.source == Source::grafana && action == "update") {
    const Value current = QS_TRY(get(*client, outside, c, token, "/api/dashboards/uid/" + m.target));
    Value dashboard = core::json::member(current, "dashboard");
    // uid may refer into dashboard, so it is used before the title is set and the dashboard moved
    // away.
    const Value& uid = core::json::member(dashboard, "uid");
    // The types are tested before the string is taken. The uid must match, or the rename would be
    // written to a dashboard the user did not select.
    if (!dashboard.is_object() || !uid.is_string() || uid.get_ref<const std::string&>() != m.target)
      return core::fail("Grafana did not return the selected dashboard.");
    // Everything but the title goes back as fetched, including the version. With overwrite false,
    // Grafana refuses the save if someone changed the dashboard in between.
    dashboard["title"] = m.name;
    // Sent back so that the renamed dashboard stays in its folder.
    Value folder = core::json::member(core::json::member(current, "meta"), "folderUid");
    change.body = Value{{"dashboard", std::move(dashboard)},
                        {"folderUid", std::move(folder)},
                        {"overwrite", false}};
  }
  auto auth = QS_TRY(authorization(c.source, token));
  auto r = QS_TRY(request(outside, change.method, c.endpoint, change.path));
  r.headers.emplace_back("Authorization", std::move(auth));
  // Deletes carry no body and so get no Content-Type.
  if (change.body) {
    r.headers.emplace_back("Content-Type", core::secret_string("application/json"));
    const std::string text = core::json::write(*change.body);
    r.body = core::SecretBytes(text.begin(), text.end());
  }
  // The result of perform is ignored because on_head ends the transfer on purpose; the recorded
  // status says what is needed.
  StatusOnly reply;
  (void)client->perform(r, reply, outside.cancel);
  // The request may or may not have been carried out. Sending a create again could make a second
  // task or repository, so the decision is left to the user.
  if (reply.status == 0)
    return core::fail(
        "Service mutation result is unknown. Check the service before retrying; Quillspan does "
        "not automatically replay writes.");
  // Redirects count as rejection too: 204 passes, 302 does not.
  if (reply.status < 200 || reply.status > 299)
    return core::fail("Service rejected the action (HTTP " + std::to_string(reply.status) +
                      "). Check its permissions and target.");
  return {};
}

}  // namespace service_connections
