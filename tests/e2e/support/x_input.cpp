/*
 * Turns pointer, key and window requests into Xlib and XTest calls on GDK's default display, so
 * injected input comes back through the X server. Xlib buffers requests, so each sender ends with
 * XFlush; nothing here waits for the events to arrive. Symbols from keysym() or control() go to
 * key(), key_down() and key_up().
 */
#include "support/x_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace e2e::x_input {
namespace {

// GDK must already have opened an X11 display.
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

void move(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XFlush(display());
}

void click(unsigned int button) {
  XTestFakeButtonEvent(display(), button, True, CurrentTime);
  XTestFakeButtonEvent(display(), button, False, CurrentTime);
  XFlush(display());
}

unsigned long keysym(const std::string& name) {
  // Latin-1 keysyms equal their character codes, so "/" gives 0x2F, though Xlib knows it only as
  // "slash".
  if (name.size() == 1) return static_cast<unsigned char>(name[0]);
  const KeySym sym = XStringToKeysym(name.c_str());
  return sym == NoSymbol ? 0 : sym;
}

bool key(unsigned long symbol, const std::vector<unsigned long>& modifiers) {
  Display* d = display();
  const KeyCode code = XKeysymToKeycode(d, symbol);
  if (code == 0) return false;
  std::vector<unsigned long> held = modifiers;
  // For 'A', level 0 holds 'a' and level 1 'A', so Shift is added; a symbol on both levels needs
  // none.
  if (XkbKeycodeToKeysym(d, code, 0, 0) != symbol && XkbKeycodeToKeysym(d, code, 0, 1) == symbol)
    held.push_back(XK_Shift_L);
  for (unsigned long m : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  // Released in reverse, so the first modifier pressed is the last let go.
  for (auto m = held.rbegin(); m != held.rend(); ++m)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *m), False, CurrentTime);
  XFlush(d);
  return true;
}

bool key_down(unsigned long symbol) {
  Display* d = display();
  const KeyCode code = XKeysymToKeycode(d, symbol);
  if (code == 0) return false;
  // Stays down on the server until key_up() gets the same symbol.
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XFlush(d);
  return true;
}

bool key_up(unsigned long symbol) {
  Display* d = display();
  const KeyCode code = XKeysymToKeycode(d, symbol);
  if (code == 0) return false;
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  return true;
}

unsigned long control() { return XK_Control_L; }
unsigned long shift() { return XK_Shift_L; }
unsigned long alt() { return XK_Alt_L; }

void focus(GdkWindow* window) {
  // The window must be viewable, or the server answers BadMatch.
  XSetInputFocus(display(), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  XFlush(display());
}

void place(GdkWindow* window, int x, int y, int width, int height) {
  // Zero sizes are a BadValue error in X.
  XMoveResizeWindow(display(), GDK_WINDOW_XID(window), x, y, unsigned(width), unsigned(height));
  XFlush(display());
}

}  // namespace e2e::x_input
