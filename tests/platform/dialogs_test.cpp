#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/main_loop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ScriptedDialogs, AnswersInOrderAndRecordsEveryRequest) {
  ScriptedDialogs dialogs;
  dialogs.push_message(true);
  dialogs.push_message(false);
  dialogs.push_open(DialogItem::local("/tmp/client.json"));
  dialogs.push_open(DialogItem::remote("sftp://host/file"));
  dialogs.push_save(std::nullopt);

  EXPECT_TRUE(dialogs.message({.title = "T", .text = "Send?", .kind = MessageKind::warning}));
  EXPECT_FALSE(dialogs.message({.title = "T", .text = "Again?"}));
  EXPECT_FALSE(dialogs.message({.title = "T", .text = "Unscripted"}));  // nothing left: cancel
  auto local = dialogs.open_file({.title = "Pick"});
  ASSERT_TRUE(local && local->is_local());
  EXPECT_EQ(*local->path, "/tmp/client.json");
  auto remote = dialogs.open_file({.title = "Pick"});
  ASSERT_TRUE(remote.has_value());
  EXPECT_FALSE(remote->is_local());
  EXPECT_EQ(remote->uri, "sftp://host/file");
  EXPECT_FALSE(dialogs.save_file({.title = "Save", .default_name = "plan.csv"}).has_value());
  EXPECT_FALSE(dialogs.open_file({.title = "Pick"}).has_value());

  const auto requests = dialogs.requests();
  ASSERT_EQ(requests.size(), 7u);
  const auto& first = std::get<MessageDialogRequest>(requests[0]);
  EXPECT_EQ(first.text, "Send?");
  EXPECT_EQ(first.kind, MessageKind::warning);
  EXPECT_EQ(first.ok_label, "OK");
  EXPECT_EQ(first.cancel_label, "Cancel");
  EXPECT_EQ(std::get<SaveFileRequest>(requests[5]).default_name, "plan.csv");
}

TEST(ScriptedDialogs, ARespondThatBlocksHoldsTheCallingWorker) {
  ScriptedDialogs dialogs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  dialogs.set_responder([released](const ScriptedDialogs::Request&) -> ScriptedDialogs::Answer {
    released.wait();
    return true;
  });
  auto answer = std::async(std::launch::async, [&] { return dialogs.message({.text = "x"}); });
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(answer.get());
}

// The GTK dialogs, driven the way a user would: a worker asks, the main loop shows the dialog,
// the test answers it.
class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
      GTEST_SKIP() << "no display";
    }
    mark_main_thread();
  }

  // Waits on the main loop for a toplevel dialog of the given type, then answers it.
  template <class Ask>
  auto ask_and_answer(Ask ask, GType type, std::function<void(GtkDialog*)> answer) {
    auto result = std::async(std::launch::async, ask);
    GtkDialog* dialog = nullptr;
    run_main_loop_until(
        [&] {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* l = toplevels; l != nullptr; l = l->next) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) &&
                gtk_widget_get_visible(GTK_WIDGET(l->data))) {
              dialog = GTK_DIALOG(l->data);
            }
          }
          g_list_free(toplevels);
          return dialog != nullptr;
        },
        10s);
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr) answer(dialog);
    const bool answered =
        run_main_loop_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s);
    EXPECT_TRUE(answered);
    if (!answered && dialog != nullptr) {
      // Never leave the worker blocked: close the dialog.
      gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
      run_main_loop_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s);
    }
    return result.get();
  }

  static std::filesystem::path selected(GtkFileChooser* chooser) {
    char* name = gtk_file_chooser_get_filename(chooser);
    std::filesystem::path p = name != nullptr ? name : "";
    g_free(name);
    return p;
  }
  static std::filesystem::path folder(GtkFileChooser* chooser) {
    char* name = gtk_file_chooser_get_current_folder(chooser);
    std::filesystem::path p = name != nullptr ? name : "";
    g_free(name);
    return p;
  }

  GtkDialogs dialogs_;
};

TEST_F(GtkDialogsTest, MessageIsTrueOnlyForTheConfirmingButton) {
  struct Case {
    gint response;
    bool confirmed;
  };
  for (const Case c : {Case{GTK_RESPONSE_OK, true}, Case{GTK_RESPONSE_CANCEL, false},
                       Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    std::string title;
    const bool confirmed = ask_and_answer(
        [this] {
          return dialogs_.message({.title = "Quillspan",
                                   .text = "Send the request?",
                                   .kind = MessageKind::warning,
                                   .ok_label = "Send"});
        },
        GTK_TYPE_MESSAGE_DIALOG,
        [&](GtkDialog* d) {
          title = gtk_window_get_title(GTK_WINDOW(d));
          gtk_dialog_response(d, c.response);
        });
    EXPECT_EQ(confirmed, c.confirmed) << c.response;
    EXPECT_EQ(title, "Quillspan");
  }
}

TEST_F(GtkDialogsTest, FileDialogsReturnTheChosenLocalPathOrNothing) {
  char pattern[] = "/tmp/quillspan-dialog-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto picked_file = dir / "client.json";
  std::ofstream(picked_file) << "{}";

  auto picked = ask_and_answer(
      [this] { return dialogs_.open_file({.title = "Choose"}); }, GTK_TYPE_FILE_CHOOSER_DIALOG,
      [&](GtkDialog* d) {
        auto* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_filename(chooser, picked_file.c_str());
        // The chooser selects the file once it has read the folder.
        run_main_loop_until([&] { return selected(chooser) == picked_file; }, 10s);
        gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
      });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->path, picked_file);

  std::string proposed;
  auto saved = ask_and_answer(
      [this] {
        return dialogs_.save_file({.title = "Save Quillspan plan export",
                                   .default_name = "plan.csv",
                                   .filters = {{"Plan export", {"csv"}}}});
      },
      GTK_TYPE_FILE_CHOOSER_DIALOG,
      [&](GtkDialog* d) {
        auto* chooser = GTK_FILE_CHOOSER(d);
        char* name = gtk_file_chooser_get_current_name(chooser);
        proposed = name != nullptr ? name : "";
        g_free(name);
        gtk_file_chooser_set_current_folder(chooser, dir.c_str());
        run_main_loop_until([&] { return folder(chooser) == dir; }, 10s);
        gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
      });
  EXPECT_EQ(proposed, "plan.csv");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->path, dir / "plan.csv");

  auto cancelled = ask_and_answer(
      [this] { return dialogs_.open_file({.title = "Choose"}); }, GTK_TYPE_FILE_CHOOSER_DIALOG,
      [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); });
  EXPECT_FALSE(cancelled.has_value());
  std::filesystem::remove_all(dir);
}

TEST_F(GtkDialogsTest, HiddenTextKeepsItsTextOutOfSightAndItsPromptPlain) {
  struct Case {
    gint response;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{GTK_RESPONSE_OK, "tok-123=="}, Case{GTK_RESPONSE_CANCEL, std::nullopt},
                       Case{GTK_RESPONSE_DELETE_EVENT, std::nullopt}}) {
    std::string title, prompt;
    bool visible = true;
    const auto typed = ask_and_answer(
        [this] {
          return dialogs_.hidden_text({.title = "Quillspan \u2014 service authentication",
                                       .prompt = "Paste the token for <b>https://x.example</b>.",
                                       .ok_label = "Connect"});
        },
        GTK_TYPE_DIALOG,
        [&](GtkDialog* d) {
          title = gtk_window_get_title(GTK_WINDOW(d));
          GtkWidget* area = gtk_dialog_get_content_area(d);
          GList* children = gtk_container_get_children(GTK_CONTAINER(area));
          for (GList* l = children; l != nullptr; l = l->next) {
            if (GTK_IS_LABEL(l->data)) prompt = gtk_label_get_text(GTK_LABEL(l->data));
            if (GTK_IS_ENTRY(l->data)) {
              visible = gtk_entry_get_visibility(GTK_ENTRY(l->data));
              gtk_entry_set_text(GTK_ENTRY(l->data), "tok-123==");
            }
          }
          g_list_free(children);
          gtk_dialog_response(d, c.response);
        });
    EXPECT_EQ(typed ? std::optional<std::string>(std::string(*typed)) : std::nullopt, c.text);
    EXPECT_EQ(title, "Quillspan \u2014 service authentication");
    EXPECT_EQ(prompt, "Paste the token for <b>https://x.example</b>.");  // not read as markup
    EXPECT_FALSE(visible);
  }
}

}  // namespace
}  // namespace platform
