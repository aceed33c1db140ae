// The terminal output channel: the tagged messages the sink sends for each session packet,
// and what a channel that refuses sends does to them.
#include "terminal_ipc/output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal_ipc/test_channel.h"

namespace {

using test_support::TestChannel;

// Only the payload length varies. The fixed id, sequence and offset let the tests spell out the
// expected header as literal text.
terminal::OutputPacket output_packet(std::size_t length) {
  return {.attachment_id = "a-1",
          .sequence = 7,
          .end_offset = 8192,
          .bytes = std::vector<std::uint8_t>(length, 'x')};
}

// The text holds double quotes and the ANSI bytes start with an escape character (27), so the
// header stays parseable only if both are escaped when written as JSON.
terminal::Attachment attachment() {
  terminal::Attachment a;
  a.id = "0d6f1f0e-5b8c-4c1e-9a55-0c4a2d0f8e11";
  a.read_only = true;
  a.snapshot.cols = 80;
  a.snapshot.rows = 24;
  a.snapshot.ansi = {27, '[', 'H'};
  a.snapshot.text = "a \"quoted\" line";
  return a;
}

TEST(OutputChannel, HeadersAreCompactJsonWithKindFirst) {
  terminal::Diagnostics diagnostics;
  diagnostics.recording = "armed";
  struct Case {
    terminal::Packet packet;
    std::string expected;
  };
  // The state and attached bodies are spliced in from the types' own writers, so these two cases
  // pin the envelope around them: kind first, no spaces, body under its own key. The output header
  // is spelled out in full, and its length of 3 comes from the payload, which itself is absent
  // from the header.
  const Case cases[] = {
      {diagnostics,
       R"({"kind":"state","diagnostics":)" + core::json::write(diagnostics.to_json()) + "}"},
      {attachment(), R"({"kind":"attached","attachment":)" + attachment().to_compact() + "}"},
      {output_packet(3),
       R"({"kind":"output","attachment_id":"a-1","sequence":7,"end_offset":8192,"length":3})"},
  };
  for (const auto& c : cases) {
    const std::string header = terminal::ipc::header(c.packet);
    EXPECT_EQ(header, c.expected);
    EXPECT_TRUE(header.starts_with(R"({"kind":)"));
    // The header reads back as the writer's own object, in the same key order.
    const auto parsed = core::json::parse(header);
    ASSERT_TRUE(parsed) << header;
    EXPECT_EQ(core::json::write(*parsed), header);
  }
  const auto attached = core::json::parse(terminal::ipc::header(attachment())).value();
  // Compares values rather than text, so the quoted text and escape byte must survive the round
  // trip through the header.
  EXPECT_EQ(attached["attachment"], attachment().to_json());
}

TEST(OutputChannel, OutputIsAHeaderThenItsRawBytes) {
  // Length 0 matters because an empty packet still produces two messages, the second being nothing
  // but its tag byte.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    auto channel = std::make_shared<TestChannel>();
    const auto sink = terminal::ipc::sink(channel);
    ASSERT_TRUE(sink(output_packet(length)));
    const auto raw = channel->raw();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0][0], terminal::ipc::kTagHeader);
    const auto header = channel->messages()[0].header;
    EXPECT_EQ(header["length"], length);
    // One tag byte precedes the payload, so 4096 bytes of output arrive as a message of 4097.
    EXPECT_EQ(raw[1].size(), length + 1);
    EXPECT_EQ(raw[1][0], terminal::ipc::kTagOutput);
    EXPECT_EQ(std::string(raw[1].begin() + 1, raw[1].end()), std::string(length, 'x'));
  }
}

TEST(OutputChannel, RawCarriesBytesUnchanged) {
  auto channel = std::make_shared<TestChannel>();
  // Bytes that a text or JSON path would alter: a NUL, 0xff (never valid in UTF-8), a quote, a
  // backslash and a newline.
  const std::vector<std::uint8_t> payload = {0, 1, 0xff, '"', '\\', '\n'};
  ASSERT_TRUE(terminal::ipc::raw(*channel, 1, payload));
  const auto raw = channel->raw();
  ASSERT_EQ(raw.size(), 1u);
  // The tag argument 1 becomes the first byte, turning six payload bytes into seven.
  EXPECT_EQ(raw[0], (std::vector<std::uint8_t>{1, 0, 1, 0xff, '"', '\\', '\n'}));
}

TEST(OutputChannel, RefusedSendsBecomeTheDetachedSentence) {
  // A failed header suppresses its raw message.
  auto channel = std::make_shared<TestChannel>();
  // Just one send is set to fail, so a raw message sent after the header would have been accepted.
  // The size of 0 below shows that the sink stopped at the failed header.
  channel->fail_next(1);
  const auto sink = terminal::ipc::sink(channel);
  const auto failed = sink(output_packet(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), terminal::ipc::kRendererDetached);
  EXPECT_EQ(channel->size(), 0u);

  // A header that went out, then a refused raw message.
  auto second = std::make_shared<TestChannel>();
  const auto second_sink = terminal::ipc::sink(second);
  ASSERT_TRUE(second_sink(terminal::Diagnostics{}));
  second->close();
  // Each packet kind must report the same sentence once the channel is closed, whether it needs
  // one message or two.
  for (const terminal::Packet& packet :
       {terminal::Packet(terminal::Diagnostics{}), terminal::Packet(attachment()),
        terminal::Packet(output_packet(1))}) {
    const auto result = second_sink(packet);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), terminal::ipc::kRendererDetached);
  }
  // The one message is the state header sent before close; the three refused packets added
  // nothing.
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(terminal::ipc::raw(*second, 0, {}).error(), terminal::ipc::kRendererDetached);
}

}  // namespace
