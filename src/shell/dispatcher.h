// The IPC command dispatcher: the single entry point for every command a page calls. It finds
// the command by its exact name, starts it and returns at once; the task reads the arguments in
// the command's order (the first failing read is the reply), runs the body and replies with the
// body's JSON value or its sentence, unchanged. The one synchronous command is read, run and
// answered on the calling (main) thread.
//
// Bodies may wait on the hosted service, so they run on the runtime's network pool (see
// core/runtime.h), never on a fixed worker: a silent service must not starve the commands that
// do not need it. A body hands `call.cancel()` to every service request it makes; the flag is
// raised when the runtime shuts down. Only a command marked `local` in the table (short work that
// never waits on the network, such as typing into a terminal) runs on a fixed worker.
//
// A later subsystem gives a command its body, and the readers of its argument records:
//
//   dispatcher.set_record_reader("Scope", shell::record_reader<terminal_identity::Scope>(
//                                             &terminal_identity::Scope::read));
//   dispatcher.set_body("terminal_host", [](shell::CommandCall& call) -> shell::CommandResult {
//     auto& client = call.state<desktop_api::DesktopApiClient>();
//     return terminal::host(call.app(), call.window(), client, call.string("origin"),
//                           call.record<terminal_identity::Scope>("scope"),
//                           call.optional_u64("limit"));
//   });
//
// A command without a body answers "Command <name> is not available in this build." after
// its arguments have been read.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sync.h"
#include "core/secret.h"
#include "platform/application_handle.h"
#include "platform/calling_window.h"
#include "platform/channel.h"
#include "platform/web_app.h"

namespace shell {

using Value = core::json::Value;

enum class ArgKind {
  // Injected, not read from the JSON arguments.
  app,             // the application handle
  window,          // the calling window
  desktop_client,  // the hosted-service client state object ("api", "client", "state")
  command_broker,  // the command broker state object ("broker" or "commands")
  batch_broker,    // the batch broker state object ("broker")
  audit_host,      // the audit host state object ("host")
  // Read from the JSON arguments by key.
  string,
  boolean,
  u64,
  bytes,    // an array of integers 0 to 255
  channel,  // a binary channel the page opened
  record,   // read by the reader registered for record_type
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::string;
  bool optional = false;
  std::string_view record_type;

  bool injected() const { return kind <= ArgKind::audit_host; }
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // in reading order
  bool synchronous = false;
  // Never waits on the network: runs on a fixed worker rather than the network pool.
  bool local = false;
  // A missing argument is worded like an unreadable one: "invalid args `{key}` for command
  // `{name}`: command {name} missing required key {key}" (terminal_context words it so); other
  // commands answer with the bare "command {name} missing required key {key}".
  bool wrap_missing = false;
};

// The arguments of one call, as read, and what the body needs besides them. Asking for a key
// the command does not read, or as another type, is a programming error.
class CommandCall {
 public:
  CommandCall(std::string name, platform::ApplicationHandle app, platform::CallingWindow window)
      : name_(std::move(name)), app_(std::move(app)), window_(std::move(window)) {}
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
  // Text arguments may be passwords or passphrases.
  ~CommandCall() {
    for (auto& [key, value] : values_) {
      if (auto* text = std::get_if<std::string>(&value)) core::wipe(*text);
    }
  }

  const std::string& name() const { return name_; }
  const platform::ApplicationHandle& app() const { return app_; }
  const platform::CallingWindow& window() const { return window_; }
  // Raised when the call is abandoned (the runtime shutting down); pass it to service requests.
  const core::CancelFlag& cancel() const { return cancel_; }
  void set_cancel(core::CancelFlag flag) { cancel_ = std::move(flag); }
  template <class T>
  T& state() const {
    return app_.state<T>();
  }

  const std::string& string(std::string_view key) const { return required<std::string>(key); }
  std::optional<std::string> optional_string(std::string_view key) const {
    return optional<std::string>(key);
  }
  bool boolean(std::string_view key) const { return required<bool>(key); }
  std::optional<bool> optional_boolean(std::string_view key) const { return optional<bool>(key); }
  std::uint64_t u64(std::string_view key) const { return required<std::uint64_t>(key); }
  std::optional<std::uint64_t> optional_u64(std::string_view key) const {
    return optional<std::uint64_t>(key);
  }
  const std::vector<std::uint8_t>& bytes(std::string_view key) const {
    return required<std::vector<std::uint8_t>>(key);
  }
  const platform::ChannelRef& channel(std::string_view key) const {
    return required<platform::ChannelRef>(key);
  }
  template <class T>
  const T& record(std::string_view key) const {
    const T* value = std::any_cast<T>(&required<std::any>(key));
    QS_CHECK(value != nullptr, "record read as another type");
    return *value;
  }
  template <class T>
  const T* optional_record(std::string_view key) const {
    const ArgValue* v = find(key);
    if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return nullptr;
    const T* value = std::any_cast<T>(&std::get<std::any>(*v));
    QS_CHECK(value != nullptr, "record read as another type");
    return value;
  }
  bool has(std::string_view key) const {
    const ArgValue* v = find(key);
    return v != nullptr && !std::holds_alternative<std::monostate>(*v);
  }

  using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t,
                                std::vector<std::uint8_t>, platform::ChannelRef, std::any>;
  void set(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

 private:
  const ArgValue* find(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  template <class T>
  const T& required(std::string_view key) const {
    const ArgValue* v = find(key);
    QS_CHECK(v != nullptr && std::holds_alternative<T>(*v), "argument read as another type");
    return std::get<T>(*v);
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const ArgValue* v = find(key);
    QS_CHECK(v != nullptr, "argument not read by this command");
    if (std::holds_alternative<std::monostate>(*v)) return std::nullopt;
    QS_CHECK(std::holds_alternative<T>(*v), "argument read as another type");
    return std::get<T>(*v);
  }

  std::string name_;
  platform::ApplicationHandle app_;
  platform::CallingWindow window_;
  core::CancelFlag cancel_;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

using CommandResult = core::Result<Value>;
using Body = std::function<CommandResult(CommandCall&)>;
// Reads one argument record; the error is the record reader's own message.
using RecordReader = std::function<core::Result<std::any>(const Value&)>;

template <class T, class Read>
RecordReader record_reader(Read read) {
  return [read = std::move(read)](const Value& value) -> core::Result<std::any> {
    core::Result<T> r = read(value);
    if (!r) return core::fail(std::move(r).error());
    return std::any(std::move(*r));
  };
}

class Dispatcher {
 public:
  Dispatcher(platform::ApplicationHandle app, std::vector<CommandSpec> table);

  // Thread-safe; normally called once per command at start-up.
  void set_body(std::string_view name, Body body);
  void set_record_reader(std::string_view record_type, RecordReader reader);

  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& table() const { return table_; }

  // False when no command has this exact name (the caller answers the page); true when the
  // reply has been given or will be given by the command's task.
  bool invoke(std::shared_ptr<platform::IpcMessage> invocation);

 private:
  void run(const CommandSpec& spec, const std::shared_ptr<platform::IpcMessage>& invocation,
           const core::CancelFlag& cancel = core::CancelFlag());
  core::Status read_arguments(const CommandSpec& spec, platform::IpcMessage& invocation,
                              CommandCall& call);

  platform::ApplicationHandle app_;
  std::vector<CommandSpec> table_;
  std::map<std::string_view, std::size_t, std::less<>> index_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Body, std::less<>> bodies_;
  std::map<std::string, RecordReader, std::less<>> readers_;
};

// Parses the JSON text of a call's arguments with the strict reader (an empty text is an empty
// object).
[[nodiscard]] core::Result<Value> parse_arguments(std::string_view text);

}  // namespace shell

namespace run {

// The dispatcher's entry point, as the IPC layer calls it for every allowed call.
inline bool invoke_handler(shell::Dispatcher& dispatcher,
                           std::shared_ptr<platform::IpcMessage> invocation) {
  return dispatcher.invoke(std::move(invocation));
}

}  // namespace run
