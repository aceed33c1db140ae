// The GTK side of a CallingWindow, for the platform layer only.
#pragma once

#include <gtk/gtk.h>

namespace platform {

struct NativeWindow {
  // Cleared when the window is destroyed; read and written on the main thread only.
  GtkWindow* window = nullptr;
};

}  // namespace platform
