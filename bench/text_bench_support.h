// Pieces the benchmarks of text processing share: the thread's processor time, which other work
// on a shared machine moves far less than the clock, and inputs made of one unit repeated.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>

inline double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `unit` repeated to `size` bytes, the rest spaces.
inline std::string fill(std::size_t size, const std::string& unit) {
  std::string s;
  s.reserve(size);
  while (s.size() + unit.size() <= size) s += unit;
  s.append(size - s.size(), ' ');
  return s;
}
