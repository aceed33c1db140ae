// Test fixture for command audit delivery: a private local service with this machine's device
// enrolled for the signed-in test user, an application-data folder, and journals written into
// the journal-scope folder the way the journal store leaves them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "commands/terminal_command_audit.h"
#include "identity/identity_service.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"

namespace audit_fixture {

namespace a = terminal_command_audit;
namespace j = terminal_command_journal;
using core::json::Value;

// Puts i in the first eight lowercase hex digits, so the text order of ids is the number order: 10
// gives 0000000a-0000-4000-8000-000000000000. The cursor tests depend on that order.
inline std::string grant_id(int i) {
  // A UUID text has 32 hex digits and 4 hyphens; the 37th byte holds the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", i);
  return text;
}

class AuditService {
 public:
  AuditService() {
    if (auto s = ids.sign_in(); !s) ADD_FAILURE() << s.error();
    auto device = terminal_identity::terminal_enroll_device(ids.env(), "main", ids.origin(), ids.scope);
    if (!device) {
      // ADD_FAILURE records the failure but does not leave the constructor, so the return is
      // needed: reading *device after a failed enrolment would be invalid.
      ADD_FAILURE() << device.error();
      return;
    }
    device_record = *device;
    device_id = device_record["device_id"].get<std::string>();
    // Computes the path without creating it, so a test can sync with no folder present. "u-ada"
    // has to match the requester that binding() writes.
    folder = a::journal_scope_folder(data.path(), ids.origin(), "u-ada", ids.scope)->string();
  }

  a::AuditEnv env() {
    return {.identity = ids.env(),
            .data_folder = [p = data.path()]() -> core::Result<std::filesystem::path> { return p; }};
  }

  // An empty `device` stands for the enrolled one, so an empty device id cannot be passed on
  // through this helper.
  core::Result<Value> sync(std::optional<std::string> after = std::nullopt,
                           std::string_view device = {}) {
    return a::terminal_command_sync_audit(env(), "main", ids.origin(), ids.scope,
                                          device.empty() ? device_id : std::string(device), after);
  }

  void make_scope_folder() { std::filesystem::create_directories(folder); chmod_tree(); }

  // Replaces the fixture's tenant, workspace, requester and device with those of this service. A
  // test that wants a foreign journal changes one field of the result.
  j::Binding binding(const std::string& grant) {
    auto b = journal_fixture::binding(1'000'000, 300, grant);
    b.tenant_id = ids.scope.tenant_id;
    b.workspace_id = ids.scope.workspace_id;
    b.requester_id = "u-ada";
    b.device_id = device_id;
    return b;
  }

  // Writes a journal of the first `events` events of a succeeded command, as committed files.
  std::string write_journal(const std::string& grant, std::size_t events = 6,
                            std::optional<j::Binding> bound = std::nullopt) {
    make_scope_folder();
    auto data = journal_fixture::six_events();
    data.resize(events);
    // The chain is built after the cut, from the events that are kept.
    const auto state = journal_fixture::chain(bound.value_or(binding(grant)), data);
    const auto path = folder + "/" + grant;
    ::mkdir(path.c_str(), 0700);
    // The result of mkdir is not checked, so a second call for the same grant keeps the folder and
    // its audit-delivery.json and replaces just current.json. That is how a test lets a journal
    // grow.
    test_support::write_file(path + "/current.json", *j::canonical_state(state));
    return path;
  }

  // Gives 0 for an unreadable journal, for an unreadable delivery state and for nothing delivered.
  // A test that must tell these apart has to look at the file itself.
  std::uint64_t delivered_of(const std::string& grant) {
    const auto path = folder + "/" + grant;
    auto list = j::audit_events(path);
    if (!list) return 0;
    auto d = a::delivery(path, *list);
    return d ? d->delivered_sequence : 0;
  }

  Value control(std::string_view method, std::string_view path, std::optional<Value> body = {}) {
    desktop_http::Request request;
    request.method = std::string(method);
    request.url = ids.service.base() + std::string(path);
    if (body) {
      const std::string text = core::json::write(*body);
      request.body = core::SecretBytes(text.begin(), text.end());
    }
    struct Collect : desktop_http::Handler {
      std::uint16_t status = 0;
      std::string body;
      desktop_http::Step on_head(const desktop_http::Head& head) override {
        status = head.status;
        return desktop_http::Step::proceed;
      }
      desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return desktop_http::Step::proceed;
      }
    } collect;
    (void)http_->perform(request, collect);
    // The body can arrive in several chunks, so it is parsed after perform returns. A body that is
    // not JSON gives a null Value.
    auto v = core::json::parse(collect.body);
    return v ? *v : Value();
  }
  void faults(Value list) { control("POST", "/__control/command-audit/faults", Value{{"faults", list}}); }
  Value log() { return control("GET", "/__control/command-audit/log"); }

  test_support::IdentityService ids;
  test_support::TempDir data;
  Value device_record;
  std::string device_id;
  std::string folder;

 private:
  void chmod_tree() {
    // Goes from the scope folder up to, but not including, the temporary folder, since
    // create_directories leaves the modes of new folders to the umask.
    for (auto p = std::filesystem::path(folder); p != data.path() && p.has_parent_path();
         p = p.parent_path())
      ::chmod(p.c_str(), 0700);
  }
  std::shared_ptr<desktop_http::Client> http_ = desktop_http::Client::create().value();
};

}  // namespace audit_fixture
