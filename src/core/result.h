// The one result type of the system: a value, or the user-facing sentence that explains why
// there is none. Verification routines that answer with short codes use
// std::expected<T, std::string_view> instead; QS_TRY works with both.
//
//   core::Result<Grant> load(...) {
//     auto bytes = QS_TRY(read_file(path));
//     ...
//   }
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

namespace core {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// Builds the error side of a Result: `return core::fail("Account changed. Retry.");`
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

[[noreturn]] inline void check_failed(const char* expr, const char* file, int line,
                                      const char* message) {
  std::fprintf(stderr, "CHECK failed: %s at %s:%d%s%s\n", expr, file, line,
               message[0] ? ": " : "", message);
  std::abort();
}

}  // namespace core

// Unwraps a std::expected or returns its error from the enclosing function. GCC and Clang
// both accept statement expressions; that keeps call sites to one line. Never use it inside a
// braced initializer after a member that owns memory: both compilers skip the destructors of
// the members already made when it returns from there, so read into a local first.
#define QS_TRY(expr) QS_TRY_AS_(expr, QS_TRY_NAME_(qs_try_result_, __COUNTER__))
// A name of its own for each use, so a QS_TRY inside another's expression shadows nothing.
#define QS_TRY_NAME_(base, n) QS_TRY_PASTE_(base, n)
#define QS_TRY_PASTE_(base, n) base##n
#define QS_TRY_AS_(expr, result)                        \
  ({                                                    \
    auto&& result = (expr);                             \
    if (!result) [[unlikely]]                           \
      return std::unexpected(std::move(result).error()); \
    std::move(result).value();                          \
  })

// Invariants that only a programming error can break.
#define QS_CHECK(cond, ...)                                                        \
  do {                                                                             \
    if (!(cond)) [[unlikely]]                                                      \
      ::core::check_failed(#cond, __FILE__, __LINE__, "" __VA_ARGS__);             \
  } while (0)
