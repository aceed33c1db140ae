// The size a window opens at on the monitor it opens on: the size it asks for on a screen of
// about that size, grown toward a share of a larger monitor's work area (up to a bound) and
// shrunk to fit a smaller one (never below its minimum), as a desktop application's window
// does. Pure arithmetic; the window layer reads the monitor's work area and applies the result.
//
//   const Size size = opening_size({.preferred = {1280, 800}, .minimum = {1024, 640},
//                                   .largest = {1920, 1200}, .share = 0.9},
//                                  {1600, 1000});   // {1440, 900}
#pragma once

namespace platform {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct WindowSizing {
  Size preferred;    // what the window asks for
  Size minimum;      // the smallest it may be made
  Size largest;      // how far it grows on a large monitor (0: not past preferred)
  double share = 0;  // the share of the work area it grows toward (0: it does not grow)
};

// `work_area`: the monitor's area left free of panels and docks, in the same units as the
// sizes; an empty one (unknown) leaves the preferred size.
[[nodiscard]] Size opening_size(const WindowSizing& sizing, Size work_area);

}  // namespace platform
