#include "shell/dispatcher.h"

#include "core/record.h"
#include "platform/ipc_shim.h"

namespace shell {
namespace {

core::Result<std::any> default_record(const Value& value, std::string_view type) {
  // Until the owning subsystem registers its reader, any present value is taken as it is.
  if (value.is_null()) return core::fail(core::record::invalid_type(value, type));
  return std::any(value);
}

}  // namespace

core::Result<Value> parse_arguments(std::string_view text) {
  if (text.empty()) return Value::object();
  return core::json::parse(text);
}

Dispatcher::Dispatcher(platform::ApplicationHandle app, std::vector<CommandSpec> table)
    : app_(std::move(app)), table_(std::move(table)) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const bool inserted = index_.emplace(table_[i].name, i).second;
    QS_CHECK(inserted, "a command name appears twice in the table");
  }
}

void Dispatcher::set_body(std::string_view name, Body body) {
  QS_CHECK(find(name) != nullptr, "a body for a command that is not in the table");
  std::unique_lock lock(mutex_);
  bodies_[std::string(name)] = std::move(body);
}

void Dispatcher::set_record_reader(std::string_view record_type, RecordReader reader) {
  std::unique_lock lock(mutex_);
  readers_[std::string(record_type)] = std::move(reader);
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &table_[it->second];
}

bool Dispatcher::invoke(std::shared_ptr<platform::IpcMessage> invocation) {
  const CommandSpec* spec = find(invocation->command());
  if (spec == nullptr) return false;
  if (spec->synchronous) {
    run(*spec, invocation);
    return true;
  }
  if (spec->local) {
    app_.spawn([this, spec, invocation = std::move(invocation)] { run(*spec, invocation); });
  } else {
    app_.spawn_network([this, spec, invocation = std::move(invocation)](
                           const core::CancelFlag& cancel) { run(*spec, invocation, cancel); });
  }
  return true;
}

void Dispatcher::run(const CommandSpec& spec,
                     const std::shared_ptr<platform::IpcMessage>& invocation,
                     const core::CancelFlag& cancel) {
  CommandCall call(std::string(spec.name), app_, invocation->window());
  call.set_cancel(cancel);
  if (core::Status read = read_arguments(spec, *invocation, call); !read) {
    invocation->reply_error(std::move(read).error());
    return;
  }
  Body body;
  {
    std::shared_lock lock(mutex_);
    if (auto it = bodies_.find(spec.name); it != bodies_.end()) body = it->second;
  }
  CommandResult result =
      core::fail("Command " + std::string(spec.name) + " is not available in this build.");
  if (body) {
    try {
      result = body(call);
    } catch (const std::exception&) {
      result = core::fail("Command " + std::string(spec.name) + " failed.");
    }
  }
  if (result) {
    invocation->reply_value(core::json::write(*result));
  } else {
    invocation->reply_error(std::move(result).error());
  }
}

namespace {

// Wipes every text of a parsed argument tree: arguments may carry a password or passphrase, and
// the readers below take their own copies.
void wipe_texts(Value& value) noexcept {
  if (value.is_string()) {
    core::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Value& item : value) wipe_texts(item);
  }
}

struct WipeTexts {
  Value& value;
  ~WipeTexts() { wipe_texts(value); }
};

}  // namespace

core::Status Dispatcher::read_arguments(const CommandSpec& spec, platform::IpcMessage& invocation,
                                        CommandCall& call) {
  const std::string name(spec.name);
  core::Result<Value> parsed = parse_arguments(invocation.arguments());
  if (!parsed) return core::fail("invalid args for command `" + name + "`: " + parsed.error());
  const WipeTexts wipe{*parsed};
  const Value& args = *parsed;

  for (const ArgSpec& a : spec.args) {
    if (a.injected()) continue;  // the application, the window and the state objects
    const std::string key(a.key);
    const Value* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) value = &*it;
    }
    auto bad = [&](const std::string& error) {
      return core::fail("invalid args `" + key + "` for command `" + name + "`: " + error);
    };
    if (value == nullptr || (a.optional && value->is_null())) {
      if (!a.optional) {
        std::string missing = "command " + name + " missing required key " + key;
        return spec.wrap_missing ? bad(missing) : core::fail(std::move(missing));
      }
      call.set(a.key, std::monostate{});
      continue;
    }
    switch (a.kind) {
      case ArgKind::string: {
        auto text = core::record::as_string(*value);
        if (!text) return bad(text.error());
        call.set(a.key, std::move(*text));
        break;
      }
      case ArgKind::boolean: {
        auto flag = core::record::as_bool(*value);
        if (!flag) return bad(flag.error());
        call.set(a.key, *flag);
        break;
      }
      case ArgKind::u64: {
        auto n = core::record::as_u64(*value);
        if (!n) return bad(n.error());
        call.set(a.key, *n);
        break;
      }
      case ArgKind::bytes: {
        auto bytes = core::record::list_of(core::record::as_u8)(*value);
        if (!bytes) return bad(bytes.error());
        call.set(a.key, std::move(*bytes));
        break;
      }
      case ArgKind::channel: {
        if (!value->is_string()) return bad(core::record::invalid_type(*value, "a channel"));
        const std::string text = value->get<std::string>();
        const std::string_view prefix = platform::kChannelArgumentPrefix;
        std::uint64_t id = 0;
        bool ok = text.size() > prefix.size() && text.size() <= prefix.size() + 15 &&
                  text.starts_with(prefix);
        for (std::size_t i = prefix.size(); ok && i < text.size(); ++i) {
          ok = text[i] >= '0' && text[i] <= '9';
          id = id * 10 + std::uint64_t(text[i] - '0');
        }
        platform::ChannelRef channel = ok ? invocation.channel(id) : nullptr;
        if (channel == nullptr) {
          return bad(core::record::invalid_value(*value, "a channel"));
        }
        call.set(a.key, std::move(channel));
        break;
      }
      case ArgKind::record: {
        RecordReader reader;
        {
          std::shared_lock lock(mutex_);
          if (auto it = readers_.find(a.record_type); it != readers_.end()) reader = it->second;
        }
        core::Result<std::any> record =
            reader ? reader(*value) : default_record(*value, a.record_type);
        if (!record) return bad(record.error());
        call.set(a.key, std::move(*record));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace shell
