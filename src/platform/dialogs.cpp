#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>

#include "platform/main_loop.h"
#include "platform/native_window.h"

namespace platform {
namespace {

GtkWindow* parent_of(const std::optional<CallingWindow>& parent) {
  if (!parent) return nullptr;
  std::shared_ptr<NativeWindow> native = parent->native().lock();
  return native ? native->window : nullptr;
}

// Runs `show` on the main thread and blocks until it reports its answer. `show` gets a
// callback to call exactly once with the answer.
template <class T>
T on_main_and_wait(std::function<void(std::function<void(T)>)> show) {
  if (on_main_thread()) {
    std::optional<T> answer;
    show([&answer](T value) { answer = std::move(value); });
    // The dialog reports through its response signal; spin the loop until it has.
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return std::move(*answer);
  }
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  post_to_main([show = std::move(show), promise] {
    show([promise](T value) { promise->set_value(std::move(value)); });
  });
  return future.get();
}

struct ResponseSlot {
  std::function<void(gint)> on_response;
};

void connect_response(GtkDialog* dialog, std::function<void(gint)> on_response) {
  auto* slot = new ResponseSlot{std::move(on_response)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* s = static_cast<ResponseSlot*>(data);
        if (!s->on_response) return;
        auto handler = std::move(s->on_response);
        s->on_response = nullptr;
        handler(response);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      slot, +[](gpointer data, GClosure*) { delete static_cast<ResponseSlot*>(data); },
      GConnectFlags(0));
}

std::optional<DialogItem> chosen_item(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return std::nullopt;
  DialogItem item;
  if (char* path = g_file_get_path(file)) {
    item = DialogItem::local(path);
    g_free(path);
  } else {
    char* uri = g_file_get_uri(file);
    item = DialogItem::remote(uri != nullptr ? uri : "");
    g_free(uri);
  }
  g_object_unref(file);
  return item;
}

// Where a file dialog opens: the user's folder of that kind (Documents for a save, Downloads for
// an open) when it exists, else the home folder; never the process's working folder, which
// GTK uses when told nothing.
std::string starting_folder(GUserDirectory kind) {
  for (const char* candidate : {g_get_user_special_dir(kind), g_get_home_dir()}) {
    if (candidate != nullptr && g_file_test(candidate, G_FILE_TEST_IS_DIR)) return candidate;
  }
  return {};
}

// Keeps a file dialog inside its parent window and the screen, with a margin all round: GTK's
// own default size for the file chooser is taller than an 800-pixel window and screen, which
// puts its buttons out of reach. The bound is a size hint, which GTK applies to every size it
// asks for, the dialog's remembered size included.
void fit_to_parent(GtkWindow* dialog, GtkWindow* parent) {
  constexpr int kMargin = 24;
  constexpr int kSmallest[2] = {480, 360};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkWindow* anchor = parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  GdkMonitor* monitor = anchor != nullptr ? gdk_display_get_monitor_at_window(display, anchor)
                                          : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = area.width;
  int height = area.height;
  if (parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(parent))) {
    int parent_width = 0;
    int parent_height = 0;
    gtk_window_get_size(parent, &parent_width, &parent_height);
    if (parent_width > 0) width = std::min(width, parent_width);
    if (parent_height > 0) height = std::min(height, parent_height);
  }
  // Never smaller than a usable chooser, never larger than the screen.
  GdkGeometry bound{};
  bound.max_width = std::min(area.width, std::max(width - 2 * kMargin, kSmallest[0]));
  bound.max_height = std::min(area.height, std::max(height - 2 * kMargin, kSmallest[1]));
  gtk_window_set_geometry_hints(dialog, nullptr, &bound, GDK_HINT_MAX_SIZE);
  if (parent != nullptr) gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
}

GtkWidget* file_chooser(const std::string& title, GtkWindow* parent, GtkFileChooserAction action,
                        const char* accept_label) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  accept_label, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  const std::string folder = starting_folder(action == GTK_FILE_CHOOSER_ACTION_SAVE
                                                 ? G_USER_DIRECTORY_DOCUMENTS
                                                 : G_USER_DIRECTORY_DOWNLOAD);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  fit_to_parent(GTK_WINDOW(dialog), parent);
  return dialog;
}

}  // namespace

bool GtkDialogs::message(const MessageDialogRequest& request) {
  return on_main_and_wait<bool>([&request](std::function<void(bool)> done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (request.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
    if (request.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(request.parent), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", request.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    connect_response(GTK_DIALOG(dialog), [done = std::move(done)](gint response) {
      done(response == GTK_RESPONSE_OK);
    });
    gtk_widget_show_all(dialog);
  });
}

std::optional<DialogItem> GtkDialogs::open_file(const OpenFileRequest& request) {
  using Answer = std::optional<DialogItem>;
  return on_main_and_wait<Answer>([&request](std::function<void(Answer)> done) {
    GtkWidget* dialog = file_chooser(request.title, parent_of(request.parent),
                                     GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    connect_response(GTK_DIALOG(dialog), [chooser, done = std::move(done)](gint response) {
      done(response == GTK_RESPONSE_ACCEPT ? chosen_item(chooser) : std::nullopt);
    });
    gtk_widget_show_all(dialog);
  });
}

std::optional<DialogItem> GtkDialogs::save_file(const SaveFileRequest& request) {
  using Answer = std::optional<DialogItem>;
  return on_main_and_wait<Answer>([&request](std::function<void(Answer)> done) {
    GtkWidget* dialog = file_chooser(request.title, parent_of(request.parent),
                                     GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    }
    for (const FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    connect_response(GTK_DIALOG(dialog), [chooser, done = std::move(done)](gint response) {
      done(response == GTK_RESPONSE_ACCEPT ? chosen_item(chooser) : std::nullopt);
    });
    gtk_widget_show_all(dialog);
  });
}

std::optional<core::SecretString> GtkDialogs::hidden_text(const HiddenTextRequest& request) {
  using Answer = std::optional<core::SecretString>;
  return on_main_and_wait<Answer>([&request](std::function<void(Answer)> done) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (GtkWindow* parent = parent_of(request.parent))
      gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    // gtk_label_new takes plain text: an endpoint in the prompt is never read as markup.
    GtkWidget* label = gtk_label_new(request.prompt.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_name(entry, "hidden-text");
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    connect_response(GTK_DIALOG(dialog), [entry, done = std::move(done)](gint response) {
      Answer answer;
      if (response == GTK_RESPONSE_OK)
        answer = core::SecretString(gtk_entry_get_text(GTK_ENTRY(entry)));
      // Overwrite the entry's own copy before the widget goes.
      const guint16 length = gtk_entry_get_text_length(GTK_ENTRY(entry));
      gtk_entry_set_text(GTK_ENTRY(entry), std::string(length, ' ').c_str());
      gtk_entry_set_text(GTK_ENTRY(entry), "");
      done(std::move(answer));
    });
    gtk_widget_show_all(dialog);
  });
}

void ScriptedDialogs::push_message(bool confirmed) {
  std::lock_guard lock(mutex_);
  messages_.push_back(confirmed);
}

void ScriptedDialogs::push_open(std::optional<DialogItem> item) {
  std::lock_guard lock(mutex_);
  opens_.push_back(std::move(item));
}

void ScriptedDialogs::push_save(std::optional<DialogItem> item) {
  std::lock_guard lock(mutex_);
  saves_.push_back(std::move(item));
}

void ScriptedDialogs::push_hidden(std::optional<core::SecretString> text) {
  std::lock_guard lock(mutex_);
  hiddens_.push_back(std::move(text));
}

void ScriptedDialogs::set_responder(std::function<Answer(const Request&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<ScriptedDialogs::Answer> ScriptedDialogs::next(const Request& request,
                                                             std::size_t kind) {
  std::function<Answer(const Request&)> responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    responder = responder_;
    if (!responder) {
      if (kind == 0 && !messages_.empty()) {
        Answer a = messages_.front();
        messages_.pop_front();
        return a;
      }
      if (kind == 3 && !hiddens_.empty()) {
        Answer a = std::move(hiddens_.front());
        hiddens_.pop_front();
        return a;
      }
      auto& queue = kind == 1 ? opens_ : saves_;
      if ((kind == 1 || kind == 2) && !queue.empty()) {
        Answer a = std::move(queue.front());
        queue.pop_front();
        return a;
      }
      return std::nullopt;
    }
  }
  // Outside the lock: a responder may block while the test acts.
  return responder(request);
}

bool ScriptedDialogs::message(const MessageDialogRequest& request) {
  auto answer = next(request, 0);
  const bool* confirmed = answer ? std::get_if<bool>(&*answer) : nullptr;
  return confirmed != nullptr && *confirmed;
}

std::optional<DialogItem> ScriptedDialogs::open_file(const OpenFileRequest& request) {
  auto answer = next(request, 1);
  auto* item = answer ? std::get_if<std::optional<DialogItem>>(&*answer) : nullptr;
  return item != nullptr ? *item : std::nullopt;
}

std::optional<DialogItem> ScriptedDialogs::save_file(const SaveFileRequest& request) {
  auto answer = next(request, 2);
  auto* item = answer ? std::get_if<std::optional<DialogItem>>(&*answer) : nullptr;
  return item != nullptr ? *item : std::nullopt;
}

std::optional<core::SecretString> ScriptedDialogs::hidden_text(const HiddenTextRequest& request) {
  auto answer = next(request, 3);
  auto* text = answer ? std::get_if<std::optional<core::SecretString>>(&*answer) : nullptr;
  return text != nullptr ? *text : std::nullopt;
}

}  // namespace platform
