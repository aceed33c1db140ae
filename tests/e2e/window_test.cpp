// The shell in its real window under the test display: pages from the asset table under the
// content-security policy, IPC through the permission check and the dispatcher, channels,
// the navigation lock, and the window's own shut-down.
#include <cairo.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "identity/terminal_identity.h"
#include "platform/native_window.h"
#include "shell/configuration.h"
#include "test_host.h"

namespace e2e {
namespace {

// Tests in this fixture run against one shared host, so its window and any command body a test
// installs carry over to the next test. A test that closes the main window, or that needs other
// host options, builds its own TestHost instead.
class WindowTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so bodies can use host_
  // without checking it again.
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    host_ = &TestHost::shared();
    ASSERT_TRUE(host_->ok());
    // Every test starts on the index page.
    platform::WebWindow* w = host_->window();
    // window() is null once the main window is gone, as the last test shows, so this must come
    // before the first use of w.
    ASSERT_NE(w, nullptr);
    // The page is loaded again only if the previous test left it elsewhere, for example on
    // /about.html. Otherwise the same document stays, with its globals and listeners, so a script
    // must set up the state it relies on.
    if (w->uri() != "quillspan://localhost/index.html")
      w->load_uri("quillspan://localhost/index.html");
    ASSERT_TRUE(host_->wait_for_page("main", "app"));
  }

  // Runs body as the inside of an async function in the labelled page, so it can use await and
  // return. A script error is recorded as a non-fatal failure with its text and the caller gets an
  // empty Json, so a test goes on to its next check.
  Json eval(const std::string& body, std::string_view label = "main") {
    auto r = host_->eval(body, label);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  TestHost* host_ = nullptr;
};

TEST_F(WindowTest, ThePageLoadsFromTheAssetTableWithItsScriptsStylesAndFont) {
  // fonts.load resolves to the faces that match the request, so a length of 1 shows that the style
  // sheet declares the font and that its file could be loaded. An unknown family would give 0.
  const Json page = eval(R"(
    const faces = await document.fonts.load('13px "Quillspan Mono"');
    return {
      title: document.title,
      href: location.href,
      origin: location.origin,
      inline: document.documentElement.dataset.boot,
      module: document.documentElement.dataset.ready,
      transport: window.__QUILLSPAN_INTERNALS__.transport,
      options: document.querySelectorAll('#commands option').length,
      font: faces.length,
      radius: getComputedStyle(document.querySelector('.panel')).borderTopLeftRadius,
    };)");
  EXPECT_EQ(page["title"], "Quillspan");
  EXPECT_EQ(page["href"], "quillspan://localhost/index.html");
  // A page with an opaque origin would read "null" here, so this also shows that the custom scheme
  // has a real origin.
  EXPECT_EQ(page["origin"], "quillspan://localhost");
  EXPECT_EQ(page["inline"], "inline");  // the hashed inline script ran
  EXPECT_EQ(page["module"], "app");     // the module script ran
  EXPECT_EQ(page["transport"], "script");
  EXPECT_EQ(page["options"], 58);
  EXPECT_EQ(page["font"], 1);
  EXPECT_EQ(page["radius"], "10px");  // the style sheet applied
}

TEST_F(WindowTest, ThePageRunsUnderTheConfiguredPolicyWithItsHashes) {
  // The page cannot read its own policy directly, so the script provokes one violation with eval
  // and takes the full policy text from the event. The event arrives later than the exception,
  // hence the wait. The fetch then shows that an unknown path is answered with the index page.
  const Json served = eval(R"(
    const policies = [];
    document.addEventListener('securitypolicyviolation', (e) => policies.push(e.originalPolicy));
    try { eval('1'); } catch (e) {}
    await until(() => policies.length === 1);
    const missing = await fetch('/no/such/route');
    return { policy: policies[0],
             fallback: (await missing.text()).includes('<title>Quillspan</title>') };)");
  const shell::GeneratedContext& context = host_->app().context();
  const auto hashes = context.assets.script_hashes("/index.html");
  // The expected text is built from the same configuration and asset table the running host uses,
  // so a changed script hash needs no edit here.
  EXPECT_EQ(served["policy"],
            shell::page_content_security_policy(context.config.content_security_policy, hashes));
  EXPECT_EQ(served["fallback"], true);
}

TEST_F(WindowTest, WebKitEnforcesThePolicy) {
  // Each probe tries one thing the policy may refuse and notes the outcome. The marker __unhashed
  // is reset first because the shared page may have kept a value from an earlier run.
  const Json probe = eval(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation',
        (e) => violations.push(e.effectiveDirective));
    let evalRefused = false;
    try { eval('1'); } catch (e) { evalRefused = e instanceof EvalError; }
    let functionRefused = false;
    try { new Function('return 1'); } catch (e) { functionRefused = true; }
    window.__unhashed = 0;
    const s = document.createElement('script');
    s.textContent = 'window.__unhashed = 1;';
    document.head.appendChild(s);
    let fetchRefused = false;
    try { await fetch('https://other.invalid/data.json'); } catch (e) { fetchRefused = true; }
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('error');
      img.src = 'https://other.invalid/picture.png';
    });
    const wasm = await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))
        .then(() => true, () => false);
    await until(() => violations.length >= 4);
    return { evalRefused, functionRefused, unhashedRan: window.__unhashed === 1, fetchRefused,
             image, wasm, violations: violations.sort() };)");
  EXPECT_EQ(probe["evalRefused"], true);
  EXPECT_EQ(probe["functionRefused"], true);
  // Adding a script element without a known hash raises no exception, so the proof is that its
  // text never changed the marker from 0.
  EXPECT_EQ(probe["unhashedRan"], false);
  EXPECT_EQ(probe["fetchRefused"], true);
  EXPECT_EQ(probe["image"], "error");  // offline, but not refused by the policy
  // Compiling WebAssembly is allowed even though eval and new Function are refused, so the policy
  // has to tell the two apart.
  EXPECT_EQ(probe["wasm"], true);
  // The four entries are the fetch (connect-src), eval and new Function (script-src twice) and the
  // added element (script-src-elem). They are sorted because the order of the events does not
  // matter. A refused image would have added a fifth.
  EXPECT_EQ(probe["violations"],
            Json::array({"connect-src", "script-src", "script-src", "script-src-elem"}));
}

TEST_F(WindowTest, AnInlineScriptWhoseHashTheTableLacksDoesNotRun) {
  // The same web application, but the index page's inline hash left out of the table.
  const shell::AssetTable real = shell::embedded_web_app();
  // Static, so the rows outlive the table and the host built from them. The clear below drops rows
  // left by an earlier run of this test in the same process.
  static std::vector<shell::PageScriptHashes> pages;
  pages.clear();
  for (const auto& p : real.pages()) {
    if (p.page != "/index.html") pages.push_back(p);
  }
  // Entries and global hashes stay as they are, so the missing page row is the one difference from
  // the real application.
  TestHost other({.assets = shell::AssetTable(real.entries(), real.global_hashes(), pages)});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.wait_for_page("main", "app"));  // the module still runs
  auto boot = other.eval("return document.documentElement.dataset.boot ?? null;");
  ASSERT_TRUE(boot.has_value());
  EXPECT_TRUE(boot->is_null());
  // Closing is finished by the main loop, so it is pumped for a moment before the host goes out of
  // scope.
  other.window()->close();
  other.pump(200ms);
}

TEST_F(WindowTest, AnIpcRoundTripReturnsTheValueAndTheSentenceUnchanged) {
  // The body echoes its arguments after they went through the typed readers, so the reply shows
  // both directions of the trip. The origin "refuse" selects the error path.
  host_->app().dispatcher().set_body(
      "terminal_host", [](shell::CommandCall& c) -> shell::CommandResult {
        if (c.string("origin") == "refuse") {
          return core::fail("Terminal host “refused”: ünïcode\nand a second line.");
        }
        shell::Value v = shell::Value::object();
        v["origin"] = c.string("origin");
        v["scope"] = c.record<terminal_identity::Scope>("scope").to_json();
        // A missing limit becomes an empty value in the reply and does not fail the call.
        v["limit"] =
            c.optional_u64("limit") ? shell::Value(*c.optional_u64("limit")) : shell::Value();
        v["window"] = c.window().label();
        // 1 << 20 is 1,048,576 characters. The page swaps the text for its length before
        // returning, so the expected reply holds "big":1048576 and the test does not print a
        // megabyte when it fails.
        v["big"] = std::string(1 << 20, 'x');
        return v;
      });
  const Json reply = eval(R"(
    const ok = await attempt(invoke('terminal_host',
        { origin: 'o', scope: { tenant_id: 't', workspace_id: 'w' }, limit: 7, extra: true }));
    const refused = await attempt(invoke('terminal_host',
        { origin: 'refuse', scope: { tenant_id: 't', workspace_id: 'w' } }));
    ok.ok.big = ok.ok.big.length;
    return { ok, refused };)");
  // The call also sent extra: true. It is absent here because the body never reads it, and the
  // call succeeds all the same.
  EXPECT_EQ(
      reply["ok"]["ok"],
      Json::parse(
          R"({"origin":"o","scope":{"tenant_id":"t","workspace_id":"w"},"limit":7,"window":"main","big":1048576})"));
  // Curly quotes, accents and the line break must survive as they are, and the rejection must be a
  // plain string, not an Error object.
  EXPECT_EQ(reply["refused"]["err"], "Terminal host “refused”: ünïcode\nand a second line.");
  EXPECT_EQ(reply["refused"]["type"], "string");
}

// Large replies, with the engine WebKit keeps in this process for script values left idle long
// enough (ten seconds) to be torn down between them: each arrives whole. Replies that passed
// through that engine as values left it with a freed string in its atom table, and a process
// whose WebKit allocations are freed back to the system (Malloc=1, as the asan preset runs this
// test a second time) crashed on it within the first two replies.
TEST_F(WindowTest, LargeRepliesArriveWholeWhileWebKitsEngineComesAndGoes) {
  host_->app().dispatcher().set_body("terminal_host", [](shell::CommandCall& c) -> shell::CommandResult {
    std::string text;
    // The loop stops at the first size of 20,000,000 bytes or more and a line is far shorter than
    // 100,000 bytes, so this room is enough and the text is not copied while it grows.
    text.reserve(20'100'000);
    // With the origin "one" a line with a six-digit index takes 41 bytes, since the accented
    // letter, the curly quotes and the penguin need several bytes each. That gives about 490,000
    // lines, comfortably above the 400,000 checked below.
    for (int i = 0; text.size() < 20'000'000; ++i)
      text += "entry " + std::to_string(i) + " café “quoted” 🐧 " + c.string("origin") + "\n";
    shell::Value v = shell::Value::object();
    v["text"] = std::move(text);
    return v;
  });
  // The text ends in a line break, so split leaves an empty last element and the last real line is
  // at length - 2.
  const std::string call = R"(
    const r = await invoke('terminal_host', { origin: ORIGIN, scope: { tenant_id: 't', workspace_id: 'w' } });
    const lines = r.text.split('\n');
    return { lines: lines.length, first: lines[0], last: lines[lines.length - 2] };)";
  const auto reply = [&](const std::string& origin) {
    std::string body = call;
    // The search is case-sensitive, so it finds the six-letter placeholder and not the key
    // "origin" before it. dump() puts the quotes around the value that the script needs.
    body.replace(body.find("ORIGIN"), 6, Json(origin).dump());
    return eval(body);
  };
  const Json first = reply("one");
  EXPECT_EQ(first["first"], "entry 0 café “quoted” 🐧 one") << first;
  EXPECT_GT(first["lines"].get<int>(), 400'000) << first;
  // Eleven seconds is just over the ten after which the idle engine is torn down, so the next
  // reply meets a new one. The third reply follows the second without a pause, to cover an engine
  // still in use.
  host_->pump(std::chrono::milliseconds(11'000));
  const Json second = reply("two");
  const Json third = reply("three");
  EXPECT_EQ(second["first"], "entry 0 café “quoted” 🐧 two") << second;
  EXPECT_EQ(third["first"], "entry 0 café “quoted” 🐧 three") << third;
  EXPECT_GT(third["lines"].get<int>(), 400'000) << third;
  EXPECT_EQ(third["last"].get<std::string>().substr(0, 6), "entry ") << third;
  host_->pump(std::chrono::milliseconds(11'000));
  EXPECT_EQ(reply("four")["first"], "entry 0 café “quoted” 🐧 four");
}

TEST_F(WindowTest, UnknownCommandsMissingKeysAndUngrantedCommandsGetTheirTexts) {
  // Promise.all keeps the order of the calls whatever order the replies arrive in, so the indexes
  // below match the lines here.
  const Json replies = eval(R"(
    return await Promise.all([
      attempt(invoke('no_such_command', {})),
      attempt(invoke('Terminal_host', {})),
      attempt(invoke('terminal_host', {})),
      attempt(invoke('terminal_host', { origin: 1, scope: {} })),
      attempt(invoke('plugin:window|set_size', {})),
      attempt(invoke('plugin:dialog|open', {})),
      attempt(invoke('plugin:log|log', {})),
      attempt(invoke('plugin:window|inner_size', {})),
      attempt(invoke('plugin:app|version', {})),
    ]);)");
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0]["err"], "Command no_such_command not found");
  // Command names are matched with their case, so a capital letter makes a name unknown.
  EXPECT_EQ(replies[1]["err"], "Command Terminal_host not found");
  EXPECT_EQ(replies[2]["err"], "command terminal_host missing required key origin");
  // The empty scope in this call is incomplete too, but the origin is read first and its error is
  // the one reported.
  EXPECT_EQ(replies[3]["err"],
            "invalid args `origin` for command `terminal_host`: invalid type: integer `1`, "
            "expected a string");
  // These three are refused by permission and not reported as "not found", while the two plugin
  // calls after them are granted and answer with values.
  EXPECT_EQ(replies[4]["err"], "Command plugin:window|set_size not allowed.");
  EXPECT_EQ(replies[5]["err"], "Command plugin:dialog|open not allowed.");
  EXPECT_EQ(replies[6]["err"], "Command plugin:log|log not allowed.");
  EXPECT_EQ(replies[7]["ok"], Json::parse(R"({"width":1280,"height":800})"));
  EXPECT_EQ(replies[8]["ok"], "1.14.2");
}

TEST_F(WindowTest, CallsFromAnotherWindowLabelAreRefusedBeforeAnyBodyRuns) {
  // The body counts its runs. Atomic, so the count holds whichever thread the body is run on.
  std::atomic<int> ran{0};
  host_->app().dispatcher().set_body("terminal_command_history",
                                     [&](shell::CommandCall&) -> shell::CommandResult {
                                       ++ran;
                                       return shell::Value("ran");
                                     });
  // One label differs from "main" by case and the other by an added character, so a loose
  // comparison or a prefix match would let one of them through.
  for (const std::string label : {"Main", "main2"}) {
    platform::WindowOptions o;
    o.label = label;
    o.title = label;
    o.url = "quillspan://localhost/index.html";
    auto opened = host_->app().web().open_window(o);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(host_->wait_for_page(label, "app"));
    const Json reply = *host_->eval(
        "return await attempt(invoke('terminal_command_history', { origin: 'o', scope: {} }));",
        label);
    // The scope sent was empty, yet the answer is about the window. The permission check therefore
    // comes before the arguments are read.
    EXPECT_EQ(reply["err"],
              "Command terminal_command_history not allowed on window \"" + label + "\".");
    (*opened)->close();
  }
  host_->pump(100ms);
  EXPECT_EQ(ran.load(), 0);
  // The same command from the main window reaches the body, which proves that the zero above came
  // from the refusal and not from a body that was never installed.
  EXPECT_EQ(eval("return (await attempt(invoke('terminal_command_history', { origin: 'o', scope: "
                 "{ tenant_id: 't', workspace_id: 'w' } }))).ok;"),
            "ran");
  EXPECT_EQ(ran.load(), 1);
  // Closing other windows is not the main window's shut-down.
  EXPECT_TRUE(host_->owners()->calls().empty());
}

TEST_F(WindowTest, CallsFromAPageThatIsNotOursAreRefusedBeforeAnyBodyRuns) {
  std::atomic<int> ran{0};
  host_->app().dispatcher().set_body("terminal_policy_sync",
                                     [&](shell::CommandCall&) -> shell::CommandResult {
                                       ++ran;
                                       return shell::Value();
                                     });
  platform::WebWindow* w = host_->window();
  // The markup is loaded with a foreign base address, so the window's address becomes that one
  // without any network access.
  w->load_html("<!DOCTYPE html><html><body>elsewhere</body></html>", "https://other.example/");
  // Both conditions are needed, since loaded() alone could still describe the index page. The
  // foreign page has none of our scripts to mark it ready, so the wait looks at the window itself.
  ASSERT_TRUE(platform::run_main_loop_until(
      [&] { return w->loaded() && w->uri() == "https://other.example/"; }, 30s));
  // Our script shim is not injected into this page, so the call is posted straight to the message
  // handler in the form the shim would use, with the arguments as JSON text.
  const Json reply = eval(R"(
    const shim = typeof window.__QUILLSPAN_INTERNALS__;
    // The reply envelope comes back as the message's error text.
    let text = null;
    try {
      await window.webkit.messageHandlers.quillspan.postMessage(
          { cmd: 'terminal_policy_sync', args: JSON.stringify({ origin: 'o', scope: {} }) });
    } catch (e) {
      text = e.message;
    }
    return { shim, reply: JSON.parse(text) };)");
  EXPECT_EQ(reply["shim"], "undefined");
  // The scope is incomplete here as well, so this answer shows that the page is checked before the
  // arguments.
  EXPECT_EQ(reply["reply"]["err"], "Command terminal_policy_sync not allowed from this page.");
  EXPECT_EQ(ran.load(), 0);
}

// A session reference of the right shape: the argument reader runs before the stand-in body.
const std::string kReferenceScript =
    "const kReference = { origin: 'http://localhost:8787', scope: { tenant_id: 't',"
    " workspace_id: 'w' }, device_id: 'd', session_id: 's' };\n";

// Sends 300 messages of varying size (one empty, one of 64 KiB) from two threads in turn, each
// carrying its sequence number, and checks the page saw all of them in order.
constexpr int kMessages = 300;

void expect_channel_delivers_in_order(TestHost& host) {
  host.app().dispatcher().set_body(
      "terminal_attach", [](shell::CommandCall& c) -> shell::CommandResult {
        // The reader turns the page's Channel argument into a reference that can be used from more
        // than one thread.
        platform::ChannelRef channel = c.channel("output");
        auto message = [](int i) {
          // Sizes run from 4 to 254 and start over: message 250 has 254 bytes and message 251 has
          // 4 again. Messages 7 and 11 are the exceptions, with 0 and 65,536 bytes. The checks
          // after the call repeat this formula, so change both together.
          const std::size_t size = i == 7 ? 0 : i == 11 ? 65536 : 4 + std::size_t(i % 251);
          std::vector<std::uint8_t> m(size);
          // Each byte depends on the message number and its position, so a shifted, cut or
          // mixed-up message does not match.
          for (std::size_t k = 0; k < size; ++k) m[k] = std::uint8_t((i + k) & 0xff);
          if (size >= 4) {
            // The number is stored low byte first. Message 299 gets 43 and 1, which the page reads
            // back as 43 + 256 * 1 = 299.
            m[0] = std::uint8_t(i & 0xff);
            m[1] = std::uint8_t(i >> 8);
          }
          return m;
        };
        for (int i = 0; i < kMessages; i += 2) {
          if (!channel->send(message(i))) return core::fail("send failed");
          // The odd messages come from a second thread. It is joined before the next send, so the
          // two threads never send at once and the expected order is fixed. Its result is dropped
          // because a lost message shows up as a missing entry in the page.
          std::thread other([&] { (void)channel->send(message(i + 1)); });
          other.join();
        }
        return shell::Value(kMessages);
      });
  // got.length is the number of the message being received, so the content check fails if one is
  // lost or out of order. The reply may overtake the last messages, hence the wait until as many
  // have arrived as were sent. An empty message is noted as -1.
  const Json seen = *host.eval(kReferenceScript + R"(
    const got = [];
    const ch = new window.__QUILLSPAN_INTERNALS__.Channel((m) => {
      let ok = true;
      for (let k = 4; k < m.length; k++) ok = ok && m[k] === ((got.length + k) & 255);
      got.push([m.length >= 4 ? m[0] + 256 * m[1] : -1, m.length, ok]);
    });
    const sent = await invoke('terminal_attach', { reference: kReference, readOnly: false, output: ch });
    await until(() => got.length >= sent);
    return { sent, got };)");
  ASSERT_EQ(seen["sent"], kMessages);
  ASSERT_EQ(seen["got"].size(), std::size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    const Json& m = seen["got"][std::size_t(i)];
    const int size = i == 7 ? 0 : i == 11 ? 65536 : 4 + i % 251;
    EXPECT_EQ(m[1], size) << i;
    // Messages shorter than four bytes carry no number, so the -1 noted by the page for message 7
    // is not compared.
    if (size >= 4) {
      EXPECT_EQ(m[0], i);
      EXPECT_EQ(m[2], true) << i;
    }
  }
}

TEST_F(WindowTest, AScriptChannelDeliversMessagesInOrder) {
  expect_channel_delivers_in_order(*host_);
}

TEST_F(WindowTest, AStreamChannelDeliversMessagesInOrder) {
  // The transport is fixed when a host is built, and the shared one uses script, so this test
  // needs its own.
  TestHost stream({.transport = platform::ChannelTransport::stream});
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.wait_for_page("main", "app"));
  expect_channel_delivers_in_order(stream);
  stream.window()->close();
  stream.pump(200ms);
}

// A channel kept by its command fails every send once its page has been replaced.
void expect_channel_dies_with_its_page(TestHost& host) {
  // Static, so the lambda can store the channel without a capture and the test can still use it
  // after the command has returned.
  static platform::ChannelRef kept;
  host.app().dispatcher().set_body(
      "terminal_attach", [](shell::CommandCall& c) -> shell::CommandResult {
        kept = c.channel("output");
        // Sending before the reply shows that the channel already works inside the command. The
        // page gets true if the send was accepted.
        return shell::Value(kept->send(std::vector<std::uint8_t>{1, 2, 3}).has_value());
      });
  // The page stores its end in window.__kept so that it is not garbage collected, and replacing
  // the page is what ends the channel.
  const Json first = *host.eval(kReferenceScript + R"(
    const got = [];
    window.__kept = new window.__QUILLSPAN_INTERNALS__.Channel((m) => got.push(Array.from(m)));
    const sent = await invoke('terminal_attach', { reference: kReference, readOnly: true, output: window.__kept });
    await until(() => got.length === 1);
    return { sent, got };)");
  EXPECT_EQ(first["sent"], true);
  EXPECT_EQ(first["got"], Json::parse("[[1,2,3]]"));
  ASSERT_TRUE(kept && kept->alive());

  // The address is the same, but loading it again makes a new document, and a channel belongs to
  // the document that opened it.
  host.window()->load_uri("quillspan://localhost/index.html");
  ASSERT_TRUE(host.wait_for_page("main", "app"));
  EXPECT_FALSE(kept->alive());
  const auto after = kept->send(std::vector<std::uint8_t>{4});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "Channel closed.");
  // The static would otherwise keep the channel alive after this helper returns, beyond the host
  // that the stream test destroys at its end.
  kept.reset();
}

TEST_F(WindowTest, AScriptChannelDiesWithItsPage) { expect_channel_dies_with_its_page(*host_); }

TEST_F(WindowTest, AStreamChannelDiesWithItsPage) {
  TestHost stream({.transport = platform::ChannelTransport::stream});
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.wait_for_page("main", "app"));
  expect_channel_dies_with_its_page(stream);
  stream.window()->close();
  stream.pump(200ms);
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreRefusedButOurOwnPagesOpen) {
  // window.open is refused even for one of our own pages. Setting location.href raises no error
  // when the lock stops it, so the script waits 300 ms to give a navigation time to happen before
  // it reads the address.
  const Json refused = eval(R"(
    const opened = window.open('quillspan://localhost/about.html');
    location.href = 'https://example.org/';
    await new Promise((r) => setTimeout(r, 300));
    return { opened: opened === null, href: location.href };)");
  EXPECT_EQ(refused["opened"], true);
  EXPECT_EQ(refused["href"], "quillspan://localhost/index.html");
  EXPECT_EQ(host_->window()->uri(), "quillspan://localhost/index.html");

  // Our second page, with its two hashed inline scripts, opens and reads the window.
  (void)host_->eval("location.href = '/about.html'; return true;");
  // The navigation can take away the page that was to answer, so the result of the eval above is
  // ignored and the arrival of the second page is what counts.
  ASSERT_TRUE(host_->wait_for_page("main", "about"));
  const Json about = eval(R"(
    return ['version', 'identifier', 'engine', 'size'].map((id) => document.getElementById(id).textContent);)");
  // The size is read from the live window, so this relies on the geometry test putting back 1280
  // by 800.
  EXPECT_EQ(about, Json::parse(
                       R"(["1.14.2","diz.erodivedizoz.adadade","WebKitGTK 2.50.6","1280 × 800"])"));
}

TEST_F(WindowTest, PageScriptDialogsShowNothing) {
  // A dialog that did open would block the script. The answers are those of a dismissed dialog:
  // confirm gives false and prompt gives null, not its default text.
  const Json answers = eval(R"(
    alert('hello');
    return { confirmed: confirm('sure?'), prompted: prompt('name?', 'default') };)");
  EXPECT_EQ(answers["confirmed"], false);
  EXPECT_TRUE(answers["prompted"].is_null());
  GList* toplevels = gtk_window_list_toplevels();
  int dialogs = 0;
  for (GList* l = toplevels; l != nullptr; l = l->next) dialogs += GTK_IS_DIALOG(l->data) ? 1 : 0;
  // The list belongs to the caller but the windows in it do not, so the list alone is freed.
  g_list_free(toplevels);
  EXPECT_EQ(dialogs, 0);
}

TEST_F(WindowTest, TheWindowKeepsItsGeometryAndMinimumSize) {
  platform::WebWindow* w = host_->window();
  // native() gives a weak reference, so it is locked for this one read. The plain pointer is good
  // while the shared window stays open.
  GtkWindow* native = w->calling_window().native().lock()->window;
  ASSERT_NE(native, nullptr);
  EXPECT_STREQ(gtk_window_get_title(native), "Quillspan");
  EXPECT_TRUE(gtk_window_get_resizable(native));
  EXPECT_NE(gtk_window_get_icon(native), nullptr);
  int width = 0;
  int height = 0;
  gtk_window_get_size(native, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  // Deliberately below the minimum of 1024 by 640 in both directions. The resize is a request that
  // the main loop carries out, so the size is read after pumping.
  gtk_window_resize(native, 600, 400);
  host_->pump(300ms);
  gtk_window_get_size(native, &width, &height);
  EXPECT_GE(width, 1024);
  EXPECT_GE(height, 640);
  // The window is shared and other tests expect 1280 by 800, so the size is put back and given
  // time to settle.
  gtk_window_resize(native, 1280, 800);
  host_->pump(300ms);
}

TEST_F(WindowTest, AScreenshotOfTheWindowIsSavedAsAnArtifact) {
  const auto dir = std::filesystem::path(QUILLSPAN_BINARY_DIR) / "e2e-artifacts";
  std::filesystem::create_directories(dir);
  const auto file = dir / "main-window.png";
  // A picture left from an earlier run would otherwise pass the checks below.
  std::filesystem::remove(file);
  host_->pump(500ms);  // let the fonts and styles paint
  // Two levels: the outer optional is empty until the callback has run, and the inner status tells
  // whether the file was written. The wait looks at the first, the assertion after it at the
  // second.
  std::optional<core::Status> done;
  host_->window()->snapshot_png(file, [&](core::Status s) { done = std::move(s); });
  ASSERT_TRUE(platform::run_main_loop_until([&] { return done.has_value(); }, 30s));
  ASSERT_TRUE(done->has_value()) << done->error();
  cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
  // Cairo returns a surface object even when the file cannot be read, so the status has to be
  // checked and not the pointer.
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 1280);
  EXPECT_EQ(cairo_image_surface_get_height(png), 800);
  cairo_surface_destroy(png);
}

TEST_F(WindowTest, ClosingTheMainWindowRunsItsShutDownThenExits) {
  TestHost own;
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(own.wait_for_page("main", "app"));
  // The close is carried out by the main loop, so the recorded calls are read after pumping.
  own.window()->close();
  own.pump(100ms);
  const std::vector<std::string> b = {"organization_sign_in_cancel", "google_sign_in_cancel",
                                      "live_request_clear",          "local_ai_disable",
                                      "personal_ai_clear",           "raise_oauth_cancel",
                                      "sessions_close_all",          "command_broker_close_all",
                                      "batch_broker_close_all",      "audit_host_close_all"};
  // Unlike the first sequence, this one starts with personal_ai_clear and leaves out
  // live_request_clear and local_ai_disable.
  const std::vector<std::string> a = {"personal_ai_clear",      "organization_sign_in_cancel",
                                      "google_sign_in_cancel",  "raise_oauth_cancel",
                                      "sessions_close_all",     "command_broker_close_all",
                                      "batch_broker_close_all", "audit_host_close_all"};
  // Sequence B for the destroyed window; the last window gone asks to exit (sequence A, no
  // local-AI work), and the final exit runs sequence A again.
  std::vector<std::string> expected = b;
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), a.begin(), a.end());
  // 10 + 8 + 8 = 26 calls in this exact order. A repeated or missing step fails the test just as a
  // swapped one does.
  EXPECT_EQ(own.owners()->calls(), expected);
  // One element with the value 0: the process was asked to end once, with a success code.
  EXPECT_EQ(own.terminated(), std::vector<int>{0});
  EXPECT_EQ(own.window(), nullptr);
}

}  // namespace
}  // namespace e2e
