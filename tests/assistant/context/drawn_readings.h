// The ways the context tests read terminal output back, redacted as the context redacts each:
// drawn at the widths a recording or live capture gives, and through a snapshot of the screen.
// A token "leaks" from a reading when 8 of its characters are left together in it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context.h"
#include "assistant/context/context_drawn_lines.h"
#include "assistant/context/context_fixture.h"
#include "assistant/redaction/context_redaction.h"
#include "terminal/screen.h"

namespace drawn_readings {

inline bool leaks(std::string_view token, std::string_view text) {
  for (std::size_t k = 0; k + 8 <= token.size(); ++k)
    if (text.find(token.substr(k, 8)) != std::string_view::npos) return true;
  return false;
}

// Output drawn at the widths it was drawn at, and redacted as a recording's or a live capture's
// item is.
inline std::string drawn_redacted(std::string_view output,
                                  std::span<const terminal::context::WidthRun> runs) {
  namespace context = terminal::context;
  context::DrawnMasks masks;
  const core::SecretString lines = context::drawn_lines(output, runs, masks);
  auto visible = context::visible_text(lines);
  if (!visible) return "(not visible)";
  terminal::ContextItem item{{context_fixture::recording_citation(1, 1)},
                             std::move(*visible),
                             std::nullopt,
                             context::masks_as_read(lines, masks)};
  if (!terminal::context_redaction::apply(item)) return "(not redacted)";
  return std::string(item.text);
}

// The screen's text with its wrapped rows joined, read back from a snapshot of it, and redacted as
// a recording's snapshot is.
inline std::string snapshot_redacted(const terminal::Screen& screen) {
  const std::vector<std::uint8_t> image = screen.ansi();
  terminal::Screen replay(screen.rows(), screen.cols());
  replay.feed(std::span<const std::uint8_t>(image));
  core::SecretString text;
  terminal::context::DrawnMasks masks;
  terminal::context::append_screen_lines(text, masks, replay);
  std::uint64_t masked = 0, removed = 0;
  auto out = terminal::context_redaction::redact(text, masks, masked, removed);
  return out ? std::string(*out) : std::string("(not redacted)");
}

}  // namespace drawn_readings
