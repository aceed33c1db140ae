// The AI area, by the pointer and the keyboard. An AI context question: a real shell prints a
// failing command and a password while it is recorded; the AI context takes this terminal's
// own output, shows it redacted, binds it to the workspace's provider and reviews the question
// into the exact text that would be sent; the request is acknowledged in the real native dialog
// (clicked like any window) and the workspace policy allows it. This build sends no such
// request itself (only a build with local AI validation does, from Local AI), and the page says
// so: the same question goes on to Personal AI, whose exact prompt is previewed and sent to the
// stand-in provider, and the answer is shown. Personal AI on its own, after a batch ran on
// sessions of its own: the connection to the stand-in, a model listed and chosen, a question
// about the terminal on screen and its answer, with the status line beside the control last
// used.
#include <gtk/gtk.h>

#include <ctime>
#include <optional>

#include "commands/terminal_command_broker.h"
#include "core/wall_clock_hold.h"
#include "flow_test.h"
#include "platform/dialogs.h"
#include "support/x_input.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class AiFlow : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    publish_local_providers();
  }

  // The native dialogs are GTK's own, shown over the window and answered by the pointer.
  void use_native_dialogs() {
    host().dialogs().set_responder(
        [](const platform::ScriptedDialogs::Request& request) -> platform::ScriptedDialogs::Answer {
          if (const auto* message = std::get_if<platform::MessageDialogRequest>(&request))
            return platform::GtkDialogs().message(*message);
          return std::optional<platform::DialogItem>{};
        });
  }

  // The shown message dialog titled `title`, once it is there.
  GtkWidget* wait_for_dialog(std::string_view title) {
    const auto deadline = std::chrono::steady_clock::now() + 30s * kSlower;
    while (std::chrono::steady_clock::now() < deadline) {
      GList* all = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* w = all; w != nullptr; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        const char* t = gtk_window_get_title(GTK_WINDOW(widget));
        if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget) && t != nullptr &&
            title == t)
          found = widget;
      }
      g_list_free(all);
      if (found != nullptr) {
        host().pump(300ms);  // drawn and taking input
        return found;
      }
      host().pump(50ms);
    }
    ADD_FAILURE() << "no dialog \"" << title << "\" was shown";
    return nullptr;
  }

  // Holds the time at this second for the application (its wall clock), the page (the clock
  // its lines that hold until a time are judged by) and the local service, whose policy clock
  // stands `behind` seconds before it: an answer the service signs then holds for 60 - `behind`
  // seconds of held time, however long the steps in between take on a slow machine.
  // `let_time_go_on` lets all three go on from the real time.
  void hold_time(int behind) {
    const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto seconds = at.time_since_epoch().count();
    service_.call("POST", "/__control/policy", Json{{"now", seconds - behind}});
    held_time_.emplace(at);
    const std::string held_ms = std::to_string(seconds * 1000);
    d().eval("window.__realNow = window.__realNow || Date.now;\nDate.now = () => " + held_ms +
             ";\nreturn true;");
  }
  void let_time_go_on() {
    d().eval("if (window.__realNow) Date.now = window.__realNow;\nreturn true;");
    held_time_.reset();
    service_.call("POST", "/__control/policy", Json{{"now", nullptr}});
  }

  static std::string dialog_text(GtkWidget* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  }

  // Clicks the dialog's button of `response` with the pointer.
  void click_dialog_button(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    ASSERT_NE(button, nullptr);
    GtkAllocation box;
    gtk_widget_get_allocation(button, &box);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(button, dialog, box.width / 2, box.height / 2, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(dialog), &ox, &oy);
    const int scale = gtk_widget_get_scale_factor(dialog);
    x_input::move((ox + x) * scale, (oy + y) * scale);
    host().pump(50ms);
    x_input::click(1);
    host().pump(100ms);
  }

  // Whether a person sees what a status line says: the line is in the visible part of its
  // panel, under the panel's heading, or (scrolled away under the heading) the heading shows it.
  bool in_view(std::string_view selector) {
    return d().eval(
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
               "const e = D.find(" +
               Json(selector).dump() +
               ");\n"
               "const p = document.getElementById('area-panel').getBoundingClientRect();\n"
               "const head = document.querySelector('.area-head').getBoundingClientRect();\n"
               "const r = e.getBoundingClientRect();\n"
               "if (D.shown(e) && r.top >= head.bottom && r.bottom <= p.bottom) return true;\n"
               "const echo = document.getElementById('area-echo');\n"
               "return D.shown(echo) && echo.textContent === e.textContent.trim();") == true;
  }

  // Gives this terminal Personal AI, lists the models of the Ollama stand-in and saves the
  // connection with the first: one Save, as a person chooses a model. The steps say where the
  // flow stands after each.
  void connect_personal_ai() {
    d().act("#personal-select");
    EXPECT_EQ(d().text("#personal-status"), "This terminal has the assistant.");
    EXPECT_TRUE(in_view("#personal-status"));
    EXPECT_EQ(d().text("#personal-flow-next"),
              "Next: choose your provider and press Test and list models.");
    d().fill("#personal-endpoint", endpoint_);
    d().act("#personal-discover");
    const std::string listed = d().text("#personal-status");
    EXPECT_TRUE(listed.starts_with("Connection saved; it answers: ")) << listed;
    EXPECT_NE(listed.find("Choose one and press Save."), std::string::npos) << listed;
    EXPECT_TRUE(in_view("#personal-status"));
    EXPECT_NE(d().text("#personal-connection").find("Saved without a model"), std::string::npos)
        << d().text("#personal-connection");
    EXPECT_EQ(d().text("#personal-flow-next"), "Next: choose the model and press Save.");
    model_ = d().eval("return document.getElementById('personal-model').value;").get<std::string>();
    ASSERT_FALSE(model_.empty());
    d().act("#personal-save");
    EXPECT_EQ(d().text("#personal-status"), "Connection saved.");
    EXPECT_NE(d().text("#personal-connection").find("ollama · " + model_), std::string::npos)
        << d().text("#personal-connection");
    EXPECT_NE(d().text("#personal-connection").find("Saved and ready."), std::string::npos);
    EXPECT_EQ(d().text("#personal-flow-next"),
              "Next: write your question and press Preview to read the exact prompt.");
    EXPECT_EQ(d().eval("return window.quillspanPage.outcomes.personalSave.count;"), 1)
        << "choosing the model took more than one Save";
  }

  // The terminal's output recorded, then built into a context for the workspace's provider and
  // reviewed with `question`; the request acknowledged in the native dialog.
  void review_and_acknowledge(std::string_view question) {
    d().go("recordings");
    d().click("#record-consent");
    d().act("#record-start");
    ASSERT_NO_FATAL_FAILURE(type_in_terminal("ls /no-such-folder-flow; echo ai-done\n"));
    d().wait_screen("\nai-done");
    d().act("#record-stop");
    ASSERT_EQ(d().text("#recording-status"), "Recording stopped and saved.");
    d().go("ai");
    for (const char* button : {"#context-recent", "#context-build", "#context-prepare"}) {
      d().act(button);
      ASSERT_EQ(d().eval("return document.getElementById('context-status').dataset.state;"), "ok")
          << button << ": " << d().text("#context-status");
    }
    d().fill("#context-question", question);
    d().act("#context-review");
    ASSERT_TRUE(d().text("#context-status").starts_with("Request reviewed."))
        << d().text("#context-status");
    d().click("#context-acknowledge");
    GtkWidget* dialog = wait_for_dialog("Acknowledge AI request");
    ASSERT_NE(dialog, nullptr);
    ASSERT_NO_FATAL_FAILURE(click_dialog_button(dialog, GTK_RESPONSE_OK));
    d().wait_text("#context-status", "Consent recorded");
  }

  // Previews the question in the Personal AI field and sends it; returns the answer shown.
  std::string preview_and_send(std::string_view question, std::string_view evidence) {
    d().act("#personal-preview");
    EXPECT_EQ(d().text("#personal-status"), "Read the exact prompt below, then press Send.");
    const std::string prompt = d().text("#personal-prompt");
    EXPECT_NE(prompt.find("User question: " + std::string(question)), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(evidence), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("hunter2"), std::string::npos) << "the password reached the prompt";
    EXPECT_NE(prompt.find("ollama · " + model_), std::string::npos) << prompt;
    d().act("#personal-send");
    EXPECT_EQ(d().text("#personal-status"), "Answer received from ollama · " + model_ + ".");
    EXPECT_TRUE(in_view("#personal-status"));
    EXPECT_EQ(d().text("#personal-flow-next"),
              "Read the answer below; preview again for another question.");
    return d().text("#personal-answer-text");
  }

  test_support::LocalService personal_provider_{"personal_provider.js"};
  const std::string endpoint_ =
      "http://127.0.0.1:" + std::to_string(personal_provider_.port()) + "/v1";
  std::string model_;
  std::optional<core::WallClockHold> held_time_;
  // The grant root a development build trusts, for the batch run.
  terminal_command_broker::ScopedCommandRoots command_roots_{
      R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}"};
};

TEST_F(AiFlow, AContextQuestionAboutTheTerminalToItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  permit_provider_requests();
  use_native_dialogs();
  ASSERT_NO_FATAL_FAILURE(start_terminal());

  // Without a recording of this terminal there is nothing to read yet, and the page says why.
  d().go("ai");
  EXPECT_EQ(d().text("#context-flow-next"),
            "Next: press Use this terminal's output (or add command ranges or documents).");
  d().act("#context-recent");
  EXPECT_EQ(d().text("#context-status"),
            "This terminal has no recording yet. The AI context reads a terminal's output from its "
            "recording: record it (Recordings), run the command again, then come back.");
  d().expect_no_horizontal_overflow("in the AI area");

  d().go("recordings");
  d().click("#record-consent");
  d().act("#record-start");
  ASSERT_NO_FATAL_FAILURE(
      type_in_terminal("ls /no-such-folder-flow; echo password=hunter2; echo ai-done\n"));
  d().wait_screen("\nai-done");
  d().act("#record-stop");
  ASSERT_EQ(d().text("#recording-status"), "Recording stopped and saved.");

  // The shell here prints no command marks, so there are no command ranges; the page says
  // what would make them and what to use meanwhile.
  d().go("ai");
  d().act("#context-command-ranges");
  EXPECT_EQ(d().text("#context-status"), "0 command ranges in this terminal's recording.");
  EXPECT_EQ(d().text("#context-commands"),
            "No command ranges in this terminal's recording: its shell printed no command marks. "
            "A shell prints them (OSC 133) only with shell integration turned on; turn it on (for "
            "bash, see \"Command ranges\" in the README), start a new terminal, record it and run "
            "the commands again. Until then, use this terminal's output.");

  // This terminal's output, redacted before anything leaves.
  d().act("#context-recent");
  EXPECT_TRUE(d().text("#context-status").starts_with("This terminal's output added: events 1–"))
      << d().text("#context-status");
  EXPECT_TRUE(in_view("#context-status"));
  EXPECT_EQ(d().text("#context-flow-next"),
            "Next: press Build context and read what would leave this computer.");
  d().act("#context-build");
  EXPECT_TRUE(d().text("#context-status").starts_with("Context built and redacted: 1 item."))
      << d().text("#context-status");
  const std::string preview = d().text("#context-preview");
  EXPECT_NE(preview.find("no-such-folder-flow"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("hunter2"), std::string::npos) << "the password reached the context";
  EXPECT_NE(d().text("#context-id").find(" masked · context"), std::string::npos)
      << d().text("#context-id");

  // The workspace's provider, chosen from its registry; then the question.
  EXPECT_EQ(d().eval("return document.getElementById('context-provider').selectedOptions[0].text;"),
            "VibeProxy · gpt-5 (vibeproxy)");
  d().act("#context-prepare");
  EXPECT_EQ(d().text("#context-status"), "Prepared for VibeProxy · gpt-5. Next, your question.");
  d().fill("#context-question", "Why did ls fail?");
  d().act("#context-review");
  EXPECT_EQ(
      d().text("#context-status"),
      "Request reviewed. Nothing has been sent; read the exact text below, then acknowledge it.");
  EXPECT_NE(d().text("#context-request").find(" for vibeproxy · gpt-5, "), std::string::npos)
      << d().text("#context-request");
  const std::string exact = d().text("#context-payload");
  EXPECT_NE(exact.find("Why did ls fail?"), std::string::npos) << exact;
  EXPECT_NE(exact.find("no-such-folder-flow"), std::string::npos) << exact;
  EXPECT_EQ(exact.find("hunter2"), std::string::npos);
  const Json sources = d().rows("#context-request");
  ASSERT_EQ(sources.size(), 1u) << sources;
  EXPECT_EQ(sources[0][0], "source:1");
  EXPECT_TRUE(d().text("#context-lifetime").starts_with("The request is kept for "))
      << d().text("#context-lifetime");
  d().expect_no_horizontal_overflow("with the reviewed request shown");
  d().screenshot("flow-ai-review.png");

  // Acknowledged in the native dialog, which names the exact request.
  d().click("#context-acknowledge");
  GtkWidget* dialog = wait_for_dialog("Acknowledge AI request");
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog_text(dialog).find("Why did ls fail?"), std::string::npos) << dialog_text(dialog);
  ASSERT_NO_FATAL_FAILURE(click_dialog_button(dialog, GTK_RESPONSE_OK));
  const std::string consent = d().wait_text("#context-status", "Consent recorded");
  EXPECT_TRUE(consent.starts_with("Consent recorded with the service; it holds until ")) << consent;
  EXPECT_EQ(d().text("#context-flow-next"), "Next: press Check policy.");

  d().act("#context-policy");
  EXPECT_TRUE(
      d().text("#context-status").starts_with("The workspace policy allows this request until "))
      << d().text("#context-status");
  EXPECT_NE(d().text("#context-outcome").find("allows it until"), std::string::npos)
      << d().text("#context-outcome");

  // This build sends no such request: the page says so and where the answer comes from.
  EXPECT_EQ(d().text("#context-flow-next"),
            "Next: ask the same question with Personal AI (Ask with Personal AI, below).");
  EXPECT_TRUE(
      d().text("#context-answer-way").starts_with("This build sends no AI context request itself"))
      << d().text("#context-answer-way");
  d().act("#context-result");
  EXPECT_EQ(d().text("#context-status"), "No completed diagnosis is retained.");
  d().expect_no_horizontal_overflow("after the policy check");
  d().screenshot("flow-ai-policy.png");

  // The same question about the same terminal, through Personal AI, to its answer.
  d().click("#context-ask-personal");
  EXPECT_EQ(d().eval("return document.getElementById('personal-question').value;"),
            "Why did ls fail?");
  EXPECT_TRUE(in_view("#personal-status"));
  ASSERT_NO_FATAL_FAILURE(connect_personal_ai());
  const std::string answer = preview_and_send("Why did ls fail?", "no-such-folder-flow");
  EXPECT_FALSE(answer.empty());
  // The AI context's flow counts the question answered.
  EXPECT_EQ(d().text("#context-flow-next"), "Read the answer below.");
  d().expect_no_horizontal_overflow("with the answer shown");
  d().screenshot("flow-ai-answer.png");
}

// What holds until a time is told in the past once that time has passed. The service's policy
// clock runs behind, so its answers hold for seconds: the account's policy line runs out; the
// AI context's policy check synchronises the policy itself, after which the account's line is
// in force again; then the check's allowance runs out, with nothing clicked, and the status line
// and the facts say the policy allowed the request until then, and the flow wants it checked
// again. Last the consent runs out with the reviewed request it acknowledged (two minutes after
// the review), and the consent id beside its time stays put.
TEST_F(AiFlow, WhatHoldsUntilATimeIsToldInThePastOnceItHasPassed) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  policy_clock_behind(57);
  permit_provider_requests();  // the policy published while the clock is behind
  d().act("#policy-sync");
  policy_clock_behind(0);
  ASSERT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  use_native_dialogs();
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  ASSERT_NO_FATAL_FAILURE(review_and_acknowledge("Why did ls fail?"));
  d().go("account");
  d().wait_text("#policy-status", "it is not in force now", 20s);

  // The check's own synchronisations get answers that hold for 20 seconds from the held time,
  // so the check and the lines read after it never race them.
  hold_time(40);
  d().go("ai");
  d().act("#context-policy");
  const std::string allows = d().text("#context-status");
  const std::string lead = "The workspace policy allows this request until ";
  ASSERT_TRUE(allows.starts_with(lead) && allows.ends_with(".")) << allows;
  const std::string until = allows.substr(lead.size(), allows.size() - lead.size() - 1);
  EXPECT_NE(d().text("#context-outcome").find("allows it until " + until), std::string::npos)
      << d().text("#context-outcome");
  // Where the controls under the status line and the facts stand in the panel's content.
  const auto controls = [&] {
    return d().eval(
        "const p = document.getElementById('area-panel').getBoundingClientRect().top -\n"
        "  document.getElementById('area-panel').scrollTop;\n"
        "return ['context-recent', 'context-policy', 'context-ask-personal'].map((id) =>\n"
        "  document.getElementById(id).getBoundingClientRect().top - p);");
  };
  const Json before = controls();
  d().go("account");
  const std::string policy = d().text("#policy-status");
  EXPECT_TRUE(policy.starts_with("Revision 2 (trust version 1) is current and in force")) << policy;
  EXPECT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  // The page's timer for the allowance's end, set in held time, runs out in real time.
  let_time_go_on();

  // Told in the past with the time of day it ended (a part of the date and time it named).
  d().go("ai");
  const std::string allowed = d().wait_text("#context-status", "allowed this request", 40s);
  const std::string past = "The workspace policy allowed this request until ";
  const std::string again = "; check the policy again.";
  ASSERT_TRUE(allowed.starts_with(past) && allowed.ends_with(again)) << allowed;
  const std::string at = allowed.substr(past.size(), allowed.size() - past.size() - again.size());
  EXPECT_TRUE(!at.empty() && until.find(at) != std::string::npos) << at << " of " << until;
  const std::string outcome = d().text("#context-outcome");
  EXPECT_NE(outcome.find("allowed it until " + at + " (passed)"), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("allows it"), std::string::npos) << outcome;
  EXPECT_EQ(controls(), before) << "the lines told in the past moved the controls under them";
  EXPECT_EQ(d().text("#context-flow-next"), "Next: press Check policy.");
  d().expect_no_horizontal_overflow("with the allowance run out");
  d().screenshot("flow-ai-allowance-ended.png");

  const auto consent_id = [&] {
    return d().eval(
        "const r = document.querySelector('#context-outcome dd .copy').getBoundingClientRect();\n"
        "return [r.left, r.top];");
  };
  const Json id_at = consent_id();
  const std::string held = d().wait_text("#context-outcome", "Held until", 180s);
  EXPECT_EQ(held.find("Holds until"), std::string::npos) << held;
  EXPECT_EQ(consent_id(), id_at) << "the consent's time told in the past moved its id";
}

TEST_F(AiFlow, PersonalAiAnswersAboutTheTerminalAfterABatchRan) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("cat /no-such-file-personal; echo pai-done\n"));
  d().wait_screen("\npai-done");

  // A batch of three runs on sessions of its own: the terminal on screen keeps its session, so
  // Personal AI still serves it afterwards.
  const Json terminal_session = d().eval("return window.quillspanPage.state.session.session_id;");
  d().go("batches");
  for (const auto& [button, action] : {std::pair{"#batch-add", "batchAdd"},
                                       {"#batch-add", "batchAdd"},
                                       {"#batch-add", "batchAdd"},
                                       {"#batch-prepare", "batchPrepare"},
                                       {"#batch-submit", "batchSubmit"},
                                       {"#batch-execute", "batchExecute"}}) {
    d().act(button, 120s);
    ASSERT_EQ(d().eval(std::string("return window.quillspanPage.outcomes.") + action + ".ok;"),
              true)
        << button << ": " << d().text("#batch-status");
  }
  EXPECT_EQ(d().eval("return window.quillspanPage.state.session.session_id;"), terminal_session);

  d().go("ai");
  // An Ollama server on this computer takes a key only if it wants one; the option to forget a
  // saved key sits on the key field's line, its box level with its words.
  EXPECT_TRUE(d().shown("#personal-secret"));
  const Json forget = d().eval(
      "const box = document.getElementById('personal-forget').getBoundingClientRect();\n"
      "const label = "
      "document.getElementById('personal-forget').parentElement.getBoundingClientRect();\n"
      "const key = document.getElementById('personal-secret').getBoundingClientRect();\n"
      "return { level: Math.abs((box.top + box.bottom) / 2 - (label.top + label.bottom) / 2),\n"
      "  line: Math.abs(label.bottom - key.bottom) };");
  EXPECT_LT(forget["level"].get<double>(), 3) << forget;
  EXPECT_LT(forget["line"].get<double>(), 12) << forget;
  ASSERT_NO_FATAL_FAILURE(connect_personal_ai());
  d().fill("#personal-question", "Why is the file missing?");
  const std::string answer = preview_and_send("Why is the file missing?", "no-such-file-personal");
  EXPECT_FALSE(answer.empty());
  d().expect_no_horizontal_overflow("with the personal answer shown");
  d().screenshot("flow-personal-ai.png");
}

}  // namespace
}  // namespace e2e
