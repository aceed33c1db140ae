// Arbitrary output bytes through the screen emulator into the snapshot serializer. The first two
// bytes pick the size within what a terminal may have (Dimensions::validate: at least 10 columns
// and 4 rows; libvterm itself crashes on a wide character in a 1-column screen), the rest is fed in pieces split at every 0xFF byte's position so that
// read boundaries fall anywhere. Properties: the snapshot's compact text reads back to the same
// snapshot, and replaying its "ansi" into a fresh screen gives the same text and cursor.
#include "core/json.h"
#include "fuzz.h"
#include "terminal/records.h"
#include "terminal/screen.h"

QS_FUZZ_ENTRY {
  if (size < 2) return 0;
  const std::uint16_t rows = 4 + data[0] % 60;
  const std::uint16_t cols = 10 + data[1] % 200;
  std::string_view rest = fuzz::text(data + 2, size - 2);
  terminal::Screen screen(rows, cols, terminal::Screen::Queries::kAnswer);
  std::uint64_t accepted = 0;
  while (!rest.empty()) {
    const auto cut = rest.find('\xff');
    const auto piece = rest.substr(0, cut == std::string_view::npos ? rest.size() : cut + 1);
    screen.feed(piece);
    accepted += piece.size();
    rest.remove_prefix(piece.size());
    (void)screen.take_replies();
  }
  const auto snapshot = screen.snapshot(1, accepted);
  const std::string compact = snapshot.to_compact();
  fuzz::check(compact == snapshot.to_json().dump(), "compact text is the JSON dump");
  auto parsed = core::json::parse(compact);
  fuzz::check(parsed.has_value(), "compact text parses");
  auto read = terminal::Snapshot::from_json(*parsed);
  fuzz::check(read.has_value() && *read == snapshot, "the snapshot reads back");

  terminal::Screen replay(rows, cols);
  replay.feed(std::span(snapshot.ansi));
  fuzz::check(replay.text() == screen.text(), "replay gives the same text");
  fuzz::check(replay.cursor() == screen.cursor(), "replay gives the same cursor");
  fuzz::check(replay.alternate_screen() == screen.alternate_screen(), "replay keeps the screen");
  return 0;
}
