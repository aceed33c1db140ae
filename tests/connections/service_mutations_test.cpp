#include "connections/service_mutations.h"

#include <gtest/gtest.h>

#include "outside_service.h"

namespace {

using connections_test::Json;
using connections_test::OutsideService;
using service_connections::Configuration;
using service_connections::Mutation;
using service_connections::Permission;
using service_connections::Source;
using test_support::LocalService;
using P = Permission;

constexpr const char* kToken = "good-token-123";
// With every action allowed, a refusal in the tests comes from the action name, the target or the
// name, not from the permissions.
const std::vector<Permission> kAll = {P::read, P::create, P::update, P::delete_};

// Grafana has no fixed address, so it gets a test URL when none is given; the other sources are
// passed through unchanged. The result goes through Configuration::checked, so a source limited to
// discovery has to be given Read alone, as the grok and mcp rows do.
Configuration config(Source source, std::vector<Permission> permissions = kAll,
                     std::string endpoint = "") {
  if (source == Source::grafana && endpoint.empty()) endpoint = "https://grafana.test";
  return Configuration::checked({source, std::move(endpoint), std::move(permissions)}).value();
}

// "METHOD path body" or the sentence.
std::string built(const Configuration& c, std::string_view action, const Mutation& m) {
  // Shows the body after the path only if the request has one, so a DELETE row also proves that no
  // body is attached.
  const auto r = service_connections::mutation_request(c, action, m);
  if (!r) return r.error();
  return r->method + " " + r->path + (r->body ? " " + core::json::write(*r->body) : "");
}

TEST(ServiceMutations, RequestsAndRefusals) {
  // Alternates one-byte and two-byte letters: 160 characters but 240 bytes in UTF-8. The Drive row
  // accepts it, which shows that the limit counts characters and not bytes.
  const std::string name160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += i % 2 ? "\u00e9" : "a";
    return s;
  }();
  // One row holds the input and either the request line with its body or the refusing sentence.
  struct Case {
    Configuration configuration;
    std::string action;
    Mutation mutation;
    std::string expected;
  };
  const std::string owner_repo = "Use owner/repository as the target.";
  const std::string bad_name = "Enter a name of up to 160 characters.";
  // The order of the checks shows in the rows: an unknown action is refused although everything is
  // allowed, and mcp's empty target is not reached because the permission fails first. GitHub's
  // create ignores the target. Targets end up in the URL path, so a slash, a space or a dot
  // segment such as ".." must not get through. The blank name includes U+3000, a wide space
  // outside ASCII, which counts as blank too.
  const std::vector<Case> cases = {
      {config(Source::github), "rename", {"a/b", "c"}, "Unsupported action."},
      {config(Source::grok, {P::read}), "create", {"", "x"}, "This action is not allowed by this Quillspan connection."},
      {config(Source::mcp, {P::read}, "https://mcp.test/mcp"), "delete", {"", ""}, "This action is not allowed by this Quillspan connection."},
      {config(Source::github), "create", {"ignored", "plans-2.0"}, R"(POST /user/repos {"name":"plans-2.0","private":true})"},
      {config(Source::github), "create", {"", "two words"}, "Enter a valid repository name."},
      {config(Source::github), "create", {"", std::string(161, 'a')}, bad_name},
      {config(Source::github), "create", {"", "a\tb"}, bad_name},
      {config(Source::github), "create", {"", " \u3000 "}, bad_name},
      {config(Source::github), "update", {"ada/plans", "notes"}, R"(PATCH /repos/ada/plans {"name":"notes"})"},
      {config(Source::github), "update", {"ada", "notes"}, owner_repo},
      {config(Source::github), "update", {"a/b/c", "notes"}, owner_repo},
      {config(Source::github), "update", {"ada/.", "notes"}, owner_repo},
      {config(Source::github), "update", {"ada/pl ans", "notes"}, owner_repo},
      {config(Source::github), "delete", {"ada/plans", ""}, "DELETE /repos/ada/plans"},
      {config(Source::google_drive), "create", {"whatever", name160},
       "POST /files {\"name\":\"" + name160 + "\",\"mimeType\":\"application/vnd.google-apps.folder\"}"},
      {config(Source::google_drive), "update", {"a/b", "x"}, "Enter a valid Drive file ID."},
      {config(Source::google_drive), "delete", {"abc", ""}, "DELETE /files/abc"},
      {config(Source::grafana), "create", {"", "Load"},
       R"(POST /api/dashboards/db {"dashboard":{"id":null,"uid":null,"title":"Load","schemaVersion":39,"version":0,"panels":[]},"overwrite":false})"},
      {config(Source::grafana, {P::update}), "update", {"dash-1", "New"},
       "Renaming a dashboard also requires Read so its current version and content can be preserved."},
      {config(Source::grafana), "update", {"..", "New"}, "Enter a valid Grafana dashboard UID."},
      {config(Source::grafana), "delete", {"dash-1", ""}, "DELETE /api/dashboards/uid/dash-1"},
      {config(Source::clickup), "create", {"901", "Task"}, R"(POST /list/901/task {"name":"Task"})"},
      {config(Source::clickup), "update", {"t1", "Task"}, R"(PUT /task/t1 {"name":"Task"})"},
      {config(Source::clickup), "delete", {"", ""}, "Enter a valid ClickUp list or task ID."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(built(c.configuration, c.action, c.mutation), c.expected)
        << c.action << " " << c.mutation.target << " " << c.mutation.name;
}

// The user sees the action, the destination, the target and the name before anything is sent.
// Empty fields keep their line, and a deletion gets a stronger closing sentence than a creation.
TEST(ServiceMutations, ConfirmationText) {
  const auto ask = service_connections::confirmation(config(Source::github), "delete", {"ada/plans", ""});
  EXPECT_EQ(ask.title, "Confirm service action");
  EXPECT_EQ(ask.kind, platform::MessageKind::warning);
  EXPECT_EQ(ask.text,
            "delete at https://api.github.com\nTarget: ada/plans\nName: \nThis can permanently "
            "delete the resource. It is not automatically retried or undone.");
  EXPECT_EQ(service_connections::confirmation(config(Source::github), "create", {"", "x"}).text,
            "create at https://api.github.com\nTarget: \nName: x\nThis changes the real service. "
            "It is not automatically retried.");
}

TEST(ServiceMutations, SentOnceAndJudgedByStatus) {
  OutsideService outside;
  const auto settings = outside.settings();
  // Reduces the result to "ok" or the error sentence, so success and refusal can be compared in
  // the same way.
  const auto send = [&](const Configuration& c, std::string_view action, const Mutation& m) {
    const auto r = service_connections::mutate(settings, c, action, m, kToken);
    return r ? std::string("ok") : r.error();
  };

  EXPECT_EQ(send(config(Source::github), "create", {"", "plans-2"}), "ok");
  auto log = outside.requests("/user/repos");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(LocalService::body(log[0]), R"({"name":"plans-2","private":true})");
  EXPECT_EQ(LocalService::header(log[0], "Content-Type"), "application/json");

  // ClickUp: the bare token, the list's task path.
  EXPECT_EQ(send(config(Source::clickup), "create", {"901", "Task"}), "ok");
  // The request path /list/901/task is appended to the service's own /api/v2 prefix.
  log = outside.requests("/api/v2/list/901/task");
  ASSERT_EQ(log.size(), 1u);
  // ClickUp's personal tokens go into the header as they are, without the word Bearer.
  EXPECT_EQ(LocalService::header(log[0], "Authorization"), kToken);

  // A 204 with no body is success; a 404 is refused with its status.
  EXPECT_EQ(send(config(Source::github), "delete", {"ada/notes", ""}), "ok");
  EXPECT_EQ(send(config(Source::github), "delete", {"ada/notes", ""}),
            "Service rejected the action (HTTP 404). Check its permissions and target.");

  // Grafana rename: read, change the title only, send everything else back.
  outside.server.reset();
  EXPECT_EQ(send(config(Source::grafana), "update", {"dash-1", "Latency"}), "ok");
  log = outside.requests();
  // The reset emptied the log, so these two are the read and the write of this rename alone.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["url"], "/api/dashboards/uid/dash-1");
  EXPECT_EQ(log[1]["method"], "POST");
  // The version that was read goes back along with overwrite set to false, so Grafana can refuse
  // the write if someone saved the dashboard in between. Sending folderUid back keeps the
  // dashboard in its folder.
  EXPECT_EQ(LocalService::body(log[1]),
            R"({"dashboard":{"uid":"dash-1","title":"Latency","version":7,"panels":[1]},"folderUid":"folder-9","overwrite":false})");
  outside.server.reset();
  // The reply is well formed but describes another dashboard. Writing it back would rename the
  // wrong one, so the uid is compared before the second request.
  outside.script({{"path", "/api/dashboards/uid/dash-1"}},
                 {{"body", R"({"dashboard":{"uid":"other"},"meta":{}})"}});
  EXPECT_EQ(send(config(Source::grafana), "update", {"dash-1", "Latency"}),
            "Grafana did not return the selected dashboard.");
  EXPECT_EQ(outside.requests().size(), 1u);  // nothing written

  // A connection cut during the send: unknown, never repeated.
  outside.server.reset();
  // The first script cuts the connection, and the second has a 200 ready for a repeated request. A
  // silent retry could therefore look like success; the error and the single log entry show that
  // there was none.
  outside.script({{"path", "/drive/v3/files/abc"}}, {{"reset", true}});
  outside.script({{"path", "/drive/v3/files/abc"}}, {{"status", 200}}, false);
  const auto reset = service_connections::mutate(settings, config(Source::google_drive), "delete",
                                                 {"abc", ""}, kToken);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(),
            "Service mutation result is unknown. Check the service before retrying; Quillspan "
            "does not automatically replay writes.");
  EXPECT_EQ(outside.requests("/drive/v3/files/abc").size(), 1u);

  // A token that cannot be a header value: nothing is sent.
  outside.server.reset();
  // The DEL character is not allowed in a header value, so the token is refused before a
  // connection is opened.
  EXPECT_EQ(service_connections::mutate(settings, config(Source::github), "create", {"", "x"}, "a\x7f")
                .error(),
            "Invalid credential.");
  EXPECT_TRUE(outside.requests().empty());
}

}  // namespace
