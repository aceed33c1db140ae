#include "shell/core_commands.h"

#include <webkit2/webkit2.h>

#include "platform/native_window.h"
#include "shell/dispatcher.h"

namespace shell {
namespace {

std::string dump(const Value& v) { return core::json::write(v); }

GtkWindow* native(const platform::IpcMessage& message) {
  auto n = message.window().native().lock();
  return n ? n->window : nullptr;
}

}  // namespace

void answer_core_command(const AppConfig& config, platform::IpcMessage& message) {
  const std::string& key = message.command();
  if (key == "plugin:app|name") return message.reply_value(dump(config.package.name));
  if (key == "plugin:app|version") return message.reply_value(dump(config.version));
  if (key == "plugin:app|identifier") return message.reply_value(dump(config.identifier));
  if (key == "plugin:app|framework_version") {
    return message.reply_value(dump(std::to_string(webkit_get_major_version()) + "." +
                                    std::to_string(webkit_get_minor_version()) + "." +
                                    std::to_string(webkit_get_micro_version())));
  }
  if (key.starts_with("plugin:window|")) {
    GtkWindow* window = native(message);
    if (window == nullptr) return message.reply_error("The window is gone.");
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    if (key == "plugin:window|title") {
      const char* title = gtk_window_get_title(window);
      return message.reply_value(dump(title != nullptr ? title : ""));
    }
    if (key == "plugin:window|scale_factor") return message.reply_value(dump(double(scale)));
    if (key == "plugin:window|is_maximized") {
      return message.reply_value(dump(bool(gtk_window_is_maximized(window))));
    }
    if (key == "plugin:window|is_visible") {
      return message.reply_value(dump(bool(gtk_widget_get_visible(GTK_WIDGET(window)))));
    }
    if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size") {
      int width = 0;
      int height = 0;
      gtk_window_get_size(window, &width, &height);
      Value size = Value::object();
      size["width"] = width * scale;
      size["height"] = height * scale;
      return message.reply_value(dump(size));
    }
  }
  message.reply_error("Command " + key + " is not available in this build.");
}

}  // namespace shell
