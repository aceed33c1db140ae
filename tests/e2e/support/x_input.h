// Input through the X server (XTest), as the keyboard and the mouse give it: kept apart from
// the tests because Xlib's headers define names (Status, None, Bool) that clash with ours.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <vector>

namespace e2e::x_input {

// Moves the pointer to a point of the screen.
void move(int x, int y);

// Presses and releases a pointer button (1 the left one; 4 and 5 turn the wheel up and down).
void click(unsigned int button);

// The X keysym of a key's name ("Return", "a"); 0 when there is none.
unsigned long keysym(const std::string& name);

// Presses and releases the key of `symbol` with `modifiers` (keysyms) held, and Shift when the
// symbol is on its key's shifted level. False when no key gives the symbol.
bool key(unsigned long symbol, const std::vector<unsigned long>& modifiers);

// Presses the key of `symbol` and keeps it down, or releases it; pressed again while down, the
// server sends it as a repeat of the held key, as a key held down repeats. False when no key
// gives the symbol.
bool key_down(unsigned long symbol);
bool key_up(unsigned long symbol);

// The keysyms of the Control, Shift and Alt keys.
unsigned long control();
unsigned long shift();
unsigned long alt();

// Gives a window the keyboard, as a window manager does when it maps one.
void focus(GdkWindow* window);

// Moves and sizes a toplevel window (screen pixels), as a window manager does when it maximizes
// one.
void place(GdkWindow* window, int x, int y, int width, int height);

}  // namespace e2e::x_input
