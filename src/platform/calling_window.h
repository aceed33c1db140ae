// The web-view window from which an IPC command came. Command bodies compare its label with
// "main"; the native dialogs use its native window, while it exists, as their parent.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace platform {

// The GTK window behind a label (see native_window.h). Touched on the main thread only.
struct NativeWindow;

class CallingWindow {
 public:
  CallingWindow() = default;
  explicit CallingWindow(std::string label, std::weak_ptr<NativeWindow> native = {})
      : label_(std::move(label)), native_(std::move(native)) {}

  const std::string& label() const { return label_; }
  const std::weak_ptr<NativeWindow>& native() const { return native_; }

 private:
  std::string label_;
  std::weak_ptr<NativeWindow> native_;
};

}  // namespace platform
