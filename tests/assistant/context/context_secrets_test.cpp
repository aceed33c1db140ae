// Every secret of the shared table printed in a real terminal (coloured, and split by a
// zero-width character), recorded, captured live, pinned in a file and in file names, and
// compiled through every reader: none may leave as a byte string, and the counters are exact.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "assistant/context/context.h"
#include "assistant/context/context_commands.h"
#include "assistant/context/context_compile.h"
#include "assistant/context/context_documents.h"
#include "assistant/context/context_live.h"
#include "assistant/redaction/context_redaction.h"
#include "assistant/context/context_sealed.h"
#include "assistant/context/context_secrets.h"
#include "assistant/context/context_store.h"
#include "core/hex.h"
#include "support/node.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_support.h"
#include "terminal/host.h"
#include "terminal/support.h"

namespace terminal {
namespace {

using capture_test::RecordKind;
using context_secrets::Secret;
using terminal::test::bytes;
using terminal::test::Renderer;

constexpr std::size_t kColourCodePoints = 9;  // ESC [ 3 2 m and ESC [ 0 m
const char* const kZeroWidth[] = {"\u200b", "\u200d", "\ufeff", "\u00ad"};

// The two shapes that run to the end of the text: printed once each, last.
bool runs_to_the_end(const Secret& row) {
  return std::string_view(row.name).starts_with("unterminated");
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

struct Printed {
  std::string script;          // what the shell runs once "go" is typed
  std::uint64_t rows = 0;      // coloured lines printed
  std::uint64_t zero_width = 0;
  std::uint64_t masked = 0;    // masks the rows give, each counted on its own
};

// Each row coloured, then again split inside its secret by a zero-width character; the two
// shapes that run to the end of the text last. The output lies between an output-start and a
// command-finished marker.
Printed printed_rows() {
  Printed p;
  p.script = "read go; printf '\\033]133;C\\007'; ";
  const auto print = [&](const std::string& text) {
    p.script += "printf '\\033[32m%s\\033[0m\\n' " + shell_quoted(text) + "; ";
    ++p.rows;
  };
  const auto masks_of = [](const std::string& text) {
    std::uint64_t masked = 0, removed = 0;
    EXPECT_TRUE(context_redaction::redact(text, masked, removed).has_value());
    EXPECT_GE(masked, 1u) << text;
    return masked;
  };
  std::size_t n = 0;
  auto rows = context_secrets::secrets();
  std::stable_partition(rows.begin(), rows.end(), [](const Secret& r) { return !runs_to_the_end(r); });
  for (const auto& row : rows) {
    if (runs_to_the_end(row)) continue;
    print(row.text);
    std::string split = row.text;
    split.insert(split.find(row.secret) + row.secret.size() / 2, kZeroWidth[n++ % 4]);
    print(split);
    ++p.zero_width;
    p.masked += 2 * masks_of(row.text);
  }
  // The unterminated string before the unterminated key block, which it then contains: a key
  // block first would swallow the string and give one mask for both.
  std::vector<Secret> tail;
  for (const auto& row : rows)
    if (runs_to_the_end(row)) tail.push_back(row);
  std::stable_partition(tail.begin(), tail.end(),
                        [](const Secret& r) { return !r.text.starts_with("-----BEGIN"); });
  for (const auto& row : tail) {
    print(row.text);
    p.masked += masks_of(row.text);
  }
  p.script += "printf '\\033]133;D;0\\007'; read end";
  return p;
}

std::uint64_t count_cr(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\r'));
}

void expect_no_secret(std::string_view where, std::string_view text) {
  for (const auto& row : context_secrets::secrets())
    EXPECT_EQ(text.find(row.secret), std::string_view::npos) << row.name << " leaked in " << where;
}

// The item's text, its projection undone, its citation and its review: none holds a secret.
void expect_clean_item(const ContextItem& item, std::string_view where) {
  const std::string text(item.text);
  expect_no_secret(where, text);
  auto plain = context_redaction::original_projection(text);
  ASSERT_TRUE(plain.has_value()) << where;
  expect_no_secret(where, std::string_view(*plain));
  expect_no_secret(where, core::json::write(to_json(item)));  // with its citation
  auto reviewed = context_redaction::review_text(std::string_view(*plain));
  ASSERT_TRUE(reviewed.has_value()) << where;
  expect_no_secret(where, std::string_view(reviewed->text));
}

TEST(ContextSecrets, NoSecretLeavesThroughAnyReaderOrALiveCapture) {
  test_support::TempDir dir;
  const std::string recordings = dir / "recordings";
  std::filesystem::create_directories(recordings);
  ::chmod(recordings.c_str(), 0700);
  const Binding caller = capture_test::session_binding();
  const auto key = capture_test::workspace_key();
  const std::string rec(capture_test::kRecording);
  const Printed printed = printed_rows();

  // ---- One real terminal: recorded, and captured live --------------------------------------
  session::Host host{session::Host::Options{.live = context_live::factory()}};
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto s = host.start_with_config(caller, generation, 200, 50, terminal::test::sh(printed.script),
                                  std::nullopt, false);
  ASSERT_TRUE(s) << s.error();
  Renderer r;
  auto a = (*s)->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  const std::string file = recordings + "/" + rec + ".orec";
  ASSERT_TRUE((*s)->record_start(a->id, file, key, 1 << 30, rec));
  ASSERT_TRUE((*s)->write(a->id, bytes("go\r")));
  ASSERT_TRUE(r.wait_for(**s, a->id, "\x1b]133;D;0\a")) << r.text();
  ASSERT_TRUE(terminal::test::eventually([&] {
    return (*s)->diagnostics().accepted_bytes >= r.text().size();
  }));

  // Live: every complete line, so the output up to the command-finished marker's line (the
  // output-start marker's 8 code points included).
  auto live = context_live::compile(host, caller, a->id);
  ASSERT_TRUE(live.has_value()) << live.error();
  ASSERT_EQ(live->items.size(), 1u);
  expect_clean_item(live->items[0], "live capture");
  expect_no_secret("live preview", core::json::write(to_json(*live)));
  const std::string shown = r.text().substr(0, r.text().rfind('\n') + 1);
  const auto& live_counts = *live->items[0].redaction;
  EXPECT_EQ(live_counts.masked_spans, printed.masked);
  EXPECT_EQ(live_counts.removed_control_characters,
            count_cr(shown) + kColourCodePoints * printed.rows + printed.zero_width + 8);

  ASSERT_TRUE((*s)->record_stop(a->id));
  host.close_all();

  // The recorded output events and their bytes.
  std::uint64_t first = 0, last = 0;
  std::string recorded;
  auto scanned = capture_store::scan_verified(
      file, key, capture_test::binding(), capture_store::kCommandFileLimit,
      [&](const capture_crypto::RecordHeader& h, std::span<const std::uint8_t> p) -> core::Status {
        if (h.kind != RecordKind::output) return {};
        if (first == 0) first = h.event_index;
        last = h.event_index;
        recorded.append(p.begin(), p.end());
        return {};
      });
  ASSERT_TRUE(scanned) << scanned.error();
  const std::string c_marker = "\x1b]133;C\a";
  const auto out_start = recorded.find(c_marker) + c_marker.size();
  const auto out_end = recorded.find("\x1b]133;D;0\a");
  ASSERT_NE(out_end, std::string::npos);
  const std::string output = recorded.substr(out_start, out_end - out_start);
  const std::uint64_t output_removed =
      count_cr(output) + kColourCodePoints * printed.rows + printed.zero_width;

  // ---- Pinned: the output in a file, and each secret in a file name ------------------------
  const std::string documents = dir / "documents";
  const auto current = [] { return true; };
  test_support::write_file(dir / "terminal output.txt", output);
  auto pinned =
      context_documents::read_selected_file(dir / "terminal output.txt", caller, DocumentKind::file);
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  ASSERT_TRUE(context_documents::save_checked(documents, caller, key, *pinned, current));
  std::filesystem::create_directories(dir / "names");
  struct Named {
    std::string secret;
    std::string document_id;
    std::uint64_t masked = 0;
  };
  std::vector<Named> named;
  for (const auto& row : context_secrets::secrets()) {
    if (row.text.find('/') != std::string::npos) continue;  // no file name can hold it
    const std::string path = dir / ("names/" + row.text + ".txt");
    test_support::write_file(path, "plain line " + std::to_string(named.size()) + "\n");
    auto doc = context_documents::read_selected_file(path, caller, DocumentKind::file);
    ASSERT_TRUE(doc.has_value()) << row.name << ": " << doc.error();
    ASSERT_TRUE(context_documents::save_checked(documents, caller, key, *doc, current)) << row.name;
    std::uint64_t masked = 0, removed = 0;
    ASSERT_TRUE(context_redaction::redact(row.text + ".txt", masked, removed).has_value());
    named.push_back({row.secret, doc->document_id, masked});
  }
  ASSERT_GE(named.size(), 35u);

  // ---- Compiled: a range, a command range, a summary, document lines, named documents ------
  auto listed = context_commands::catalog(recordings, caller, key, rec);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["ranges"].size(), 1u);
  std::vector<ContextSource> sources = {
      {SourceSelection{rec, first, last, false}},
      {CommandSelection{rec, (*listed)["ranges"][0]["command_range_id"]}},
      {SummarySelection{rec, first, last, 512, std::nullopt}},
      {DocumentSelection{pinned->document_id, 1, pinned->entry().lines}}};
  context::FactMap facts;
  const context::StoreContext store{recordings, documents, dir / "contexts", caller, key, &facts};
  const auto compile = [&](const std::vector<ContextSource>& selected) {
    auto compiled = context::compile_with_store(store, ContextRequest{selected, 1'048'576, 1'000'000});
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    if (compiled) {
      EXPECT_EQ(compiled->items.size(), selected.size())
          << core::json::write(to_json(compiled->exclusions));
      expect_no_secret("preview", core::json::write(to_json(*compiled)));
    }
    return compiled;
  };
  auto p = compile(sources);
  ASSERT_TRUE(p.has_value() && p->items.size() == 4);
  const char* const kinds[] = {"recording range", "command range", "summary", "document lines"};
  for (std::size_t i = 0; i < 4; ++i) expect_clean_item(p->items[i], kinds[i]);

  // Exact counters: each row's masks, every carriage return, colour and zero-width code point,
  // and the range's two markers (8 and 10 code points).
  const auto counts = [&](std::size_t i) { return *p->items[i].redaction; };
  EXPECT_EQ(counts(0).masked_spans, printed.masked);
  EXPECT_EQ(counts(0).removed_control_characters,
            count_cr(recorded) + kColourCodePoints * printed.rows + printed.zero_width + 8 + 10);
  EXPECT_EQ(counts(1).masked_spans, printed.masked);
  EXPECT_EQ(counts(1).removed_control_characters, output_removed);
  EXPECT_EQ(counts(3).masked_spans, printed.masked);
  EXPECT_EQ(counts(3).removed_control_characters, output_removed);

  // The named documents, at most 32 sources a compile.
  for (std::size_t at = 0; at < named.size(); at += 32) {
    std::vector<ContextSource> names;
    for (std::size_t i = at; i < std::min(named.size(), at + 32); ++i)
      names.push_back({DocumentSelection{named[i].document_id, 1, 1}});
    auto q = compile(names);
    ASSERT_TRUE(q.has_value() && q->items.size() == names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      expect_clean_item(q->items[i], "document name");
      EXPECT_EQ(q->items[i].redaction->masked_spans, named[at + i].masked) << named[at + i].secret;
      EXPECT_EQ(q->items[i].redaction->removed_control_characters, 0u) << named[at + i].secret;
    }
  }

  // ---- Saved: the preview and its sealed file -----------------------------------------------
  auto saved = context::save_checked(dir / "contexts", caller, key, *p, current);
  ASSERT_TRUE(saved) << saved.error();
  const std::string sealed_path = dir / ("contexts/" + p->context_id + ".octx");
  const std::string sealed = test_support::read_file(sealed_path);
  auto cipher = context::sealing_key(key).value();
  auto plain = context_sealed::open_sealed(cipher, capture_test::bytes(sealed),
                                           context::aad(caller, p->context_id).value());
  ASSERT_TRUE(plain.has_value());
  expect_no_secret("sealed context", std::string_view(reinterpret_cast<const char*>(plain->data()),
                                                      plain->size()));
  // The independent checker re-derives every digest and identity of the sealed context.
  core::json::Value ask = core::json::Value::object();
  ask["key"] = core::hex_encode(key);
  ask["binding"] = caller.to_json();
  ask["files"] = core::json::Value::array({sealed_path});
  auto checked = test_support::run_node(test_support::service_script("context_check.js"),
                                        core::json::write(ask));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->find("\"ok\":false"), std::string::npos) << *checked;
}

}  // namespace
}  // namespace terminal
