// The terminal session commands end to end: a real local shell in a real pseudo-terminal,
// started and attached against the local hosted service with a signed-in account, an enrolled
// device and a registered session; output read from a test channel and acknowledged the way
// the renderer does.
#include "terminal_ipc/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "terminal_ipc/ipc_service.h"
#include "terminal_ipc/output.h"
#include "terminal_ipc/test_channel.h"

namespace {

using terminal::Dimensions;
using terminal::ipc::Control;
using terminal::ipc::SessionReference;
using test_support::IpcService;
using test_support::TestChannel;
using Json = core::json::Value;
using Messages = std::vector<TestChannel::Message>;

// Flattens a result to "ok" or its error sentence, so one comparison covers both outcomes and a
// mismatch prints the sentence received.
template <class T>
std::string verdict(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Copies the text into a write request. Commands meant to run end in "\r", which acts as the Enter
// key.
Control write_text(std::string_view text) {
  return {Control::Write{std::vector<std::uint8_t>(text.begin(), text.end())}};
}

// Polls `f` until it holds; the limit only guards against a hung test.
template <class F>
bool eventually(F&& f) {
  // The steady clock keeps the limit unaffected by changes to the wall clock. The call after the
  // loop catches a condition that became true during the last sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

bool has_output(const Messages& messages, std::string_view text) {
  return TestChannel::output(messages).find(text) != std::string::npos;
}

// Supplies a signed-in account, a registered session and a host that has started nothing. Its
// helpers call the commands as the main window, and the control helper addresses whichever session
// the reference currently names.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain POSIX shell, whatever the machine's login shell is.
    ::setenv("SHELL", "/bin/sh", 1);
    // Signing in comes first because the session is registered for that account; an empty id would
    // mean that the registration failed.
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    ASSERT_FALSE(reference.session_id.empty());
  }
  // Closes the shells a test left running, also after a failed assertion.
  void TearDown() override { host.close_all(); }

  // Built afresh for each command, so a call made after sign-out or a role change works from the
  // context as it is then.
  terminal::ipc::Services services() { return {.authority = s.context(), .host = host}; }

  // No saved connection is named, so this starts the local shell taken from SHELL.
  core::Result<Json> start(const SessionReference& r, Dimensions size = {80, 24}) {
    return terminal::ipc::terminal_start(services(), "main", r, size, std::nullopt);
  }
  core::Result<Json> attach(const SessionReference& r, const std::shared_ptr<TestChannel>& channel,
                            bool read_only = false) {
    return terminal::ipc::terminal_attach(services(), "main", r, read_only, channel);
  }
  // Uses the fixture's reference, so a test that moves on to another session must assign the
  // reference before it controls that session.
  core::Result<Json> control(const std::string& id, const Control& c) {
    return terminal::ipc::terminal_control(services(), "main", reference, id, c);
  }
  // Inspect accepts any attachment id, which lets tests watch the host without being attached. A
  // failed call throws from value() and so fails the test.
  Json inspect() { return control("any", {Control::Inspect{}}).value(); }

  // Acknowledges the latest output message received so far, as the renderer does.
  core::Status ack_latest(const std::string& id, const TestChannel& channel) {
    // Works on a copy, because the channel may receive more messages while this one is searched.
    const Messages messages = channel.messages();
    // Walks back from the newest message and acknowledges a single output header. With headers 7,
    // 8 and 9 received, 9 alone is acknowledged, and that is enough to release the earlier ones
    // too. Having no output yet counts as success.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->tag == 0 && it->header["kind"] == "output") {
        auto acked = control(id, {Control::Ack{it->header["sequence"], it->header["end_offset"]}});
        if (!acked) return core::fail(acked.error());
        return {};
      }
    }
    return {};
  }
  // Acknowledges until `text` arrives (the renderer's loop); false if it never does.
  bool read_until(const std::string& id, TestChannel& channel, std::string_view text) {
    for (int round = 0; round < 2'000; ++round) {
      // The count is taken before the search and the acknowledgement. If 4 messages were seen and
      // the acknowledgement releases a fifth, the wait below returns at once; counting afterwards
      // could miss that arrival and wait for one that does not come.
      const std::size_t seen = channel.size();
      if (has_output(channel.messages(), text)) return true;
      if (auto acked = ack_latest(id, channel); !acked) {
        // The fatal assertions need a function returning void, so the failure is recorded here and
        // the false result stops the caller.
        ADD_FAILURE() << acked.error();
        return false;
      }
      // The result is ignored on purpose: after a quiet five seconds the loop checks and
      // acknowledges again, up to its limit of rounds.
      channel.wait_for([&](const Messages& m) { return m.size() > seen; }, std::chrono::seconds(5));
    }
    return has_output(channel.messages(), text);
  }

  // Members are destroyed in reverse order, so the host goes before the service its sessions were
  // started against.
  IpcService s;
  terminal::session::Host host;
  SessionReference reference;
};

TEST_F(CommandsTest, StartAttachWriteAndSeeTheOutput) {
  const auto started = start(reference);
  ASSERT_TRUE(started) << started.error();
  // Comparing the keys as a list pins their order as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : started->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "pid", "diagnostics"}));
  EXPECT_EQ((*started)["binding"]["session_id"], reference.session_id);
  EXPECT_EQ((*started)["binding"]["owner_id"], "u-ada");
  EXPECT_GT((*started)["pid"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*started)["diagnostics"]["state"], "running");

  auto channel = std::make_shared<TestChannel>();
  const auto attached = attach(reference, channel);
  ASSERT_TRUE(attached) << attached.error();
  const std::string id = (*attached)["id"];
  EXPECT_FALSE((*attached)["read_only"].get<bool>());
  // The first two messages: the attachment itself, then the state.
  ASSERT_TRUE(channel->wait_for([](const Messages& m) { return m.size() >= 2; }));
  // The attachment message carries the same object that the attach call returned, so a renderer
  // can rely on either.
  const Messages first = channel->messages();
  EXPECT_EQ(first[0].header["kind"], "attached");
  EXPECT_EQ(first[0].header["attachment"], *attached);
  EXPECT_EQ(first[1].header["kind"], "state");

  // The terminal echoes the typed command, which holds "$((6*7))" and not its value. "hello-42"
  // can therefore come only from the shell having run it.
  const auto written = control(id, write_text("echo hello-$((6*7))\r"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->contains("diagnostics"));
  ASSERT_TRUE(read_until(id, *channel, "hello-42"));

  // Every raw message follows the output header that announces its length.
  const Messages messages = channel->messages();
  // Tag 1 marks raw bytes and tag 0 a JSON header. The index is checked before one is subtracted
  // from it, because it is unsigned and would wrap at zero.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].tag != 1) continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(messages[i - 1].header["kind"], "output");
    EXPECT_EQ(messages[i - 1].header["length"], messages[i].payload.size());
    EXPECT_EQ(messages[i - 1].header["attachment_id"], id);
  }
  // Acknowledging the latest again changes nothing; a boundary never sent is refused.
  ASSERT_TRUE(ack_latest(id, *channel));
  ASSERT_TRUE(ack_latest(id, *channel));
  // The first refusal is for a sequence that was not sent, on a valid attachment; the second is
  // for the attachment id, before the boundary matters.
  EXPECT_EQ(verdict(control(id, {Control::Ack{999'999, 1}})), "Invalid terminal ACK boundary.");
  EXPECT_EQ(verdict(control("other", {Control::Ack{1, 1}})), "Stale terminal attachment.");
  // Input bounds belong to the session.
  EXPECT_EQ(verdict(control(id, {Control::Write{}})), "Terminal input must be 1–16384 bytes.");
  // One byte over the limit of 16384; the empty write above is one under the minimum.
  EXPECT_EQ(verdict(control(id, {Control::Write{std::vector<std::uint8_t>(16'385, ' ')}})),
            "Terminal input must be 1–16384 bytes.");
}

TEST_F(CommandsTest, AcknowledgementsDriveTheFlow) {
  ASSERT_TRUE(start(reference));
  auto channel = std::make_shared<TestChannel>();
  const std::string id = attach(reference, channel).value()["id"];
  // Produces 400,000 bytes, about four times what may be outstanding, so the output cannot get
  // through without acknowledgements. The marker is printed last and shows when everything has
  // arrived.
  ASSERT_TRUE(control(id, write_text("head -c 400000 /dev/zero | tr '\\0' x; echo; "
                                     "echo flow-$((40+2))\r")));
  // Without acknowledgements the host stops sending at its window and queues the rest.
  ASSERT_TRUE(eventually([&] {
    // The two figures come from separate inspections, which is sound here because nothing is
    // acknowledged meanwhile. Over 90,000 bytes in flight with more queued means that the window
    // is nearly full and holding output back.
    return inspect()["diagnostics"]["queued_bytes"].get<std::uint64_t>() > 0 &&
           inspect()["diagnostics"]["in_flight_bytes"].get<std::uint64_t>() > 90'000;
  }));
  // Adds up what the renderer really received, so the bound is checked on the channel and not just
  // in the host's own figures.
  std::uint64_t unacknowledged = 0;
  std::size_t frames = 0;
  for (const auto& m : channel->messages()) {
    if (m.tag == 1) {
      unacknowledged += m.payload.size();
      ++frames;
    }
  }
  EXPECT_LE(unacknowledged, 100'000u);
  EXPECT_LE(frames, 512u);
  // The typed line shows "flow-$((40+2))", so its echo cannot be taken for the marker.
  EXPECT_FALSE(has_output(channel->messages(), "flow-42"));

  // Each acknowledgement lets more through, until the end of the output.
  ASSERT_TRUE(read_until(id, *channel, "flow-42"));
  const std::string output = channel->output();
  // At least, not exactly: the echoed command line contains an "x" of its own.
  EXPECT_GE(static_cast<std::size_t>(std::count(output.begin(), output.end(), 'x')), 400'000u);
}

TEST_F(CommandsTest, ARendererThatGoesAwayDoesNotStallTheSession) {
  enum class Leave { detach, channel_closed };
  // The renderer leaves in two ways, by an explicit detach and by its channel closing without any
  // command. The session must survive both.
  for (Leave leave : {Leave::detach, Leave::channel_closed}) {
    SCOPED_TRACE(leave == Leave::detach ? "detach" : "channel closed");
    // A session identity can be started once, so each round registers its own.
    reference = s.registered_reference();
    ASSERT_TRUE(start(reference));
    auto first = std::make_shared<TestChannel>();
    const std::string first_id = attach(reference, first).value()["id"];
    ASSERT_TRUE(control(first_id, write_text("head -c 300000 /dev/zero | tr '\\0' y; echo; "
                                             "echo after-$((2+3))\r")));
    // Goes beyond the attachment and state messages, so the renderer leaves while the output is
    // already flowing.
    ASSERT_TRUE(first->wait_for([](const Messages& m) { return m.size() > 3; }));
    if (leave == Leave::detach) {
      ASSERT_TRUE(control(first_id, {Control::Detach{}}));
      EXPECT_EQ(verdict(control(first_id, {Control::Detach{}})), "Stale terminal attachment.");
    } else {
      first->close();
    }
    // Taken after the renderer has left. The same count at the end of the round shows that nothing
    // more was sent to it.
    const std::size_t kept = first->size();

    // A new renderer picks the session up where it stands and the program runs to its end.
    auto second = std::make_shared<TestChannel>();
    const auto attached = attach(reference, second);
    ASSERT_TRUE(attached) << attached.error();
    // The program had far more to print than fits in one window, so reaching the marker proves
    // that output left unacknowledged by the first renderer does not block the second.
    ASSERT_TRUE(read_until((*attached)["id"], *second, "after-5"));
    EXPECT_EQ(first->size(), kept);
    host.close_all();
  }
}

TEST_F(CommandsTest, ASecondAttachmentReplacesTheFirst) {
  ASSERT_TRUE(start(reference));
  auto first = std::make_shared<TestChannel>();
  const std::string first_id = attach(reference, first).value()["id"];
  // Lets the first renderer's opening messages arrive before its count is taken below; a late one
  // would look like output sent after the replacement.
  ASSERT_TRUE(first->wait_for([](const Messages& m) { return m.size() >= 2; }));

  auto second = std::make_shared<TestChannel>();
  const std::string second_id = attach(reference, second).value()["id"];
  EXPECT_NE(first_id, second_id);
  const std::size_t kept = first->size();
  // The replaced id is refused at once, although its renderer did not detach.
  EXPECT_EQ(verdict(control(first_id, write_text("echo no\r"))), "Stale terminal attachment.");
  ASSERT_TRUE(control(second_id, write_text("echo two-$((1+1))\r")));
  ASSERT_TRUE(read_until(second_id, *second, "two-2"));
  EXPECT_EQ(first->size(), kept);
  const Messages messages = second->messages();
  // The replacement gets its own attachment and state messages ahead of any output.
  EXPECT_EQ(messages[0].header["kind"], "attached");
  EXPECT_EQ(messages[1].header["kind"], "state");
}

TEST_F(CommandsTest, AnAttachWhoseChannelIsGoneChangesNothing) {
  ASSERT_TRUE(start(reference));
  auto current = std::make_shared<TestChannel>();
  const std::string id = attach(reference, current).value()["id"];
  auto gone = std::make_shared<TestChannel>();
  // Closed before the attach, so the host cannot deliver even the opening message. The attach has
  // to fail without first displacing the current attachment.
  gone->close();
  EXPECT_EQ(verdict(attach(reference, gone)), terminal::ipc::kRendererDetached);
  // The earlier attachment stays current and keeps receiving.
  ASSERT_TRUE(control(id, write_text("echo still-$((3*3))\r")));
  ASSERT_TRUE(read_until(id, *current, "still-9"));
}

TEST_F(CommandsTest, ResizeInspectAndClose) {
  const Json started = start(reference).value();
  auto channel = std::make_shared<TestChannel>();
  const std::string id = attach(reference, channel).value()["id"];

  ASSERT_TRUE(control(id, {Control::Resize{{100, 30}}}));
  // Nine columns is one below the minimum. The snapshot further down still reports 100 by 30, so a
  // refused resize leaves the size as it was.
  EXPECT_EQ(verdict(control(id, {Control::Resize{{9, 30}}})),
            "Terminal dimensions must be 10–500 columns and 4–300 rows.");
  // Inspect needs no current attachment.
  const Json inspected = control("never-attached", {Control::Inspect{}}).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : inspected.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "pid", "snapshot", "diagnostics"}));
  EXPECT_EQ(inspected["binding"], started["binding"]);
  // The same process id as at the start shows that resizing did not restart the shell.
  EXPECT_EQ(inspected["pid"], started["pid"]);
  EXPECT_EQ(inspected["snapshot"]["cols"], 100);
  EXPECT_EQ(inspected["snapshot"]["rows"], 30);

  // Closing needs the current attachment, unlike inspecting, and this refusal leaves the session
  // running for the real close.
  EXPECT_EQ(verdict(control("other", {Control::Close{}})), "Stale terminal attachment.");
  const auto closed = control(id, {Control::Close{}});
  ASSERT_TRUE(closed) << closed.error();
  // The close reply still describes the session, now as closed. From then on the host no longer
  // finds it, even for an inspection.
  EXPECT_EQ((*closed)["diagnostics"]["state"], "closed");
  EXPECT_EQ(verdict(control(id, {Control::Inspect{}})),
            "Terminal session ownership is unavailable.");
  // A registered session starts once per process.
  EXPECT_EQ(verdict(start(reference)),
            "Terminal identity was already started; register a new session.");
}

TEST_F(CommandsTest, AReadOnlyRoleGetsAReadOnlyAttachment) {
  ASSERT_TRUE(start(reference));
  // The role changes after the start, because a viewer could not have started the session at all.
  s.override({{"workspace", {{"role", "viewer"}}}});
  auto channel = std::make_shared<TestChannel>();
  // Asks for a writable attachment and succeeds with a read-only one: the role narrows the request
  // instead of failing it.
  const auto attached = attach(reference, channel, false);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_TRUE((*attached)["read_only"].get<bool>());
  const std::string id = (*attached)["id"];
  // These three would change the session. Acknowledging, inspecting and detaching, below, stay
  // open to a read-only renderer.
  for (const Control& c :
       {write_text("ls\r"), Control{Control::Resize{{90, 30}}}, Control{Control::Close{}}}) {
    EXPECT_EQ(verdict(control(id, c)), "Terminal attachment is read-only.");
  }
  ASSERT_TRUE(channel->wait_for([](const Messages& m) { return m.size() >= 2; }));
  EXPECT_TRUE(ack_latest(id, *channel));
  EXPECT_TRUE(control(id, {Control::Inspect{}}));
  EXPECT_TRUE(control(id, {Control::Detach{}}));

  // Nor may it start a terminal.
  EXPECT_EQ(verdict(start(s.registered_reference())), terminal::ipc::kReadOnlyCreation);
}

TEST_F(CommandsTest, WindowAndSizeAreCheckedBeforeTheService) {
  // Requests to the account endpoint are counted before the refusals and compared after them,
  // which proves that the window and size checks come first.
  const std::size_t asked = s.count("/api/auth/me");
  struct Case {
    std::string window;
    Dimensions size;
    std::string expected;
  };
  const std::string dimensions(terminal::kDimensionsSentence);
  // Each size is one step outside one bound while the other dimension is valid, so a slip in a
  // single comparison shows up.
  const Case cases[] = {
      {"settings", {80, 24}, std::string(terminal::ipc::kRequiresMainWindow)},
      {"main", {9, 24}, dimensions},
      {"main", {501, 24}, dimensions},
      {"main", {80, 3}, dimensions},
      {"main", {80, 301}, dimensions},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(terminal::ipc::terminal_start(services(), c.window, reference, c.size,
                                                    std::nullopt)),
              c.expected)
        << c.window << " " << c.size.cols << "x" << c.size.rows;
  }
  auto channel = std::make_shared<TestChannel>();
  EXPECT_EQ(verdict(terminal::ipc::terminal_attach(services(), "other", reference, false, channel)),
            terminal::ipc::kRequiresMainWindow);
  EXPECT_EQ(verdict(terminal::ipc::terminal_control(services(), "other", reference, "a",
                                                    {Control::Inspect{}})),
            terminal::ipc::kRequiresMainWindow);
  EXPECT_EQ(
      verdict(terminal::ipc::terminal_host(services(), "other", s.origin(), s.scope, std::nullopt)),
      terminal::ipc::kRequiresMainWindow);
  EXPECT_EQ(s.count("/api/auth/me"), asked);

  // The size bounds themselves are accepted.
  EXPECT_EQ(verdict(start(reference, {10, 4})), "ok");
  // The start above used up the fixture's session, so the upper bounds need a newly registered
  // one.
  EXPECT_EQ(verdict(start(s.registered_reference(), {500, 300})), "ok");
}

TEST_F(CommandsTest, ARelativeShellStartsNothing) {
  ::setenv("SHELL", "sh", 1);
  // A bare name such as "sh" is refused rather than looked up in PATH.
  EXPECT_EQ(verdict(start(reference)), terminal::ipc::kAbsoluteShell);
  ::setenv("SHELL", "/bin/sh", 1);
  // The second limit figure is the number of sessions held; zero shows that the refused start
  // reserved no place.
  EXPECT_EQ(host.limits().second, 0u);
  // The session id was never started, so it still can be.
  EXPECT_EQ(verdict(start(reference)), "ok");
}

TEST_F(CommandsTest, ControlAsksTheServiceNothingAndFollowsTheAccount) {
  ASSERT_TRUE(start(reference));
  SessionReference malformed = reference;
  malformed.session_id = "x";
  // The malformed id is refused for its form, with a different sentence from a well-formed
  // reference that matches no session.
  EXPECT_EQ(verdict(terminal::ipc::terminal_control(services(), "main", malformed, "a",
                                                    {Control::Inspect{}})),
            "Invalid session identity.");
  const std::size_t asked = s.count("/api/auth/me");
  EXPECT_TRUE(control("a", {Control::Inspect{}}));
  // Control is decided from local state, with no request to the account endpoint for this
  // inspection.
  EXPECT_EQ(s.count("/api/auth/me"), asked);
  // Another device's reference does not reach this session.
  SessionReference other = reference;
  // Every other part of the reference still matches, so the device id alone keeps it from reaching
  // the session.
  other.device_id = "7a7a7a7a-1f1d-4a53-9a55-0c4a2d0f8e11";
  EXPECT_EQ(verdict(terminal::ipc::terminal_control(services(), "main", other, "a",
                                                    {Control::Inspect{}})),
            "Terminal session ownership is unavailable.");
  // After sign-out the session is out of reach, and the service refuses an attach.
  ASSERT_TRUE(s.sign_out());
  EXPECT_EQ(verdict(control("a", {Control::Inspect{}})),
            "Terminal session ownership is unavailable.");
  // An attach does go to the service, so the refusal here is the service's 401, whereas the
  // inspection just before was refused locally.
  EXPECT_EQ(verdict(attach(reference, std::make_shared<TestChannel>())),
            "Terminal metadata request denied (401).");
}

TEST_F(CommandsTest, HostListsTheWorkspaceAndBoundsTheHost) {
  const SessionReference second = s.registered_reference();
  const terminal_identity::Scope other_scope{.tenant_id = "t1", .workspace_id = "w2"};
  // Same tenant, different workspace: this session counts towards the host's total but must stay
  // out of the first workspace's list.
  const SessionReference elsewhere = s.registered_reference(other_scope);
  ASSERT_TRUE(start(reference));
  ASSERT_TRUE(start(second));
  ASSERT_TRUE(start(elsewhere));

  const auto listed =
      terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"max_sessions", "session_count", "sessions"}));
  EXPECT_EQ((*listed)["max_sessions"], 16);
  // The count covers the whole host, 3, while the list holds just the 2 sessions of the requested
  // workspace.
  EXPECT_EQ((*listed)["session_count"], 3);
  ASSERT_EQ((*listed)["sessions"].size(), 2u);
  const std::string a = (*listed)["sessions"][0]["session_id"];
  const std::string b = (*listed)["sessions"][1]["session_id"];
  // The list is ordered by session id. Which of the two registered ids is smaller is not known
  // beforehand, so the check below accepts either assignment.
  EXPECT_LT(a, b);
  EXPECT_TRUE((a == reference.session_id && b == second.session_id) ||
              (b == reference.session_id && a == second.session_id));
  EXPECT_EQ((*listed)["sessions"][0]["diagnostics"]["state"], "running");
  // The origin is taken as written: a trailing "/" still reaches the service but lists nothing.
  const auto slashed =
      terminal::ipc::terminal_host(services(), "main", s.origin() + "/", s.scope, std::nullopt);
  ASSERT_TRUE(slashed) << slashed.error();
  EXPECT_TRUE((*slashed)["sessions"].empty());

  struct Case {
    std::uint64_t limit;
    std::string expected;
  };
  // The cases run in order against three live sessions. A limit of 2 is below that number and
  // refused, while 3 equals it and is accepted. 4,294,967,297 is 2^32 + 1, which would become 1 if
  // cut to 32 bits and pass the range check, so the range must be checked at full width.
  const Case cases[] = {
      {50, "ok"},
      {0, "Terminal session limit must be 1–50."},
      {51, "Terminal session limit must be 1–50."},
      {4'294'967'297ull, "Terminal session limit must be 1–50."},
      {2, "Close sessions before lowering the terminal limit."},
      {3, "ok"},
  };
  for (const auto& c : cases) {
    const auto got = terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, c.limit);
    EXPECT_EQ(verdict(got), c.expected) << c.limit;
    if (got) {
      EXPECT_EQ((*got)["max_sessions"], c.limit);
    }
  }
  // The last accepted limit stands; none of the refused values replaced it.
  EXPECT_EQ(host.limits().first, 3u);

  // Changing the limit needs a writing role; listing does not.
  for (const char* role : {"viewer", "Owner"}) {
    // "Owner" with a capital is treated like a role that may not write, so role names are matched
    // by exact case.
    s.override({{"workspace", {{"role", role}}}});
    EXPECT_EQ(verdict(terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, 16)),
              terminal::ipc::kWorkspaceReadOnly);
    EXPECT_TRUE(
        terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, std::nullopt));
  }
  s.override({{"workspace", {{"role", "requester"}}}});
  // With three sessions running, raising the limit back to 16 is allowed, and "requester" counts
  // as a writing role.
  EXPECT_TRUE(terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, 16));

  // The service now answers with a workspace other than the one asked for, and that mismatch is
  // refused even for a plain listing.
  s.override({{"workspace", {{"workspace_id", "w9"}}}});
  EXPECT_EQ(
      verdict(terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, std::nullopt)),
      terminal::ipc::kWorkspaceUnavailable);
  // A scope part of ".." is refused as invalid before it can be taken for a workspace that is
  // merely unavailable.
  EXPECT_EQ(
      verdict(terminal::ipc::terminal_host(
          services(), "main", s.origin(), {.tenant_id = "..", .workspace_id = "w1"}, std::nullopt)),
      "Invalid terminal scope.");
}

TEST_F(CommandsTest, EmptyHostListsNothing) {
  // With no sessions the listing still succeeds and returns an empty array rather than an error.
  const auto listed =
      terminal::ipc::terminal_host(services(), "main", s.origin(), s.scope, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["session_count"], 0);
  EXPECT_TRUE((*listed)["sessions"].empty());
}

// Follows a remote start through its two callbacks, reading the saved connection and then building
// the command, and changes the account or role around them. The build counter and the generated
// file show how far the start got.
TEST_F(CommandsTest, RemoteStartChecksTheAccountAroundTheConnectionSetup) {
  test_support::TempDir dir;
  const std::filesystem::path config = std::filesystem::path(dir.path()) / "generated.conf";
  int built = 0;
  // Takes the callbacks as auto because each lambda has its own type. The local variable hides the
  // method of the same name, hence the explicit this.
  auto with = [&](auto saved, auto command) {
    terminal::ipc::Services services = this->services();
    services.saved_connection = saved;
    services.connection_command = command;
    return services;
  };
  const auto build =
      [&](const terminal::remote::Profile&) -> core::Result<terminal::remote::Connection> {
    ++built;
    // The stream is a temporary, so the file is written and closed before the lease takes charge
    // of it. Once the lease is given up the file goes, as the existence checks below confirm.
    std::ofstream(config) << "Host x\n";
    return terminal::remote::Connection{
        .command = {.program = "/bin/sh", .args = {"-c", "echo remote; sleep 30"}},
        .lease = terminal::remote::ConfigLease(config)};
  };
  const auto saved = [](const terminal::Binding&,
                        std::string_view id) -> core::Result<terminal::remote::Profile> {
    if (id != "r1") return core::fail("Saved connection unavailable. Configure it first.");
    return terminal::remote::Profile{.id = "r1"};
  };

  EXPECT_EQ(verdict(terminal::ipc::terminal_start(with(saved, build), "main", reference, {80, 24},
                                                  "missing")),
            "Saved connection unavailable. Configure it first.");
  // The store's refusal ends the start before any command is built, so no file is left to clean
  // up.
  EXPECT_EQ(built, 0);

  // The account changes while the store is read.
  const auto switching = [&](const terminal::Binding& b, std::string_view id) {
    (void)s.sign_out();
    (void)s.sign_in();
    // Signing out and back in makes the same sign-in call as SetUp, yet it still counts as a
    // change: the start must not go on with what it checked under the earlier sign-in.
    return saved(b, id);
  };
  EXPECT_EQ(verdict(terminal::ipc::terminal_start(with(switching, build), "main", reference,
                                                  {80, 24}, "r1")),
            terminal::ipc::kChangedDuringSetup);
  EXPECT_EQ(built, 0);

  // The account changes once the command is built: the generated file goes with the start.
  reference = s.registered_reference();
  // Builds first and switches the account afterwards, so the generated file exists at the moment
  // the start is refused.
  const auto late = [&](const terminal::remote::Profile& p) {
    auto connection = build(p);
    (void)s.sign_out();
    (void)s.sign_in();
    return connection;
  };
  EXPECT_EQ(
      verdict(terminal::ipc::terminal_start(with(saved, late), "main", reference, {80, 24}, "r1")),
      terminal::ipc::kChangedBeforeConnection);
  // Refusing the start drops the connection and its lease, and the file with it.
  EXPECT_FALSE(std::filesystem::exists(config));

  // A remote start proper: the host keeps the lease while the session lives.
  reference = s.registered_reference();
  const auto started =
      terminal::ipc::terminal_start(with(saved, build), "main", reference, {80, 24}, "r1");
  ASSERT_TRUE(started) << started.error();
  // The file must remain after the start call has returned, since the running command may still
  // read it; closing the session is what removes it.
  EXPECT_TRUE(std::filesystem::exists(config));
  host.close_all();
  EXPECT_FALSE(std::filesystem::exists(config));

  // A read-only role is refused before the store is read.
  s.override({{"workspace", {{"role", "viewer"}}}});
  // Set by the callback itself, so it catches a read of the store even when the final sentence is
  // right.
  bool read = false;
  const auto watched = [&](const terminal::Binding& b, std::string_view id) {
    read = true;
    return saved(b, id);
  };
  EXPECT_EQ(verdict(terminal::ipc::terminal_start(with(watched, build), "main",
                                                  s.registered_reference(), {80, 24}, "r1")),
            terminal::ipc::kReadOnlyCreation);
  EXPECT_FALSE(read);
}

TEST(LocalShell, CommandFromTheEnvironment) {
  using Env = terminal::remote::Environment;
  // Holds variables the shell should get, one it must not, "SECRET", and a TERM value that has to
  // be replaced. The order differs from the expected one, which shows that the result does not
  // follow the input.
  const Env full = {{"SHELL", "/bin/bash"}, {"PATH", "/usr/bin"}, {"HOME", "/home/ada"},
                    {"TERM", "dumb"},       {"SECRET", "x"},      {"LANG", "C.UTF-8"},
                    {"TMP", "/tmp"},        {"USER", "ada"}};
  auto command = terminal::ipc::shell(full);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, "/bin/bash");
  // No arguments are passed, and the working directory comes from HOME.
  EXPECT_TRUE(command->args.empty());
  EXPECT_EQ(command->cwd, "/home/ada");
  // The allow-list in its own order, then TERM; nothing else.
  EXPECT_EQ(command->env, (Env{{"PATH", "/usr/bin"},
                               {"HOME", "/home/ada"},
                               {"USER", "ada"},
                               {"LANG", "C.UTF-8"},
                               {"TMP", "/tmp"},
                               {"TERM", "xterm-256color"}}));

  struct Case {
    Env env;
    std::string expected;  // the program or the sentence
  };
  // A missing SHELL and one that is not valid UTF-8 both fall back to "/bin/sh". An empty SHELL is
  // present but not absolute, so it is refused like "zsh" instead of falling back.
  const Case cases[] = {
      {{}, "/bin/sh"},
      {{{"SHELL", "/bin/\xff"}}, "/bin/sh"},
      {{{"SHELL", "zsh"}}, std::string(terminal::ipc::kAbsoluteShell)},
      {{{"SHELL", ""}}, std::string(terminal::ipc::kAbsoluteShell)},
      {{{"SHELL", "/usr/bin/fish"}}, "/usr/bin/fish"},
  };
  for (const auto& c : cases) {
    const auto got = terminal::ipc::shell(c.env);
    EXPECT_EQ(got ? got->program : got.error(), c.expected);
    if (got) {
      // None of these environments has HOME or an allowed variable, so the directory stays empty
      // and TERM is the single entry.
      EXPECT_TRUE(got->cwd.empty());
      EXPECT_EQ(got->env, (Env{{"TERM", "xterm-256color"}}));
    }
  }
}

}  // namespace
