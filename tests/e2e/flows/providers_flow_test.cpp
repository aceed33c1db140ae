// The Providers area, by the pointer and the keyboard: the workspace's registry is listed as
// soon as the area opens, the first entry's key status read with it; a key-holding VibeProxy
// entry offers its key and explains why it is not inspected; the Ollama entry, picked from the
// list with the keyboard, is inspected on its local service and its capabilities read as a
// sentence.
#include "flow_test.h"
#include "provider/show_server.h"

namespace e2e {
namespace {

TEST_F(FlowTest, AProviderModelIsInspected) {
  test_support::ShowServer ollama;
  ollama.answer(test_support::ShowServer::json(
      200, R"({"capabilities":["completion","tools"],"remote_model":null})"));
  service_.call(
      "POST", "/__control/providers",
      Json{{"registry",
            Json::parse(R"({"generation":4,"providers":[
              {"schema_version":1,"provider_id":"vibeproxy","kind":"vibeproxy","label":"VibeProxy",
               "endpoint":"http://127.0.0.1:8317/v1",
               "models":[{"model_id":"gpt-5","upstream":"https://api.openai.com/v1",
                          "capabilities":{"stream":true,"json":true,"tools":false}}]},
              {"schema_version":1,"provider_id":"ollama","kind":"ollama","label":"Ollama",
               "endpoint":")" + ollama.endpoint() + R"(",
               "models":[{"model_id":"qwen2.5:14b-instruct","upstream":")" + ollama.endpoint() +
                        R"(","capabilities":{"stream":true,"json":true,"tools":false}}]}]})")}});
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());

  // Opened, the area lists the registry and reads the first entry's key status.
  d().go("providers");
  d().wait_text("#provider-key", "No key is stored on this computer yet.");
  EXPECT_EQ(d().text("#provider-status-line"),
            "2 provider models in the workspace's registry. VibeProxy · gpt-5: No key is stored on "
            "this computer yet.");
  EXPECT_EQ(d().text("#provider-generation"), "generation 4");
  EXPECT_EQ(d().text("#provider-kind"), "vibeproxy");
  // A VibeProxy model is not inspected, and the page says why; its key is what it offers.
  EXPECT_FALSE(d().shown("#provider-inspect"));
  EXPECT_TRUE(d().shown("#provider-import"));
  EXPECT_TRUE(d().text("#provider-applies").starts_with(
      "Inspection asks a local Ollama service, so only Ollama models are inspected."))
      << d().text("#provider-applies");
  EXPECT_EQ(d().text("#provider-flow-next"), "Next: inspect the model or import its key (below).");
  d().expect_no_horizontal_overflow("in the Providers area");

  // The Ollama entry, picked with the keyboard: its status at once, then the inspection.
  d().click("#provider-select-label");
  d().press("Down");
  d().wait_text("#provider-status-line", "Ollama · qwen2.5:14b-instruct: Ollama needs no provider key.");
  EXPECT_TRUE(d().shown("#provider-inspect"));
  EXPECT_FALSE(d().shown("#provider-import"));
  d().act("#provider-inspect");
  EXPECT_EQ(d().text("#provider-status-line"), "Model inspected: completion, tools.");
  EXPECT_EQ(d().text("#provider-capabilities"), "completion, tools");
  const std::string inspection = d().text("#provider-inspection");
  EXPECT_TRUE(inspection.starts_with("The local Ollama service reports 2 capabilities for "
                                     "qwen2.5:14b-instruct: completion, tools."))
      << inspection;
  EXPECT_EQ(d().text("#provider-flow-next"), "Pick another entry to inspect it or manage its key.");
  d().expect_no_horizontal_overflow("after the inspection");
  d().screenshot("flow-providers.png");
}

}  // namespace
}  // namespace e2e
