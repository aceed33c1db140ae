// The stand-in runtime's next answer to a chat completion, as the live destination asks for it
// (streamed): a diagnosis citing `quote` from the terminal's captured output, in one content
// chunk, then the stop.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "assistant/ipc/local_setup.h"
#include "core/json.h"
#include "provider/model_world.h"

namespace test_support {

// Builds a complete HTTP response in memory and writes it to the `.reply` file beside the
// runtime's executable path, replacing an earlier one, so the last call before a send decides the
// answer. `quote` goes in unchecked, which lets a test cite text the terminal never printed.
inline void answer_quoting(const ModelWorld& models, std::string_view quote) {
  using Value = core::json::Value;
  // One citation serves both the finding and the suggestion, so a quote missing from the output
  // spoils both.
  const Value citation = Value::array({Value{{"source_id", "source:1"}, {"quote", quote}}});
  const Value diagnosis{
      {"schema_version", 2},
      {"findings", Value::array({Value{{"summary", "the build failed"}, {"citations", citation}}})},
      {"copy_only_suggestions", Value::array({Value{{"kind", "command"},
                                                    {"text", "make -k"},
                                                    {"rationale", "see every failing target"},
                                                    {"citations", citation}}})}};
  const auto chunk = [](Value delta, Value finish) {
    const Value event{{"id", "chatcmpl-live"},
                      {"object", "chat.completion.chunk"},
                      {"model", terminal::ipc::local_setup::kModelId},
                      {"choices", Value::array({Value{{"index", 0},
                                                      {"delta", std::move(delta)},
                                                      {"finish_reason", std::move(finish)}}})}};
    // The blank line ends a server-sent event; without it the two chunks would run together.
    return "data: " + core::json::write(event) + "\n\n";
  };
  // The diagnosis is serialised twice: `content` is a string holding JSON, escaped again inside
  // the event.
  const std::string text =
      chunk(Value{{"role", "assistant"}, {"content", core::json::write(diagnosis)}}, nullptr) +
      chunk(Value::object(), "stop") + "data: [DONE]\n\n";
  // Binary mode keeps the bytes matching Content-Length, which counts only `text`; the temporary
  // stream closes with this statement, so the file is written before returning.
  std::ofstream(models.pins.executable + ".reply", std::ios::binary)
      << "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " << text.size()
      << "\r\nConnection: close\r\n\r\n"
      << text;
}

}  // namespace test_support
