// Native message, open and save dialogs for command bodies. Every call blocks the calling
// blocking-pool worker until the user answers; the GTK dialogs themselves run on the main
// thread. Tests use ScriptedDialogs, which answers from a script and records each request.
//
//   platform::MessageDialogRequest ask{.title = "Quillspan", .text = "Send this request?",
//                                      .kind = platform::MessageKind::warning,
//                                      .ok_label = "Send"};
//   if (!app.dialogs().message(ask)) return core::fail("Request cancelled.");
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/secret.h"
#include "platform/calling_window.h"

namespace platform {

enum class MessageKind { info, warning, error };

struct MessageDialogRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
  std::optional<CallingWindow> parent;
};

// A one-line entry whose text is never shown (dots instead), for a token the user pastes. The
// prompt is plain text, never markup.
struct HiddenTextRequest {
  std::string title;
  std::string prompt;
  std::string cancel_label = "Cancel";
  std::string ok_label = "OK";
  std::optional<CallingWindow> parent;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "csv"
};

// A single-file pick: a title only (no filter, no proposed name).
struct OpenFileRequest {
  std::string title;
  std::optional<CallingWindow> parent;
};

struct SaveFileRequest {
  std::string title;
  std::string default_name;
  std::vector<FileFilter> filters;
  std::optional<CallingWindow> parent;
};

// What a file dialog chose: a local file-system path, or a location that is no local path
// (its URI), which callers refuse with their own sentence.
struct DialogItem {
  std::optional<std::filesystem::path> path;
  std::string uri;

  bool is_local() const { return path.has_value(); }
  static DialogItem local(std::filesystem::path p) { return {std::move(p), {}}; }
  static DialogItem remote(std::string u) { return {std::nullopt, std::move(u)}; }
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True only when the confirming button was pressed; Cancel or closing the dialog is false.
  virtual bool message(const MessageDialogRequest& request) = 0;
  // Nothing when the user cancelled.
  virtual std::optional<DialogItem> open_file(const OpenFileRequest& request) = 0;
  virtual std::optional<DialogItem> save_file(const SaveFileRequest& request) = 0;
  // The text typed when the confirming button was pressed; nothing on Cancel or close.
  virtual std::optional<core::SecretString> hidden_text(const HiddenTextRequest& request) = 0;
};

// The GTK dialogs. Called from a worker, the dialog is shown on the main thread and the worker
// waits for the answer; called on the main thread, the dialog runs modally in place. A file
// dialog opens in the user's Documents folder (a save) or Downloads folder (an open), else the
// home folder, and stays inside its parent window and the screen.
class GtkDialogs final : public Dialogs {
 public:
  bool message(const MessageDialogRequest& request) override;
  std::optional<DialogItem> open_file(const OpenFileRequest& request) override;
  std::optional<DialogItem> save_file(const SaveFileRequest& request) override;
  std::optional<core::SecretString> hidden_text(const HiddenTextRequest& request) override;
};

// Answers from scripted replies in order and records every request. A request with no reply
// left is answered as cancelled. A responder, when set, answers instead of the script (it runs
// on the calling worker, so it may block to hold the dialog "open").
class ScriptedDialogs final : public Dialogs {
 public:
  using Request =
      std::variant<MessageDialogRequest, OpenFileRequest, SaveFileRequest, HiddenTextRequest>;
  using Answer = std::variant<bool, std::optional<DialogItem>, std::optional<core::SecretString>>;

  void push_message(bool confirmed);
  void push_open(std::optional<DialogItem> item);
  void push_save(std::optional<DialogItem> item);
  void push_hidden(std::optional<core::SecretString> text);
  void set_responder(std::function<Answer(const Request&)> responder);

  std::vector<Request> requests() const;

  bool message(const MessageDialogRequest& request) override;
  std::optional<DialogItem> open_file(const OpenFileRequest& request) override;
  std::optional<DialogItem> save_file(const SaveFileRequest& request) override;
  std::optional<core::SecretString> hidden_text(const HiddenTextRequest& request) override;

 private:
  std::optional<Answer> next(const Request& request, std::size_t kind);

  mutable std::mutex mutex_;
  std::deque<bool> messages_;
  std::deque<std::optional<DialogItem>> opens_;
  std::deque<std::optional<DialogItem>> saves_;
  std::deque<std::optional<core::SecretString>> hiddens_;
  std::function<Answer(const Request&)> responder_;
  std::vector<Request> requests_;
};

}  // namespace platform
