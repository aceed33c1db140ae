// The terminal page of the embedded web application in the real window, against the local
// service: sign-in, device enrolment and session registration from the page's own controls; a
// local terminal started, typed into, read back from the display and resized, with each renderer
// (WebGL and the DOM fallback); a window raised over it and taken away; a recording searched,
// replayed and exported through the native save dialog.
#include "terminal_page.h"

#include <cairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "platform/credential_store.h"
#include "screen_image.h"
#include "support/keyring.h"

// Xlib last: its macros would rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace e2e {
namespace {

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
constexpr std::string_view kOrigin = "http://localhost:8787";

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frames after the magic and the first (key) frame of a recording or export package: a
// frame is a 4-byte big-endian length and that many bytes.
std::vector<std::uint8_t> event_frames(const std::vector<std::uint8_t>& file) {
  if (file.size() < 12) return {};
  const std::size_t key = (std::size_t(file[8]) << 24) | (std::size_t(file[9]) << 16) |
                          (std::size_t(file[10]) << 8) | std::size_t(file[11]);
  if (file.size() < 12 + key) return {};
  return {file.begin() + std::ptrdiff_t(12 + key), file.end()};
}

// The one file of that name under the test process's private folders.
std::filesystem::path find_file(const std::string& name) {
  const std::filesystem::path root =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")).parent_path();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

// Keeps the window's pixels in storage of its own, so reading them back sees what the page drew
// even while another window on the shared display lies over it.
void keep_contents(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return;
  XCompositeRedirectWindow(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), CompositeRedirectAutomatic);
  XSync(GDK_WINDOW_XDISPLAY(w), False);
}

// Whether no other window lies over the window now. The tests share a display and run in
// parallel, so another test's window may come up over this one at any time; what the display
// shows of this window is then the other's.
bool nothing_over(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return true;
  Display* display = GDK_WINDOW_XDISPLAY(w);
  const Window ours = GDK_WINDOW_XID(w);
  XWindowAttributes mine{};
  if (!XGetWindowAttributes(display, ours, &mine)) return true;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return true;
  bool above = false, covered = false;
  for (unsigned i = 0; i < count && !covered; ++i) {  // bottom to top
    if (children[i] == ours) {
      above = true;
      continue;
    }
    XWindowAttributes a{};
    if (!above || !XGetWindowAttributes(display, children[i], &a)) continue;
    covered = a.map_state == IsViewable && a.c_class == InputOutput &&
              a.x < mine.x + mine.width && mine.x < a.x + a.width &&
              a.y < mine.y + mine.height && mine.y < a.y + a.height;
  }
  if (children != nullptr) XFree(children);
  return !covered;
}

class TerminalPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    REQUIRE_KEYRING();
    host_ = std::make_unique<TestHost>(HostOptions{
        .desktop_client =
            [this] { return desktop_api::DesktopApiClient::create(service_.options(sign_ins_)); },
        .graphics = graphics()});
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->wait_for_page("main", "app"));
    if (!page_query().empty()) {
      host_->window()->load_uri(host_->window()->uri() + "?" + page_query());
      host_->pump(200ms);
      ASSERT_TRUE(host_->wait_for_page("main", "app"));
    }
    page_ = std::make_unique<TerminalPageDriver>(*host_);
    // A workspace of this test alone, so device keys of parallel runs never meet.
    tenant_ = "t-" + std::to_string(::getpid());
    page_->run("field('tenant', " + Json(tenant_).dump() + "); return true;");
  }

  void TearDown() override {
    if (host_) {
      host_->window()->close();
      host_->pump(std::chrono::milliseconds(200));
    }
    // The device key and the workspace recording key this test created in the session's
    // keyring.
    remove_workspace_keys(kOrigin, owner_, tenant_);
  }

  // The page's query string (without '?'); empty for the page as the program opens it.
  virtual std::string page_query() const { return ""; }
  // Whether WebKit draws with the GPU (the program decides, unless a test asks).
  virtual platform::GraphicsAcceleration graphics() const {
    return platform::GraphicsAcceleration::automatic;
  }

  // Signs in, enrols and registers through the page; the test stops on the first failure.
  void prepare() {
    const Json in = page_->sign_in();
    ASSERT_EQ(in["ok"], true) << in;
    owner_ = in["value"]["id"].get<std::string>();
    const Json device = page_->enroll();
    ASSERT_EQ(device["ok"], true) << device;
    const Json session = page_->register_session();
    ASSERT_EQ(session["ok"], true) << session;
  }

  // Starts a terminal from the page; skips the test when this build has no terminal commands.
  void start_terminal() {
    const Json started = page_->run("return await act('terminalStart', 'terminal-start');");
    if (started["error"] == "Command terminal_start is not available in this build.") {
      GTEST_SKIP() << "this build has no terminal commands";
    }
    ASSERT_EQ(started["ok"], true) << started;
  }

  // Waits until the terminal's screen shows `needle`; returns the screen.
  std::string wait_for_screen(std::string_view needle) { return page_->wait_for_screen(needle); }

  // Saves the window as a PNG under the build's artifact folder and prints where.
  void save_screenshot(const std::string& name) {
    const auto file = e2e::save_screenshot(*host_, name);
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    EXPECT_EQ(cairo_image_surface_get_width(png), 1280);
    cairo_surface_destroy(png);
  }

  platform::MemoryCredentialStore sign_ins_;
  test_support::LocalService service_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TerminalPageDriver> page_;
  std::string tenant_;
  std::string owner_;
};

// The terminal tests that run once with each renderer: "webgl" (skipped where the page gets no
// WebGL2) and "dom", the fallback.
class TerminalRenderer : public TerminalPage, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string page_query() const override { return std::string("renderer=") + GetParam(); }
  // WebGL needs WebKit's GPU path, which the program leaves off where the GPU is Mesa's
  // software renderer, as under the test display.
  platform::GraphicsAcceleration graphics() const override {
    return GetParam() == std::string("webgl") ? platform::GraphicsAcceleration::always
                                              : platform::GraphicsAcceleration::automatic;
  }

  // Checks, once a terminal is open, that the asked renderer draws it.
  void expect_renderer() {
    const Json kind = page_->run("return P.terminal.renderer.kind;");
    if (GetParam() == std::string("webgl") && kind == "dom") GTEST_SKIP() << "no WebGL2 here";
    EXPECT_EQ(kind, GetParam());
  }

  // Waits until the display shows `text` drawn in the cells of the terminal row that holds it
  // (the last such row on the screen): every cell of a visible character inked, every other
  // cell blank. The renderer draws on the page's animation frames, which come seconds apart on
  // a busy machine (WebGL drawn in software most of all): the display is looked at once the
  // renderer has drawn that row and the page has shown a frame since, and again after each
  // further frame the page shows, up to kDrawnFrames of them, however long they take.
  void expect_drawn(std::string_view text) {
    constexpr int kDrawnFrames = 20;
    if (!kept_) keep_contents(page_->native_window());
    kept_ = true;
    const std::string find =
        "const find = () => { const b = P.terminal.term.buffer.active;"
        " for (let r = P.terminal.term.rows - 1; r >= 0; r--)"
        " if (b.getLine(b.viewportY + r)?.translateToString(true) === wanted) return r;"
        " return -1; };\n"
        "await until(() => find() >= 0);\n"
        "const row = find();\n";
    // A drawing of the row from now on, asked for in case it was drawn already.
    const std::string drawn =
        "let drawn = false;\n"
        "const hook = P.terminal.term.onRender((r) => {"
        " if (r.start <= row && row <= r.end) drawn = true; });\n"
        "P.terminal.term.refresh(row, row);\n"
        "await until(() => drawn).finally(() => hook.dispose());\n";
    const Json where =
        page_->run("const wanted = " + Json(text).dump() + ";\n" + find + drawn + kNextFrame +
                       "const grid = (() => { " + kGridScript + " })();\nreturn { row, grid };",
                   std::chrono::seconds(60));
    ASSERT_TRUE(where.is_object()) << where;
    const Json& g = where["grid"];
    const TerminalGrid grid{g["left"], g["top"], g["width"], g["height"], g["cols"], g["rows"]};
    const std::string wanted = ScreenImage::ink_of(text, grid.cols);
    std::string seen;
    for (int frame = 0; frame <= kDrawnFrames; ++frame) {
      host_->pump(20ms);  // the window draws what the page has shown
      seen = ScreenImage(page_->native_window()).inked_cells(grid, where["row"]);
      if (seen == wanted) break;
      if (page_->run(kNextFrame + "return true;") != true) break;
    }
    EXPECT_EQ(seen, wanted) << "row " << where["row"] << " should show \"" << text << "\"";
  }

  // Waits for the page's next frame and the one after it, by which the first is on screen.
  static inline const std::string kNextFrame =
      "await new Promise((shown) => requestAnimationFrame(() => requestAnimationFrame(shown)));\n";

  bool kept_ = false;
};

INSTANTIATE_TEST_SUITE_P(Renderers, TerminalRenderer, ::testing::Values("webgl", "dom"),
                         [](const ::testing::TestParamInfo<const char*>& renderer) {
                           return std::string(renderer.param);
                         });

TEST_F(TerminalPage, SignsInEnrolsAndRegistersFromThePage) {
  // A wrong password is the service's refusal, shown on the page; nobody is signed in.
  const Json refused = page_->sign_in("ada@example.test", "wrong");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "The service refused the sign-in (status 401).");

  // Enrolment needs an account first: the command's sentence reaches the page unchanged.
  const Json early = page_->enroll();
  EXPECT_EQ(early["ok"], false);
  EXPECT_FALSE(early["error"].get<std::string>().empty());

  // The address typed with the keyboard (in the Account and workspace area, opened from the
  // navigation), the password filled in, the button clicked.
  page_->run(
      "document.getElementById('nav-account').click(); field('email', '');"
      " document.getElementById('email').focus(); return true;");
  page_->type("ada@example.test");
  // The keys reach the page asynchronously; the last one may still be on its way.
  EXPECT_EQ(page_->run("const email = () => document.getElementById('email').value;\n"
                       "await until(() => email() === 'ada@example.test').catch(() => {});\n"
                       "return email();"),
            "ada@example.test");
  const Json in = page_->run(
      "field('password', 'correct horse battery');\n"
      "return await act('signIn', 'sign-in-password');");
  ASSERT_EQ(in["ok"], true) << in;
  EXPECT_EQ(in["value"]["email"], "ada@example.test");
  EXPECT_EQ(page_->run("return document.getElementById('password').value;"), "");
  owner_ = in["value"]["id"].get<std::string>();

  const Json device = page_->enroll();
  ASSERT_EQ(device["ok"], true) << device;
  const std::string device_id = device["value"]["device_id"];
  EXPECT_TRUE(std::regex_match(device_id, kUuid)) << device_id;
  EXPECT_EQ(device["value"]["tenant_id"], tenant_);
  EXPECT_EQ(device["value"]["status"], "active");

  const Json session = page_->register_session();
  ASSERT_EQ(session["ok"], true) << session;
  const std::string session_id = session["value"]["session_id"];
  EXPECT_TRUE(std::regex_match(session_id, kUuid)) << session_id;
  EXPECT_EQ(session["value"]["device_id"], device_id);

  // What the page keeps and shows: the account, both ids, and the reference built from them.
  const Json shown = page_->run(R"(
    return { badge: text('account-badge'), device: text('device-id'), session: text('session-id'),
             status: text('workspace-status'),
             kept: { device: P.state.device.device_id, session: P.state.session.session_id,
                     scope: { tenant: document.getElementById('tenant').value,
                              workspace: document.getElementById('workspace').value },
                     origin: document.getElementById('origin').value } };)");
  EXPECT_EQ(shown["badge"], "ada@example.test");
  EXPECT_EQ(shown["device"], device_id);
  EXPECT_EQ(shown["session"], session_id);
  EXPECT_EQ(shown["status"], "Session registered.");
  EXPECT_EQ(shown["kept"]["device"], device_id);
  EXPECT_EQ(shown["kept"]["session"], session_id);
  EXPECT_EQ(shown["kept"]["scope"]["tenant"], tenant_);
  EXPECT_EQ(shown["kept"]["origin"], kOrigin);

  // The organization and Google buttons reach their commands; the local service has neither
  // configured, so each answers with its sentence on the page instead of opening a browser.
  const Json org = page_->run("return await act('signInOrganization', 'sign-in-organization');");
  EXPECT_EQ(org["ok"], false) << org;
  EXPECT_FALSE(org["error"].get<std::string>().empty());
  const Json google = page_->run("return await act('signInGoogle', 'sign-in-google');");
  EXPECT_EQ(google["ok"], false) << google;
  EXPECT_FALSE(google["error"].get<std::string>().empty());

  // Signing out forgets the ids; the next enrolment is refused again.
  const Json out = page_->run("return await act('signOut', 'sign-out');");
  EXPECT_EQ(out["ok"], true) << out;
  EXPECT_EQ(page_->run("return [text('account-badge'), text('device-id')];"),
            Json::parse(R"(["Signed out", "—"])"));
}

// The page's side of the output channel, with the session's side scripted: frames as the
// session host writes them, and every control the page sends recorded in order.
struct ScriptedSession {
  std::mutex mutex;
  std::vector<Json> controls;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;

  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return controls;
  }
};

void install_scripted_session(shell::Dispatcher& d, std::shared_ptr<ScriptedSession> s,
                              int frames) {
  const auto as_json = [](const shell::Value& v) -> core::Result<std::any> { return std::any(v); };
  for (const char* type : {"SessionReference", "Dimensions", "terminal::ipc::Control"})
    d.set_record_reader(type, as_json);
  const auto message = [](std::uint8_t tag, std::string_view payload) {
    std::vector<std::uint8_t> m{tag};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  };
  const Json diagnostics = {{"state", "running"}, {"recording", "off"}};
  d.set_body("terminal_start", [diagnostics](shell::CommandCall& c) -> shell::CommandResult {
    shell::Value v = shell::Value::object();
    v["binding"] = shell::Value::object();
    v["pid"] = 1;
    v["diagnostics"] = shell::Value::parse(diagnostics.dump());
    (void)c;
    return v;
  });
  d.set_body(
      "terminal_attach",
      [s, frames, message, diagnostics](shell::CommandCall& c) -> shell::CommandResult {
        const platform::ChannelRef& out = c.channel("output");
        const Json attachment = {{"id", "attachment-1"},
                                 {"read_only", false},
                                 {"snapshot",
                                  {{"sequence", 0},
                                   {"accepted_bytes", 0},
                                   {"cols", 80},
                                   {"rows", 24},
                                   {"cursor", {0, 0}},
                                   {"alternate_screen", false},
                                   {"ansi", Json::array()},
                                   {"text", ""}}}};
        (void)out->send(
            message(0, Json({{"kind", "attached"}, {"attachment", attachment}}).dump()));
        (void)out->send(message(0, Json({{"kind", "state"}, {"diagnostics", diagnostics}}).dump()));
        std::uint64_t offset = 0;
        for (int i = 1; i <= frames; ++i) {
          const std::string text = "line " + std::to_string(i) + "\r\n";
          offset += text.size();
          const Json header = {{"kind", "output"},
                               {"attachment_id", "attachment-1"},
                               {"sequence", i},
                               {"end_offset", offset},
                               {"length", text.size()}};
          (void)out->send(message(0, header.dump()));
          (void)out->send(message(1, text));
        }
        {
          std::lock_guard lock(s->mutex);
          s->frames = std::uint64_t(frames);
          s->bytes = offset;
        }
        return shell::Value::parse(attachment.dump());
      });
  // Once a terminal is attached the page asks for the local AI setup, to learn whether this
  // build has local AI: the scripted session answers as a build without it.
  d.set_body("terminal_context", [](shell::CommandCall&) -> shell::CommandResult {
    return core::fail("Local AI validation is not configured in this build.");
  });
  d.set_body("terminal_control", [s, diagnostics](shell::CommandCall& c) -> shell::CommandResult {
    const auto& control = c.record<shell::Value>("control");
    {
      std::lock_guard lock(s->mutex);
      s->controls.push_back(Json::parse(control.dump()));
    }
    shell::Value v = shell::Value::object();
    v["diagnostics"] = shell::Value::parse(diagnostics.dump());
    return v;
  });
}

TEST_P(TerminalRenderer, OutputIsRenderedInBatchesAndAcknowledgedCumulatively) {
  auto session = std::make_shared<ScriptedSession>();
  install_scripted_session(host_->app().dispatcher(), session, 300);
  const Json started = page_->run(
      "P.state.device = { device_id: '6f1c1f52-6f0b-4a53-9d43-7d0f3c7f8a01' };\n"
      "P.state.session = { session_id: '0b9f8f41-9e86-4f6e-8b8e-1a7a5bb0c0d2' };\n"
      "const o = await act('terminalStart', 'terminal-start');\n"
      // Acks may run ahead of the renderer by a bounded amount, so wait for both.
      "await until(() => P.terminal.stats.frames === 300 &&"
      " P.terminal.stats.ackedBytes === P.terminal.stats.receivedBytes &&"
      " P.terminal.stats.renderedBytes === P.terminal.stats.receivedBytes);\n"
      "return { o, stats: P.terminal.stats, screen: P.screenText() };");
  ASSERT_EQ(started["o"]["ok"], true) << started;
  ASSERT_NO_FATAL_FAILURE(expect_renderer());
  if (IsSkipped()) return;
  EXPECT_NE(started["screen"].get<std::string>().find("line 300"), std::string::npos);
  EXPECT_EQ(started["stats"]["errors"], Json::array()) << started;
  // The screen shows the newest lines, and the page's size is the element's.
  expect_drawn("line 300");
  expect_drawn("line 299");
  const Json shown =
      page_->run("return { size: P.terminal.size, sent: P.terminal.sentSize ?? null };");
  EXPECT_NE(shown["size"], Json::parse(R"({"cols":80,"rows":24})")) << shown;
  EXPECT_EQ(shown["sent"], shown["size"]) << shown;
  save_screenshot(std::string("terminal-page-scripted-") + GetParam() + ".png");

  // The page acknowledges a batch at a time, after taking it in: fewer acks than frames, each
  // boundary once, the later boundary the further offset, the last on the last frame. A few acks
  // travel at once and the host runs calls as independent tasks, so they may arrive in another
  // order than sent (the session refuses an overtaken one; the later ack covers it): they are
  // compared in the order of their sequences.
  std::vector<Json> acks;
  for (const Json& c : session->taken())
    if (c["kind"] == "ack") acks.push_back(c);
  ASSERT_FALSE(acks.empty());
  EXPECT_LT(acks.size(), 300u);
  std::ranges::sort(acks, {}, [](const Json& a) { return a["sequence"].get<std::uint64_t>(); });
  for (std::size_t i = 1; i < acks.size(); ++i) {
    EXPECT_GT(acks[i]["sequence"], acks[i - 1]["sequence"]);
    EXPECT_GT(acks[i]["end_offset"], acks[i - 1]["end_offset"]);
  }
  EXPECT_EQ(acks.back()["sequence"], 300);
  EXPECT_EQ(acks.back()["end_offset"], session->bytes);
  EXPECT_EQ(started["stats"]["ackedBytes"], session->bytes);

  // Keys typed go out as writes, in order, with the bytes as typed.
  page_->run("document.querySelector('#terminal textarea').focus(); return true;");
  page_->type("ls -l\n");
  const auto typed = [&] {
    std::string bytes;
    for (const Json& c : session->taken())
      if (c["kind"] == "write")
        for (const auto& b : c["bytes"]) bytes.push_back(char(b.get<int>()));
    return bytes;
  };
  const std::string stopped = host_->wait([&] { return typed().size() >= 6; }, 20s);
  EXPECT_EQ(typed(), "ls -l\r") << stopped;
}

TEST_P(TerminalRenderer, AStartedTerminalEchoesTypedTextAndFollowsTheWindowSize) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(expect_renderer());
  if (IsSkipped()) return;

  // Keys pressed in the window reach the shell through the page; its echo comes back through
  // the output channel and the renderer.
  page_->run("document.querySelector('#terminal textarea').focus(); return true;");
  page_->type("echo hello-e2e\n");
  const std::string screen = wait_for_screen("\nhello-e2e");
  EXPECT_NE(screen.find("echo hello-e2e"), std::string::npos) << screen;

  // The display shows it too.
  expect_drawn("hello-e2e");

  // Every output frame was acknowledged once rendered.
  const Json flow = page_->run(
      "await until(() => P.terminal.stats.ackedBytes === P.terminal.stats.receivedBytes);"
      "return P.terminal.stats;");
  EXPECT_GT(flow["receivedBytes"].get<int>(), 0);
  EXPECT_EQ(flow["errors"], Json::array()) << flow;

  // A screenshot of the page with the terminal, kept as an artifact.
  save_screenshot(std::string("terminal-page-") + GetParam() + ".png");

  // The session's size is the page's; a smaller window gives a smaller terminal, and the
  // session follows.
  const std::string sizes =
      "const inspected = await P.terminal.inspect();\n"
      "return { page: P.terminal.size, session: { cols: inspected.snapshot.cols,"
      " rows: inspected.snapshot.rows } };";
  const Json before = page_->run(sizes);
  EXPECT_EQ(before["page"], before["session"]) << before;
  gtk_window_resize(page_->native_window(), 1024, 640);
  const Json after =
      page_->run("const was = " + before["page"].dump() +
                 ";\nawait until(() => P.terminal.size.rows < was.rows && P.terminal.sentSize &&"
                 " P.terminal.sentSize.rows === P.terminal.size.rows);\n" +
                 sizes);
  EXPECT_LT(after["page"]["rows"], before["page"]["rows"]) << after;
  EXPECT_LT(after["page"]["cols"], before["page"]["cols"]) << after;
  EXPECT_EQ(after["page"], after["session"]) << after;
  // The shell sees the new size too.
  page_->type("stty size\n");
  const std::string expected = std::to_string(after["page"]["rows"].get<int>()) + " " +
                               std::to_string(after["page"]["cols"].get<int>());
  EXPECT_NE(wait_for_screen("\n" + expected).find(expected), std::string::npos);
  gtk_window_resize(page_->native_window(), 1280, 800);

  // Closing ends the session: the host lists nothing for this workspace.
  const Json closed = page_->run("return await act('terminalClose', 'terminal-close');");
  ASSERT_EQ(closed["ok"], true) << closed;
  EXPECT_EQ(closed["value"]["diagnostics"]["state"], "closed") << closed;
  const Json host = page_->run("return await act('terminalHost', 'terminal-host');");
  ASSERT_EQ(host["ok"], true) << host;
  EXPECT_EQ(host["value"]["sessions"], Json::array()) << host;

  // The next terminal gets a newly registered session: a session id starts one terminal only.
  const std::string first = page_->run("return text('session-id');");
  const Json again = page_->run("return await act('terminalStart', 'terminal-start');");
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_NE(page_->run("return text('session-id');"), first);
  const Json listed = page_->run("return await act('terminalHost', 'terminal-host');");
  EXPECT_EQ(listed["value"]["sessions"].size(), 1u) << listed;
  page_->run("return await act('terminalClose', 'terminal-close');");
}

// A window raised over the whole screen just as the shell has written a large output, and taken
// away again: the covered terminal keeps taking the output in, and once shown again the display
// shows the last screen at once instead of scrolling through the output a second time.
TEST_P(TerminalRenderer, AWindowRaisedOverTheTerminalAndRemovedLeavesTheLastScreen) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(expect_renderer());
  if (IsSkipped()) return;
  const std::filesystem::path done =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")).parent_path() /
      (std::string("covered-") + GetParam());
  // Another program's window: a connection of its own to the display.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const int screen = DefaultScreen(other);
  const Window cover = XCreateSimpleWindow(other, RootWindow(other, screen), 0, 0,
                                           unsigned(DisplayWidth(other, screen)),
                                           unsigned(DisplayHeight(other, screen)), 0, 0,
                                           WhitePixel(other, screen));
  XMapRaised(other, cover);
  XSync(other, False);
  page_->run("await P.terminal.write(new TextEncoder().encode(" +
             Json("seq 1 200000; echo > '" + done.string() + "'\n").dump() + ")); return true;");
  const std::string stopped = host_->wait([&] { return std::filesystem::exists(done); }, 120s);
  ASSERT_TRUE(stopped.empty()) << "the shell never finished seq: " << stopped;

  const Json covered = page_->run(
      "const s = P.terminal.stats;\n"
      "const hidden = document.visibilityState;\n"
      "await until(() => P.screenText().includes('\\n200000\\n') &&"
      " s.renderedBytes === s.receivedBytes && s.ackedBytes === s.receivedBytes, 60000)"
      ".catch(() => {});\n"
      "const b = () => P.terminal.term.buffer.active;\n"
      // From now on, the last number each drawing of the screen shows.
      "const shown = window.__shown = [];\n"
      "window.__shownHook = P.terminal.term.onRender(() => { let last = 0;"
      " for (let r = 0; r < P.terminal.term.rows; r++) {"
      " const t = b().getLine(b().viewportY + r)?.translateToString(true) ?? '';"
      " if (/^\\d+$/.test(t)) last = Number(t); } shown.push(last); });\n"
      "const grid = (() => { " + kGridScript + " })();\n"
      "return { hidden, grid, taken: P.screenText().includes('\\n200000\\n'),"
      " parsed: s.renderedBytes === s.receivedBytes };",
      90s);
  EXPECT_EQ(covered["taken"], true) << "the covered terminal stopped taking in output";
  EXPECT_EQ(covered["parsed"], true) << covered;
  host_->pump(2s);
  // The window comes back on top, above any other window the shared display has meanwhile.
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(page_->native_window())));
  XDestroyWindow(other, cover);
  XCloseDisplay(other);

  // Every picture the terminal's cells show in the next five seconds: the last screen, and at
  // most the cover's leftovers and one picture in between before it. Looks taken while another
  // test's window lay over this one would show that window instead, and are left out.
  const Json& g = covered["grid"];
  const TerminalGrid grid{g["left"], g["top"], g["width"], g["height"], g["cols"], g["rows"]};
  std::set<std::size_t> pictures;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (nothing_over(page_->native_window())) {
      ScreenImage image(page_->native_window());
      ASSERT_TRUE(image.ok());
      if (nothing_over(page_->native_window()))
        pictures.insert(std::hash<std::string>{}(image.cells(grid)));
    }
    host_->pump(40ms);
  }
  const Json shown = page_->run("window.__shownHook.dispose(); return window.__shown;");
  ASSERT_TRUE(shown.is_array()) << shown;
  for (const Json& last : shown) {
    EXPECT_EQ(last, 200000) << "a drawing showed older output: " << shown;
  }
  EXPECT_LE(pictures.size(), 3u);
  expect_drawn("200000");
}

TEST_F(TerminalPage, ARecordingIsSearchedReplayedAndExported) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  if (IsSkipped()) return;
  page_->run("document.querySelector('#terminal textarea').focus(); return true;");

  // Recording needs the consent box ticked.
  const Json refused = page_->run("return await act('record_start', 'record-start');");
  if (refused["error"] == "Command terminal_capture is not available in this build.") {
    GTEST_SKIP() << "this build has no recording commands";
  }
  EXPECT_EQ(refused["error"], "Explicit recording consent is required.") << refused;
  const Json armed = page_->run(
      "document.getElementById('record-consent').checked = true;\n"
      "return await act('record_start', 'record-start');");
  ASSERT_EQ(armed["ok"], true) << armed;
  EXPECT_EQ(armed["value"]["recording"], "armed");
  const std::string paused_id = armed["value"]["recording_id"];

  // The first recording is paused and resumed on the way (its screen is saved at the pause,
  // and the screen after it holds only what was recorded since); the second, in another
  // terminal, runs straight through. Each ends with its screen saved.
  page_->type("echo quill-marker-one\n");
  wait_for_screen("\nquill-marker-one");
  const Json paused = page_->run("return await act('record_pause', 'record-pause');");
  EXPECT_EQ(paused["value"]["recording"], "paused") << paused;
  const Json resumed = page_->run("return await act('record_resume', 'record-resume');");
  EXPECT_EQ(resumed["value"]["recording"], "recording") << resumed;
  page_->type("echo quill-marker-two\n");
  wait_for_screen("\nquill-marker-two");
  const Json stopped = page_->run("return await act('record_stop', 'record-stop');");
  ASSERT_EQ(stopped["value"]["recording"], "stopped") << stopped;

  // A session records once; the second recording is made in a new terminal, whose session the
  // page registers by itself.
  const Json again = page_->run("return await act('record_start', 'record-start');");
  EXPECT_EQ(again["error"], "Recording is already active or unavailable.") << again;
  ASSERT_EQ(page_->run("return (await act('terminalClose', 'terminal-close')).ok;"), true);
  ASSERT_EQ(page_->run("return (await act('terminalStart', 'terminal-start')).ok;"), true);
  page_->run("document.querySelector('#terminal textarea').focus(); return true;");
  const Json second = page_->run("return await act('record_start', 'record-start');");
  ASSERT_EQ(second["ok"], true) << second;
  const std::string recording_id = second["value"]["recording_id"];
  page_->type("echo quill-marker-three\n");
  wait_for_screen("\nquill-marker-three");
  const Json done = page_->run("return await act('record_stop', 'record-stop');");
  ASSERT_EQ(done["value"]["recording"], "stopped") << done;
  EXPECT_EQ(page_->run("return text('record-state');"), "stopped");

  // The catalog lists both complete recordings, of both sessions; the page keeps the one it
  // started last.
  const Json list = page_->run("return await act('recordings', 'recordings-list');");
  ASSERT_EQ(list["ok"], true) << list;
  ASSERT_EQ(list["value"]["recordings"].size(), 2u) << list;
  for (const Json& r : list["value"]["recordings"]) {
    EXPECT_EQ(r["verification"], "complete") << r;
    EXPECT_TRUE(r["recording_id"] == paused_id || r["recording_id"] == recording_id) << r;
  }
  EXPECT_EQ(page_->run("return text('recording-id');"), recording_id);

  // Picking the first recording in the list: a word typed while it recorded is found there, a
  // word never typed is not, and its last screen, saved at Stop, holds only what followed the
  // pause.
  page_->run("document.querySelector('#recordings tr[data-id=\"" + paused_id +
             "\"] button.pick').click(); return true;");
  EXPECT_EQ(page_->run("return text('recording-id');"), paused_id);
  const Json found = page_->run(
      "field('search-query', 'quill-marker-two');\n"
      "return await act('search', 'search-run');");
  ASSERT_EQ(found["ok"], true) << found;
  EXPECT_GE(found["value"]["hits"].size(), 1u) << found;
  EXPECT_EQ(found["value"]["recording_id"], paused_id);
  const Json missing = page_->run(
      "field('search-query', 'never-typed-word');\n"
      "return await act('search', 'search-run');");
  EXPECT_EQ(missing["value"]["hits"], Json::array()) << missing;
  // The count as a sentence, the bytes searched with their unit.
  const std::string searched = page_->run("return text('search-result');");
  EXPECT_TRUE(searched.starts_with("0 matches in ")) << searched;
  EXPECT_TRUE(searched.ends_with(" bytes.") || searched.ends_with(" KiB).")) << searched;
  const Json after_pause = page_->run("return await act('snapshot', 'snapshot-replay');");
  ASSERT_EQ(after_pause["ok"], true) << after_pause;
  const std::string last_screen = after_pause["value"]["text"];
  EXPECT_NE(last_screen.find("quill-marker-two"), std::string::npos) << last_screen;
  EXPECT_EQ(last_screen.find("quill-marker-one"), std::string::npos) << last_screen;

  // The second recording's final snapshot replays the screen as it was when it stopped.
  page_->run("document.querySelector('#recordings tr[data-id=\"" + recording_id +
             "\"] button.pick').click(); return true;");
  const Json replay = page_->run("return await act('snapshot', 'snapshot-replay');");
  ASSERT_EQ(replay["ok"], true) << replay;
  EXPECT_NE(replay["value"]["text"].get<std::string>().find("quill-marker-three"),
            std::string::npos)
      << replay;
  EXPECT_NE(page_->run("return text('replay');").get<std::string>().find("quill-marker-three"),
            std::string::npos);

  // Storage reports both files.
  const Json storage = page_->run("return await act('storage', 'storage-read');");
  ASSERT_EQ(storage["ok"], true) << storage;
  EXPECT_EQ(storage["value"]["file_count"], 2) << storage;

  // Export: the save dialog's answer is a new file in the test's folder; the package written
  // there carries the export magic and the recording's own event frames.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("terminal-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto destination = dir / (recording_id + ".ocexp");
  std::filesystem::remove(destination);
  host_->dialogs().push_save(platform::DialogItem::local(destination));
  const Json exported = page_->run(
      "field('export-passphrase', 'correct horse battery staple');\n"
      "return await act('export', 'export');");
  ASSERT_EQ(exported["ok"], true) << exported;
  EXPECT_EQ(exported["value"]["status"], "saved") << exported;
  const auto package = read_bytes(destination);
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(exported["value"]["file_bytes"], package.size());
  EXPECT_EQ(std::string(package.begin(), package.begin() + 8), "OXEXP001");
  // After its own key frame the package holds the recording's event frames byte for byte, and
  // the passphrase appears nowhere in it.
  const auto recording = find_file(recording_id + ".orec");
  ASSERT_FALSE(recording.empty());
  const auto original = read_bytes(recording);
  EXPECT_EQ(std::string(original.begin(), original.begin() + 8), "OXREC001");
  EXPECT_FALSE(event_frames(original).empty());
  EXPECT_EQ(event_frames(package), event_frames(original));
  const std::string passphrase = "correct horse battery staple";
  EXPECT_EQ(std::search(package.begin(), package.end(), passphrase.begin(), passphrase.end()),
            package.end());
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(page_->run("return document.getElementById('export-passphrase').value;"), "");
  const auto requests = host_->dialogs().requests();
  ASSERT_FALSE(requests.empty());
  const auto* save = std::get_if<platform::SaveFileRequest>(&requests.back());
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->title, "Save encrypted Quillspan recording");
  EXPECT_EQ(save->default_name, recording_id + ".ocexp");

  std::filesystem::remove_all(dir);
  page_->run("return await act('terminalClose', 'terminal-close');");
}

}  // namespace
}  // namespace e2e
