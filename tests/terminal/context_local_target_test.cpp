// A live review and a local target snapshot over a real shell on a real pseudo-terminal: the
// live protocol is chosen for a prepared live preview, and a snapshot taken through the live
// attachment re-checks until the terminal closes.
#include <gtest/gtest.h>

#include "context_fixture.h"
#include "core/uuid.h"
#include "support.h"
#include "terminal/context_inference_review.h"
#include "terminal/context_live.h"
#include "terminal/context_provider_policy.h"
#include "terminal/context_response.h"
#include "terminal/session.h"

namespace terminal {
namespace {

namespace cp = context_provider_policy;
using core::json::Value;
using terminal::test::bytes;
using terminal::test::eventually;
using terminal::test::Renderer;

std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

class LocalTargetTest : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  session::Host host{session::Host::Options{.live = context_live::factory()}};
  const std::string binding_id = "00000000-0000-4000-8000-000000000001";

  std::shared_ptr<session::Session> start() {
    auto env = terminal::test::test_env();
    env.emplace_back("PS1", "$ ");
    Binding b{"https://svc.example", "tenant-1",
              "workspace-1",         "owner-1",
              "00000000-0000-4000-8000-0000000000d1", core::Uuid::random_v4().to_string(),
              generation->load()};
    auto s = host.start_with_config(b, generation, 80, 24,
                                    {.program = "/bin/sh", .args = {}, .env = env, .cwd = "/"},
                                    std::nullopt, false);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }

  Value local_record(const Binding& b) const {
    Value binding{{"schema_version", 2},      {"kind", "local_shell"},
                  {"tenant_id", b.tenant_id}, {"workspace_id", b.workspace_id},
                  {"binding_id", binding_id}, {"session_id", b.session_id},
                  {"device_id", b.device_id}, {"owner_id", b.owner_id},
                  {"generation", 1},          {"created_at", 1'700'000'000}};
    Value target{{"schema_version", 2},
                 {"kind", "local_shell"},
                 {"scope", {{"tenant_id", b.tenant_id}, {"workspace_id", b.workspace_id}}},
                 {"binding_id", binding_id},
                 {"generation", 1},
                 {"actor_id", b.owner_id},
                 {"device_id", b.device_id},
                 {"session_id", b.session_id},
                 {"classification", "development"}};
    return Value{{"binding", binding}, {"target", target}, {"status", "current"}};
  }
};

TEST_F(LocalTargetTest, LiveReviewUsesTheLiveProtocol) {
  auto s = start();
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  ASSERT_TRUE(s->write(a->id, bytes("printf 'disk full\\n'\n")));
  ASSERT_TRUE(eventually([&] {
    auto p = context_live::compile(host, s->binding(), a->id);
    return p && std::string(p->items[0].text).find("disk full\n") != std::string::npos;
  }));
  const Binding b = s->binding();
  auto preview = context_live::compile(host, b, a->id).value();
  auto bound = context_live::prepare(host, b, preview, context_fixture::profile());
  ASSERT_TRUE(bound) << bound.error();
  auto protocol = context_inference::source_protocol(b, *bound);
  ASSERT_TRUE(protocol) << protocol.error();
  EXPECT_EQ(protocol->name(), "orvex-openai-live-diagnosis-2");
  auto reviewed = context_inference::review(b, *bound, context_fixture::profile(), "what failed?");
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ(reviewed->schema_version, 4);
  EXPECT_EQ(reviewed->wire_request.protocol, "orvex-openai-live-diagnosis-2");
  EXPECT_TRUE(reviewed->check_identity());
  EXPECT_EQ(error_of(context_response::sources(b, *bound, *reviewed)), "ok");
  // The identity domain follows the version.
  auto as_saved = *reviewed;
  as_saved.schema_version = 3;
  EXPECT_NE(as_saved.identity().value(), reviewed->review_id);
}

TEST_F(LocalTargetTest, SnapshotRechecksUntilTheTerminalCloses) {
  auto s = start();
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  const Binding b = s->binding();

  auto snapshot = cp::local_target_snapshot(host, b, a->id, local_record(b));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(error_of(snapshot->recheck(b)), "ok");
  EXPECT_EQ(std::get<orvex_terminal_policy::model::LocalTarget>(snapshot->target()).binding_id,
            binding_id);
  auto again = cp::local_target_snapshot(host, b, a->id, local_record(b)).value();
  EXPECT_EQ(again, *snapshot);
  auto elsewhere = again;
  std::get<cp::LocalTargetSnapshot>(elsewhere.snapshot).attachment_id = "other";
  EXPECT_FALSE(elsewhere == *snapshot);
  EXPECT_EQ(error_of(elsewhere.recheck(b)), "Stale terminal attachment.");

  struct Case {
    const char* name;
    std::function<void(Value&)> change;
  };
  const Case refused[] = {
      {"version 1", [](Value& v) { v["binding"]["schema_version"] = 1; }},
      {"production", [](Value& v) { v["target"]["classification"] = "production"; }},
      {"other generation", [](Value& v) { v["target"]["generation"] = 2; }},
      {"upper-case binding id",
       [](Value& v) {
         v["binding"]["binding_id"] = "00000000-0000-4000-8000-00000000000A";
         v["target"]["binding_id"] = "00000000-0000-4000-8000-00000000000A";
       }},
      {"extra member", [](Value& v) { v["binding"]["note"] = 1; }},
  };
  for (const auto& c : refused) {
    Value v = local_record(b);
    c.change(v);
    EXPECT_EQ(error_of(cp::local_target_snapshot(host, b, a->id, v)), cp::kPolicy) << c.name;
  }
  Binding moved = b;
  moved.generation += 1;
  EXPECT_EQ(error_of(snapshot->recheck(moved)), cp::kPolicy);

  ASSERT_TRUE(host.close(b, a->id));
  s.reset();
  EXPECT_EQ(error_of(snapshot->recheck(b)), cp::kPolicy);
  EXPECT_EQ(error_of(cp::local_target_snapshot(host, b, a->id, local_record(b))),
            "Terminal session ownership is unavailable.");
}

}  // namespace
}  // namespace terminal
