// A batch from the page's Batch panel in the real window, against the local service: three
// reviewed proposals (one session each), prepare and submit, execute with live status until it
// completes, status of the finished run; then a second batch cancelled from the panel while it
// runs, whose execute returns the stopped view; after a restart the first batch's status is
// recovered from its journal. The build's roots are swapped for the service's.
#include "commands/terminal_command_broker.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "platform/main_loop.h"
#include "policy_sync/terminal_distribution.h"
#include "shell/build_config.h"
#include "support/keyring.h"
#include "support/signer.h"
#include "page_test.h"
#include "terminal_page.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class BatchPage : public PageTest {
 protected:
  BatchPage() : PageTest("batches-") {}

  // Adds `count` reviewed proposals, prepares and submits the batch.
  void frozen_batch(int count) {
    for (int i = 0; i < count; ++i) {
      const Json added = page_->run("return await act('batchAdd', 'batch-add', 30000);", 40s);
      ASSERT_EQ(added["ok"], true) << added;
    }
    const Json prepared = page_->run("return await act('batchPrepare', 'batch-prepare', 40000);", 50s);
    ASSERT_EQ(prepared["ok"], true) << prepared;
    const Json submitted = page_->run("return await act('batchSubmit', 'batch-submit');");
    ASSERT_EQ(submitted["ok"], true) << submitted;
    EXPECT_EQ(submitted["value"]["status"], "frozen");
  }

  terminal_distribution::ScopedRootText policy_roots_{
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  terminal_command_broker::ScopedCommandRoots command_roots_{
      R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}"};
};

TEST_F(BatchPage, ThreeTargetsCompleteAndACancelStopsASecondBatch) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  ASSERT_EQ(page_->enroll()["ok"], true);

  frozen_batch(3);
  if (HasFatalFailure()) return;
  const Json ran = page_->run("return await act('batchExecute', 'batch-execute', 90000);", 100s);
  ASSERT_EQ(ran["ok"], true) << ran;
  const Json& snapshot = ran["value"]["observation"]["snapshot"];
  EXPECT_EQ(snapshot["phase"], "complete") << ran;
  ASSERT_EQ(snapshot["targets"].size(), 3u);
  for (const auto& target : snapshot["targets"]) {
    EXPECT_EQ(target["report"]["outcome"], "succeeded") << target;
    EXPECT_EQ(target["gate_passed"], true);
  }
  EXPECT_EQ(page_->run("return text('batch-phase');"),
            "Complete: all 3 targets succeeded with the expected output.");
  const Json status = page_->run("return await act('batchStatus', 'batch-status-read');");
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["observation"]["snapshot"]["phase"], "complete");
  const Json first_selection = page_->run("return P.state.batch.selection;");

  // A second batch of fresh proposals, cancelled from the panel once its first grant is out.
  page_->run("document.getElementById('batch-new').click(); return true;");
  frozen_batch(3);
  if (HasFatalFailure()) return;
  page_->run(
      "window.__runs = (P.outcomes.batchExecute || { count: 0 }).count;"
      " document.getElementById('batch-execute').click(); return true;");
  // Cancelled once live status shows the run's journal.
  const Json cancelled = page_->run(
      "await until(() => P.state.batch.view && P.state.batch.view.observation.continuation_available,"
      " 30000);"
      " return await act('batchControl', 'batch-cancel');");
  ASSERT_EQ(cancelled["ok"], true) << cancelled;
  const Json stopped = page_->run(
      "await until(() => P.outcomes.batchExecute.count > window.__runs, 60000);"
      " return P.outcomes.batchExecute;",
      70s);
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["value"]["observation"]["snapshot"]["phase"], "stopped") << stopped;
  EXPECT_EQ(stopped["value"]["observation"]["snapshot"]["stop"]["reason"], "cancelled");

  // After a restart the first batch's status is read back from its journal, recovered.
  restart();
  if (HasFatalFailure()) return;
  page_->run("P.state.batch.selection = " + first_selection.dump() +
             "; document.getElementById('batch-status-read').disabled = false; return true;");
  const Json recovered = page_->run("return await act('batchStatus', 'batch-status-read');");
  ASSERT_EQ(recovered["ok"], true) << recovered;
  EXPECT_EQ(recovered["value"]["observation"]["recovered"], true);
  EXPECT_EQ(recovered["value"]["observation"]["snapshot"]["phase"], "complete");
  EXPECT_EQ(recovered["value"]["observation"]["snapshot"]["targets"], snapshot["targets"]);
  EXPECT_EQ(page_->run("return text('batch-phase');"),
            "Complete: all 3 targets succeeded with the expected output. Read back from this "
            "device\u2019s journal; it can be viewed, not continued.");
}

}  // namespace
}  // namespace e2e
