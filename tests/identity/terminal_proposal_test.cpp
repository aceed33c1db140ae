/*
 * Exercises the path from a chosen selection to a signed proposal record, one stage at a time. The
 * selection is parsed and validated, the executable is hashed under ownership and mode rules, and
 * a record is built from those two plus a target reply and a policy reply. The later tests run the
 * whole preparation against a local identity service, with a signed-in user, an enrolled device
 * and a registered session set up first. Most tests are tables of rows, each with a small change
 * and the exact sentence expected, so the order of the checks is pinned as well as their outcome.
 * Tests that need root-owned files skip themselves when not run as root.
 */
#include "identity/terminal_proposal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "identity/identity_service.h"
#include "support/temp_dir.h"

namespace {

using core::json::Value;
using terminal_proposal::Selection;

// Takes the parsed value without looking for an error, so it suits only text known to be
// well-formed JSON.
Value json(std::string_view text) { return core::json::parse(text).value(); }

// Has the one shape validation accepts for a previous digest: 64 lowercase hex digits. The refusal
// rows below depart from it by a single character.
const std::string kDigest(64, 'a');
constexpr const char* kProposal = "8d2f0a6c-3b1e-4f5a-9c7d-1e2f3a4b5c6d";

// Gives a selection that passes validation, which the tests then spoil in one respect. A digest is
// added for a revision other than 1, because revision 1 must not carry one and later revisions
// must: selection(2) gets kDigest, selection() gets none.
Selection selection(std::uint64_t revision = 1) {
  Selection s;
  s.proposal_id = kProposal;
  s.revision = revision;
  if (revision != 1) s.previous_digest = kDigest;
  s.literal = "ORVEX_REVIEW_OK";
  s.timeout_seconds = 30;
  s.output_limit_bytes = 4096;
  return s;
}

// ---- Selection ----------------------------------------------------------------------------

TEST(Selection, ReadsTheObjectAndThePositionalForm) {
  // The array form lists the members in a fixed order: proposal id, revision, previous digest,
  // literal, timeout, output limit. It must hold exactly six, so a missing digest is written as
  // null there, while the object form may leave the key out. Reading checks shape and type only: a
  // literal of "l" is read without complaint and would be refused later by validate().
  struct Case {
    std::string json;
    std::string result;  // "digest" / "no digest", or the refusal
  } cases[] = {
      {R"({"proposal_id":"p","revision":2,"previous_digest":"d","literal":"l",
           "timeout_seconds":1,"output_limit_bytes":1})",
       "digest"},
      {R"({"proposal_id":"p","revision":1,"literal":"l","timeout_seconds":1,
           "output_limit_bytes":1})",
       "no digest"},
      {R"({"proposal_id":"p","revision":1,"previous_digest":null,"literal":"l",
           "timeout_seconds":1,"output_limit_bytes":1})",
       "no digest"},
      {R"(["p",1,null,"l",1,1])", "no digest"},
      {R"(["p",2,"d","l",1,1])", "digest"},
      {R"({"proposal_id":"p","revision":1,"previous_digest":null,"literal":"l",
           "timeout_seconds":1,"output_limit_bytes":1,"shell":"sh"})",
       "unknown field `shell`"},
      {R"({"proposal_id":"p","revision":1,"literal":"l","timeout_seconds":1})",
       "missing field `output_limit_bytes`"},
      {R"({"proposal_id":"p","revision":-1,"literal":"l","timeout_seconds":1,
           "output_limit_bytes":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"proposal_id":"p","revision":1,"previous_digest":7,"literal":"l",
           "timeout_seconds":1,"output_limit_bytes":1})",
       "invalid type: integer `7`, expected a string"},
      {R"(["p",1,null,"l",1])", "invalid length 5, expected struct Selection with 6 elements"},
      {R"(["p",1,null,"l",1,1,1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // Reading reports a problem through the result's error text, which the next step folds into
    // one string with the two success words.
    const auto read = Selection::read(json(c.json));
    const std::string got = read ? (read->previous_digest ? "digest" : "no digest") : read.error();
    // Refusals are matched as a part of the message, so a row can give just the telling piece. The
    // message for `shell`, for instance, may go on to list the expected fields; the command table
    // at the end pins that longer text.
    EXPECT_NE(got.find(c.result), std::string::npos) << c.json << " -> " << got;
  }
}

TEST(Selection, WritesAnAbsentDigestAsNull) {
  // Compares the exact text, so the order of the members is pinned along with their values. The
  // record that gets signed embeds this object.
  EXPECT_EQ(core::json::write(selection(1).to_json()),
            R"({"proposal_id":"8d2f0a6c-3b1e-4f5a-9c7d-1e2f3a4b5c6d","revision":1,)"
            R"("previous_digest":null,"literal":"ORVEX_REVIEW_OK","timeout_seconds":30,)"
            R"("output_limit_bytes":4096})");
  // Revision 2 is used for the way back because it carries a digest, which covers the non-null
  // branch that the text above does not.
  const auto back = Selection::read(selection(2).to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->previous_digest, kDigest);
}

TEST(Selection, OnlyTheFiniteDiagnosticProposal) {
  // Limits are tested on both sides: revisions 1 and 128 pass while 0 and 129 fail, timeouts 1 and
  // 300 pass while 0 and 301 fail, and outputs 1 and 1,048,576 pass while 0 and 1,048,577 fail.
  // Literals are compared exactly, so a change of case or one trailing space is enough for a
  // refusal.
  struct Case {
    std::string name;
    // Edits a selection that is valid beforehand, so a refusal can be put down to the edit alone.
    std::function<void(Selection&)> change;
    bool valid;
  } cases[] = {
      {"revision 1", [](Selection&) {}, true},
      {"revision 1 with a digest", [](Selection& s) { s.previous_digest = kDigest; }, false},
      {"revision 2 without a digest", [](Selection& s) { s.revision = 2; }, false},
      {"revision 2 with a digest",
       [](Selection& s) {
         // The digest has to be set together with the revision. With the revision alone this would
         // be the refused row above.
         s.revision = 2;
         s.previous_digest = kDigest;
       },
       true},
      {"revision 128",
       [](Selection& s) {
         // The highest revision that is accepted.
         s.revision = 128;
         s.previous_digest = kDigest;
       },
       true},
      {"revision 129",
       [](Selection& s) {
         // A well-formed digest is supplied so that only the upper bound of 128 can cause the
         // refusal.
         s.revision = 129;
         s.previous_digest = kDigest;
       },
       false},
      {"revision 0", [](Selection& s) { s.revision = 0; }, false},
      {"digest with an uppercase letter",
       [](Selection& s) {
         // 63 letters plus one make the right length of 64, so the uppercase digit is the only
         // thing wrong.
         s.revision = 2;
         s.previous_digest = std::string(63, 'a') + "A";
       },
       false},
      {"digest of 63 digits",
       [](Selection& s) {
         // All digits are lowercase hex, but there is one too few.
         s.revision = 2;
         s.previous_digest = std::string(63, 'a');
       },
       false},
      {"proposal id of 32 uppercase digits",
       [](Selection& s) { s.proposal_id = "8D2F0A6C3B1E4F5A9C7D1E2F3A4B5C6D"; }, true},
      {"proposal id no UUID", [](Selection& s) { s.proposal_id = "proposal-1"; }, false},
      {"first literal", [](Selection& s) { s.literal = "Orvex Ruvidir"; }, true},
      {"second literal", [](Selection& s) { s.literal = "ORVEX_REVIEW_READY"; }, true},
      {"literal in another case", [](Selection& s) { s.literal = "orvex_review_ok"; }, false},
      {"literal with a trailing space", [](Selection& s) { s.literal = "ORVEX_REVIEW_OK "; },
       false},
      {"other literal", [](Selection& s) { s.literal = "$(id)"; }, false},
      {"timeout 1", [](Selection& s) { s.timeout_seconds = 1; }, true},
      {"timeout 300", [](Selection& s) { s.timeout_seconds = 300; }, true},
      {"timeout 0", [](Selection& s) { s.timeout_seconds = 0; }, false},
      {"timeout 301", [](Selection& s) { s.timeout_seconds = 301; }, false},
      {"output 1", [](Selection& s) { s.output_limit_bytes = 1; }, true},
      {"output 1 MiB", [](Selection& s) { s.output_limit_bytes = 1'048'576; }, true},
      {"output 0", [](Selection& s) { s.output_limit_bytes = 0; }, false},
      {"output 1 MiB + 1", [](Selection& s) { s.output_limit_bytes = 1'048'577; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that edits do not add up from one row to the next.
    Selection s = selection();
    c.change(s);
    const auto checked = s.validate();
    if (c.valid) {
      EXPECT_TRUE(checked.has_value()) << c.name;
    } else {
      // Validation gives the same sentence whichever rule is broken. The row's name in the failure
      // output is therefore the only hint as to which rule was concerned.
      EXPECT_EQ(checked.error(), "Only the finite public diagnostic proposal is supported.")
          << c.name;
    }
  }
}

// ---- Executable inspection ----------------------------------------------------------------

TEST(InspectExecutable, TheSystemPrintfHashesToItsBytes) {
  // Called without a target, the inspection works on the system's own printf. This test therefore
  // depends on the machine it runs on, unlike those with a fixture.
  const auto digest = terminal_proposal::inspect_executable();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  // The expected value is hashed from a separate read of the file, so it holds whatever version of
  // printf is installed.
  EXPECT_EQ(*digest, core::sha256_hex(test_support::read_file("/usr/bin/printf")));
}

// 16 MiB, that is 16 * 1024 * 1024 bytes. A file of exactly this size is still accepted.
constexpr std::uint64_t kLimit = 16'777'216;

// A private root-owned folder standing for "/usr" with "bin" in it, and the executable there.
class ExecutableFixture {
 public:
  // The folder has to exist before the executable can be written into it. Both get mode 0755,
  // which no group or other user can write to, so an untouched fixture passes inspection when root
  // runs the test.
  ExecutableFixture() {
    ::mkdir(bin().c_str(), 0755);
    write(exe(), "printf-bytes", 0755);
  }
  std::string root() const { return dir_.path(); }
  std::string bin() const { return dir_ / "bin"; }
  std::string exe() const { return bin() + "/printf"; }
  // Names both folder levels as parents, so a bad mode or owner on either one is noticed. The hook
  // starts out empty; tests that interfere during the read set it on their own copy.
  terminal_proposal::InspectionTarget target() const {
    return {.executable = exe(), .parents = {root(), bin()}, .after_chunk = {}};
  }
  static void write(const std::string& path, std::string_view content, mode_t mode) {
    test_support::write_file(path, content, mode);
    ::chmod(path.c_str(), mode);  // past the umask, set-ID bits included
  }
  // Sets the length without writing data, which leaves a file that reads as zeros throughout.
  // Opening with O_TRUNC first drops the fixture's "printf-bytes", so zeros_digest() gives the
  // matching hash. A failed ASSERT leaves only this helper and not the calling test.
  static void sized(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ::chmod(path.c_str(), 0755);
  }

 private:
  test_support::TempDir dir_;
};

// Computes the expected hash of a file made by sized() without holding it in memory. Blocks of
// 65,536 zeros are fed in until nothing is left: for kLimit that is 256 full blocks. A size that
// is not a multiple ends with a shorter piece, and size 0 hashes no bytes.
std::string zeros_digest(std::uint64_t size) {
  core::Sha256Stream hash;
  const std::vector<std::uint8_t> block(65'536, 0);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    hash.update(std::span(block.data(), n));
    left -= n;
  }
  return core::hex_encode(hash.finish());
}

TEST(InspectExecutable, IdentityOwnershipAndModeRules) {
  // The rules demand root as owner. Another user could neither create such files nor give them
  // away with lchown, so even the rows expecting "ok" would fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned executables";
  using Fx = ExecutableFixture;
  // Three rows mark how far the rules go. Mode 0401 passes, so one execute bit is enough even if
  // it is the one for others, while 0644 has none and fails. A group other than root passes as
  // long as the group cannot write. An empty file is refused just like one that is too large.
  struct Case {
    std::string name;
    // Changes the files on disk and not the fixture object, which is why a const reference is
    // enough.
    std::function<void(const Fx&)> arrange;
    std::string result;  // "ok" or the sentence
  } cases[] = {
      {"protected executable", [](const Fx&) {}, "ok"},
      {"execute bit for others only", [](const Fx& f) { ::chmod(f.exe().c_str(), 0401); }, "ok"},
      {"group owner not root", [](const Fx& f) { ::lchown(f.exe().c_str(), 0, 65534); }, "ok"},
      {"missing", [](const Fx& f) { ::unlink(f.exe().c_str()); },
       "Diagnostic executable unavailable."},
      {"symbolic link",
       [](const Fx& f) {
         // The link leads to a file that would pass by itself, with the same bytes and mode 0755.
         // The refusal is thus due to the link and not to what it points at.
         Fx::write(f.bin() + "/real", "printf-bytes", 0755);
         ::unlink(f.exe().c_str());
         ::symlink((f.bin() + "/real").c_str(), f.exe().c_str());
       },
       "Diagnostic executable identity unavailable."},
      {"folder",
       [](const Fx& f) {
         ::unlink(f.exe().c_str());
         ::mkdir(f.exe().c_str(), 0755);
       },
       "Diagnostic executable identity unavailable."},
      {"empty", [](const Fx& f) { Fx::sized(f.exe(), 0); },
       "Diagnostic executable identity unavailable."},
      {"16 MiB + 1", [](const Fx& f) { Fx::sized(f.exe(), kLimit + 1); },
       "Diagnostic executable identity unavailable."},
      {"not executable", [](const Fx& f) { ::chmod(f.exe().c_str(), 0644); },
       "Diagnostic executable identity unavailable."},
      {"set-user-ID", [](const Fx& f) { ::chmod(f.exe().c_str(), 04755); },
       "Diagnostic executable identity unavailable."},
      {"set-group-ID", [](const Fx& f) { ::chmod(f.exe().c_str(), 02755); },
       "Diagnostic executable identity unavailable."},
      {"group-writable", [](const Fx& f) { ::chmod(f.exe().c_str(), 0775); },
       "Diagnostic executable identity unavailable."},
      {"other-writable", [](const Fx& f) { ::chmod(f.exe().c_str(), 0757); },
       "Diagnostic executable identity unavailable."},
      {"owned by another user", [](const Fx& f) { test_support::give_to_nobody(f.exe()); },
       "Diagnostic executable identity unavailable."},
      {"parent group-writable", [](const Fx& f) { ::chmod(f.bin().c_str(), 0775); },
       "Diagnostic executable parent is not protected."},
      {"outer parent other-writable", [](const Fx& f) { ::chmod(f.root().c_str(), 0707); },
       "Diagnostic executable parent is not protected."},
      {"parent owned by another user", [](const Fx& f) { ::lchown(f.bin().c_str(), 65534, 65534); },
       "Diagnostic executable parent is not protected."},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder, since the arrangement leaves the files altered.
    ExecutableFixture fixture;
    c.arrange(fixture);
    const auto digest = terminal_proposal::inspect_executable(fixture.target());
    if (c.result == "ok") {
      // The fixture's content is known, so a matching hash also shows that the given target was
      // read and not the system's printf.
      EXPECT_EQ(digest, core::sha256_hex("printf-bytes")) << c.name;
    } else {
      // The word "digest" marks an unexpected success. It matches none of the sentences, so the
      // comparison fails and shows what happened.
      EXPECT_EQ(digest ? "digest" : digest.error(), c.result) << c.name;
    }
  }

  // Parents are looked up following links; one that is missing or no folder is judged apart.
  ExecutableFixture fixture;
  auto target = fixture.target();
  // A parent that cannot be found has its own sentence, different from the one for a parent that
  // exists but breaks a rule.
  target.parents = {fixture.root() + "/missing"};
  EXPECT_EQ(terminal_proposal::inspect_executable(target).error(),
            "Diagnostic executable parent unavailable.");
  // The executable is root-owned with mode 0755, so its owner and mode would be fine for a parent.
  // It is refused for not being a folder.
  target.parents = {fixture.exe()};
  EXPECT_EQ(terminal_proposal::inspect_executable(target).error(),
            "Diagnostic executable parent is not protected.");
  ::symlink(fixture.bin().c_str(), (fixture.root() + "/link").c_str());
  // The executable itself may not be a link, but a parent may. On Linux a link's own mode reads as
  // 0777, so this would fail if the link were judged in place of the folder behind it.
  target.parents = {fixture.root() + "/link"};
  EXPECT_TRUE(terminal_proposal::inspect_executable(target).has_value());
}

TEST(InspectExecutable, SizeBoundIsInclusive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned executables";
  ExecutableFixture fixture;
  ExecutableFixture::sized(fixture.exe(), kLimit);
  // Goes with the "16 MiB + 1" row above: together they put the limit exactly at kLimit. Comparing
  // the full hash also shows that the read did not stop short of the last byte.
  EXPECT_EQ(terminal_proposal::inspect_executable(fixture.target()), zeros_digest(kLimit));
}

TEST(InspectExecutable, AChangeWhileReadingIsDetected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned executables";
  using Fx = ExecutableFixture;
  // The changes are chosen so that no single sign would catch them all. The "status changed" row
  // sets the mode the file already has, which leaves its bytes, size, mode and modification time
  // alone and moves only the status change time.
  struct Case {
    std::string name;
    std::uint64_t size;
    // Runs inside the inspection, between the first chunk and whatever follows, so the file is
    // already open and partly hashed when it changes.
    std::function<void(const Fx&)> during;  // after the first chunk
    std::string sentence;
  } cases[] = {
      {"touched", 20'000,
       [](const Fx& f) {
         // The access time is left as it is, and the modification time becomes 1,000,000 seconds
         // and 5 nanoseconds after the epoch. Content and size stay the same, so the times have to
         // give the change away.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
         ::utimensat(AT_FDCWD, f.exe().c_str(), times, 0);
       },
       "Diagnostic executable changed during inspection."},
      {"status changed", 20'000, [](const Fx& f) { ::chmod(f.exe().c_str(), 0755); },
       "Diagnostic executable changed during inspection."},
      {"replaced", 20'000,
       [](const Fx& f) {
         // The new file has the same size and the same zero bytes, so neither length nor hash
         // would differ. What gives it away is that the path now leads to a different file.
         Fx::sized(f.bin() + "/new", 20'000);
         ::rename((f.bin() + "/new").c_str(), f.exe().c_str());
       },
       "Diagnostic executable changed during inspection."},
      {"grew", 20'000,
       [](const Fx& f) {
         // One more byte makes 20,001, far below the limit, so this counts as a change and not as
         // an oversized file.
         const int fd = ::open(f.exe().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         (void)::write(fd, "x", 1);
         ::close(fd);
       },
       "Diagnostic executable changed during inspection."},
      {"truncated", 20'000, [](const Fx& f) { (void)::truncate(f.exe().c_str(), 100); },
       "Diagnostic executable changed during inspection."},
      {"grew past the limit", kLimit,
       [](const Fx& f) {
         // The file starts at exactly the allowed size, and the added byte brings it to
         // 16,777,217. It has also changed, but the sentence about the limit is expected, so the
         // limit is judged before the change.
         const int fd = ::open(f.exe().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         (void)::write(fd, "x", 1);
         ::close(fd);
       },
       "Diagnostic executable exceeds limit."},
  };
  for (const auto& c : cases) {
    ExecutableFixture fixture;
    Fx::sized(fixture.exe(), c.size);
    auto target = fixture.target();
    bool done = false;
    // The hook may be called for several chunks. std::exchange returns the old flag while setting
    // it, so the change is made on the first call only; repeated appends or renames would blur
    // what the row tests.
    target.after_chunk = [&](std::uint64_t) {
      if (!std::exchange(done, true)) c.during(fixture);
    };
    const auto digest = terminal_proposal::inspect_executable(target);
    // Without this, a hook that was not called would show up only as a puzzling wrong sentence
    // below.
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(digest ? "digest" : digest.error(), c.sentence) << c.name;
  }
}

// ---- Proposal request ---------------------------------------------------------------------

const terminal_identity::Scope kScope{.tenant_id = "t1", .workspace_id = "w1"};
// Written as 32 uppercase digits without dashes, a form that must be carried unchanged into the
// record. The target reply repeats it letter for letter, because the two are compared as text.
constexpr const char* kDevice = "0B6F8A4E4C1D4B598D3E2A7F9C6E5D10";
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";
// The request builder is handed a finished digest, so these tests read no executable. It has to be
// lowercase, as a row below shows.
const std::string kExecutable(64, 'e');
// Passing the time in makes issued_at predictable, leaving the request identifier as the only part
// of the record that varies.
constexpr std::uint64_t kNow = 1'700'000'000;

// A reply that passes every target check. The revision identifier under "target" equals
// "binding_id", and the tenant, workspace, device and session equal kScope, kDevice and kSession;
// changing one side alone breaks the match. The accepted revision is in braces and partly
// uppercase to show that this form counts as a UUID and is copied as it stands. The extra "x" is
// ignored.
Value target_reply() {
  return json(R"({"status":"current",
      "target":{"accepted":true,"revision_id":"aaaaaaaa-0000-4000-8000-000000000001","x":1},
      "binding":{"tenant_id":"t1","workspace_id":"w1",
                 "device_id":"0B6F8A4E4C1D4B598D3E2A7F9C6E5D10",
                 "session_id":"11111111-2222-4333-8444-555555555555",
                 "binding_id":"aaaaaaaa-0000-4000-8000-000000000001",
                 "accepted_revision_id":"{BBBBBBBB-0000-4000-8000-000000000002}",
                 "owner_id":"user-1"}})");
}

// The draft has generation 8 and the published policy 7, so a record that took the draft by
// mistake would show the wrong number.
Value policy_reply() {
  return json(R"({"published":{"revision_id":"cccccccc-0000-4000-8000-000000000003",
      "generation":7,"digest":")" +
              std::string(64, 'd') + R"("},"draft":{"generation":8}})");
}

TEST(ProposalRequest, BuildsTheRecordFromTargetAndPolicy) {
  const auto record = terminal_proposal::request(kScope, kDevice, kSession, selection(),
                                                 target_reply(), policy_reply(), kExecutable, kNow);
  ASSERT_TRUE(record.has_value()) << record.error();
  // The identifier is new on each call, so it is read out first and then spliced into the expected
  // text.
  const std::string request_id = (*record)["request_id"].get<std::string>();
  EXPECT_TRUE(core::is_canonical_uuid(request_id));
  EXPECT_TRUE(core::is_uuid_v4(request_id));
  // Comparing the written text pins the order of the members too. The selection is nested whole,
  // with its null digest, while "x", the owner and the draft do not reach the record.
  EXPECT_EQ(core::json::write(*record),
            R"({"schema_version":1,"kind":"printf_proposal_request","tenant_id":"t1",)"
            R"("workspace_id":"w1","device_id":"0B6F8A4E4C1D4B598D3E2A7F9C6E5D10",)"
            R"("session_id":"11111111-2222-4333-8444-555555555555","request_id":")" +
                request_id +
                R"(","selection":{"proposal_id":"8d2f0a6c-3b1e-4f5a-9c7d-1e2f3a4b5c6d",)"
                R"("revision":1,"previous_digest":null,"literal":"ORVEX_REVIEW_OK",)"
                R"("timeout_seconds":30,"output_limit_bytes":4096},)"
                R"("accepted_revision_id":"{BBBBBBBB-0000-4000-8000-000000000002}",)"
                R"("target_binding_id":"aaaaaaaa-0000-4000-8000-000000000001",)"
                R"("policy_revision_id":"cccccccc-0000-4000-8000-000000000003",)"
                R"("policy_generation":7,"policy_digest":")" +
                std::string(64, 'd') + R"(","executable_digest":")" + kExecutable +
                R"(","issued_at":1700000000})");

  // Two calls differ only in the request identifier.
  auto again = terminal_proposal::request(kScope, kDevice, kSession, selection(), target_reply(),
                                          policy_reply(), kExecutable, kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)["request_id"], (*record)["request_id"]);
  (*again)["request_id"] = request_id;
  EXPECT_EQ(core::json::write(*again), core::json::write(*record));
}

// The order is selection, then target, then references, then policy, and the first failure decides
// the sentence. Rows that break several things at once show which check comes first.
TEST(ProposalRequest, ChecksRunInOrder) {
  const std::string target = "A current accepted session target is required.";
  const std::string references = "Proposal references unavailable.";
  const std::string policy = "A published policy reference is required.";
  // A generation must be a JSON integer from 1 to 2^53 - 1. So 9007199254740991 passes and the
  // next number does not, and 7.0 and "7" are refused although they look like seven.
  struct Case {
    std::string name;
    std::function<void(Value& target, Value& policy, Selection&, std::string& digest)> change;
    std::string result;  // "ok" or the sentence
  } cases[] = {
      {"as served", [](auto&, auto&, auto&, auto&) {}, "ok"},
      {"generation 2^53 - 1",
       [](auto&, Value& p, auto&, auto&) { p["published"]["generation"] = 9007199254740991ull; },
       "ok"},
      {"bad selection before everything",
       [](Value& t, Value& p, Selection& s, auto&) {
         // With both replies null, every later check would fail as well. Getting the selection's
         // sentence shows that it is judged before either reply is looked at.
         t = nullptr;
         p = nullptr;
         s.timeout_seconds = 0;
       },
       "Only the finite public diagnostic proposal is supported."},
      {"status Current", [](Value& t, auto&, auto&, auto&) { t["status"] = "Current"; }, target},
      {"not accepted", [](Value& t, auto&, auto&, auto&) { t["target"]["accepted"] = false; },
       target},
      {"accepted as text", [](Value& t, auto&, auto&, auto&) { t["target"]["accepted"] = "true"; },
       target},
      {"another session",
       [](Value& t, auto&, auto&, auto&) {
         // Only the first digit differs, so the value is still a well-formed UUID and is refused
         // purely for not being the requested session.
         t["binding"]["session_id"] = "21111111-2222-4333-8444-555555555555";
       },
       target},
      {"device in another case",
       [](Value& t, auto&, auto&, auto&) {
         // The same device in lowercase. Identifiers are compared as text and not as UUID values,
         // so this counts as another device.
         t["binding"]["device_id"] = "0b6f8a4e4c1d4b598d3e2a7f9c6e5d10";
       },
       target},
      {"another workspace",
       [](Value& t, auto&, auto&, auto&) { t["binding"]["workspace_id"] = "w2"; }, target},
      {"revision differs from the binding",
       [](Value& t, auto&, auto&, auto&) {
         // Well-formed but ending in 9 where the binding ends in 1, so just the comparison of the
         // two can fail.
         t["target"]["revision_id"] = "aaaaaaaa-0000-4000-8000-000000000009";
       },
       target},
      {"executable digest in upper case",
       [](auto&, auto&, auto&, std::string& d) { d = std::string(64, 'E'); }, target},
      {"no target at all", [](Value& t, auto&, auto&, auto&) { t = Value::object(); }, target},
      {"both identifiers missing",
       [](Value& t, auto&, auto&, auto&) {
         // With both gone the two sides still agree, so the target check lets this pass and the
         // references check refuses it. Removing only one would give the target sentence instead.
         t["target"].erase("revision_id");
         t["binding"].erase("binding_id");
       },
       references},
      {"binding identifier no UUID",
       [](Value& t, auto&, auto&, auto&) {
         // Both sides get the same text so that they match, which leaves the UUID form as the only
         // reason for refusal.
         t["binding"]["binding_id"] = "b1";
         t["target"]["revision_id"] = "b1";
       },
       references},
      {"accepted revision missing",
       [](Value& t, auto&, auto&, auto&) { t["binding"].erase("accepted_revision_id"); },
       references},
      {"no published policy", [](auto&, Value& p, auto&, auto&) { p.erase("published"); },
       references},
      {"policy revision no UUID",
       [](auto&, Value& p, auto&, auto&) { p["published"]["revision_id"] = 5; }, references},
      {"generation 0", [](auto&, Value& p, auto&, auto&) { p["published"]["generation"] = 0; },
       policy},
      {"generation 2^53",
       [](auto&, Value& p, auto&, auto&) { p["published"]["generation"] = 9007199254740992ull; },
       policy},
      {"negative generation",
       [](auto&, Value& p, auto&, auto&) { p["published"]["generation"] = -7; }, policy},
      {"generation 7.0", [](auto&, Value& p, auto&, auto&) { p["published"]["generation"] = 7.0; },
       policy},
      {"generation as text",
       [](auto&, Value& p, auto&, auto&) { p["published"]["generation"] = "7"; }, policy},
      {"policy digest in upper case",
       [](auto&, Value& p, auto&, auto&) { p["published"]["digest"] = std::string(64, 'D'); },
       policy},
      {"policy digest missing",
       [](auto&, Value& p, auto&, auto&) { p["published"].erase("digest"); }, policy},
  };
  for (const auto& c : cases) {
    // Both replies are built again for each row, because the changes edit or erase members in
    // place.
    Value t = target_reply();
    Value p = policy_reply();
    Selection s = selection();
    std::string digest = kExecutable;
    c.change(t, p, s, digest);
    const auto record =
        terminal_proposal::request(kScope, kDevice, kSession, std::move(s), t, p, digest, kNow);
    EXPECT_EQ(record ? "ok" : record.error(), c.result) << c.name;
  }
}

// ---- Proposal preparation against the local service -------------------------------------

using test_support::IdentityService;

// A signed-in user with an enrolled device and a registered session.
struct Prepared {
  // The steps depend on one another: enrolling needs the signed-in user, and registering a session
  // needs the device identifier that enrolling returned. EXPECT is used because ASSERT returns
  // from the function, which a constructor does not allow.
  Prepared() {
    EXPECT_TRUE(s.sign_in());
    auto enrolled = terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
    EXPECT_TRUE(enrolled.has_value()) << enrolled.error();
    device = *enrolled;
    device_id = device["device_id"];
    auto session = terminal_identity::terminal_register_session(s.env(), "main", s.origin(),
                                                                s.scope, device_id);
    EXPECT_TRUE(session.has_value()) << session.error();
    session_id = (*session)["session_id"];
  }
  // Lets a test swap one ingredient while the rest stays valid: the environment for its clock or
  // cancel flag, the selection, or the inspection with its hook. An empty inspection means the
  // system's printf.
  core::Result<Value> prepare(const terminal_identity::Environment& env,
                              Selection chosen = selection(),
                              const terminal_proposal::InspectionTarget& inspection = {}) {
    return terminal_proposal::terminal_proposal_prepare(env, "main", s.origin(), s.scope, device_id,
                                                        session_id, std::move(chosen), inspection);
  }
  core::Result<Value> prepare() { return prepare(s.env()); }

  IdentityService s;
  // Kept whole as enrolment returned it, so that tests can copy it and alter one member to make up
  // device lists.
  Value device;
  std::string device_id;
  std::string session_id;
};

TEST(ProposalPrepare, SignsWhatTheServiceVerifiesUnderTheReviewDomain) {
  Prepared p;
  const auto prepared = p.prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The result is exactly the record and its signature, with the record first; it is posted to the
  // service in this form below.
  ASSERT_EQ(prepared->size(), 2u);
  const Value& request = (*prepared)["request"];
  EXPECT_EQ(prepared->begin().key(), "request");
  EXPECT_EQ(request["kind"], "printf_proposal_request");
  EXPECT_EQ(request["device_id"], p.device_id);
  EXPECT_EQ(request["session_id"], p.session_id);
  EXPECT_TRUE(request["selection"].contains("previous_digest"));
  EXPECT_TRUE(request["selection"]["previous_digest"].is_null());
  // A second inspection gives the expected digest, which ties the signed record to the program on
  // this machine.
  EXPECT_EQ(request["executable_digest"], terminal_proposal::inspect_executable().value());
  EXPECT_EQ((*prepared)["signature"].get<std::string>().size(), 86u);

  // The service checks the signature over the domain line, a line feed and its own canonical
  // text of the record as it arrives.
  const std::string route = p.s.scope_path() + "/proposal-requests";
  // The prepared value is sent untouched. Acceptance by the service shows that both sides arrive
  // at the same canonical text.
  const auto accepted = p.s.client->terminal_json(p.s.origin(), route, *prepared);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ((*accepted)["accepted"], true);
  // Fetched right after the accepted request, so the last entry belongs to it.
  const Value log = p.s.signature_log();
  const Value& last = log.back();
  EXPECT_EQ(last["kind"], "proposal");
  // Spells out the signed text in full. If the domain line, the single line feed or the canonical
  // form changed on one side only, signatures would stop matching.
  EXPECT_EQ(last["text"], "orvex-command-review-request-v1\n" +
                              terminal_identity::canonical_limited(request, 65'536).value());

  // Any change to the record, or a signature without the domain line, is refused.
  Value changed = *prepared;
  // The new literal is one that validation accepts, so the refusal comes from the signature no
  // longer covering the record.
  changed["request"]["selection"]["literal"] = "Orvex Ruvidir";
  EXPECT_EQ(p.s.client->terminal_json(p.s.origin(), route, changed).error(),
            "Terminal metadata request denied (400).");
  // Creation is forbidden so that this gets the enrolled key or nothing. A newly made key would be
  // refused for being unknown, which would prove nothing about the domain line.
  auto key = terminal_identity::load_key(p.s.env().vault, p.s.key_for(p.s.scope).service,
                                         p.s.key_for(p.s.scope).account,
                                         terminal_identity::KeyCreation::forbidden);
  ASSERT_TRUE(key.has_value());
  Value undomained = *prepared;
  // Same key and same record as the accepted request, with just the domain line left out of the
  // signed text.
  undomained["signature"] = terminal_identity::sign_text(
      *key, terminal_identity::canonical_limited(request, 65'536).value());
  EXPECT_EQ(p.s.client->terminal_json(p.s.origin(), route, undomained).error(),
            "Terminal metadata request denied (400).");

  // Two preparations differ in the request id and so in the signature.
  const auto second = p.prepare();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)["request"]["request_id"], request["request_id"]);
  EXPECT_NE((*second)["signature"], (*prepared)["signature"]);
}

// A service that goes silent holds none of the identity calls: the call's cancel flag, raised
// while its request waits, ends it at once (the requests have no time limit of their own).
TEST(IdentityCalls, ACancelEndsAServiceWaitAtOnce) {
  Prepared p;
  struct Case {
    std::string route;  // the one that stays silent
    std::function<core::Result<Value>(const terminal_identity::Environment&)> call;
  };
  const std::string path = p.s.scope_path();
  // Preparing makes four kinds of request, and each is silenced in turn; enrolling and registering
  // are covered by one route each. The calls take the environment as an argument because the
  // cancel flag is attached to it row by row.
  const std::vector<Case> cases = {
      {path + "/devices", [&](const auto& env) { return p.prepare(env); }},
      {path + "/sessions/" + p.session_id + "/target",
       [&](const auto& env) { return p.prepare(env); }},
      {path + "/policies", [&](const auto& env) { return p.prepare(env); }},
      {"/api/auth/me", [&](const auto& env) { return p.prepare(env); }},
      {path + "/devices/challenge",
       [&](const auto& env) {
         return terminal_identity::terminal_enroll_device(env, "main", p.s.origin(), p.s.scope);
       }},
      {path + "/sessions",
       [&](const auto& env) {
         return terminal_identity::terminal_register_session(env, "main", p.s.origin(), p.s.scope,
                                                             p.device_id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Holds the answer back for 60 seconds, well past the 15 allowed below. A call that sat the
    // delay out could not pass.
    p.s.service.script({{"path", c.route}}, {{"head_delay_ms", 60'000}}, true);
    core::CancelFlag cancel;
    terminal_identity::Environment env = p.s.env();
    env.cancel = &cancel;
    // The setup in Prepared has already used some of these routes, so a new request shows as a
    // rise in the count and not as a count above zero.
    const std::size_t before = p.s.service.requests(c.route).size();
    const auto started = std::chrono::steady_clock::now();
    // Raises the flag once the silent route has been asked, so that a wait in progress is
    // interrupted and not a call that has yet to start. The loop gives up after 1000 pauses of 10
    // ms, about 10 seconds, and raises the flag anyway so that the call cannot hang on.
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && p.s.service.requests(c.route).size() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel.raise();
    });
    const auto got = c.call(env);
    // Must come before the ASSERT below. That returns from the test on failure, and destroying a
    // thread that has not been joined ends the whole program.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Unable to reach the API: the request was cancelled");
    // 15 seconds leaves room for the canceller's 10 and still lies far below the 60-second delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

TEST(ProposalPrepare, ServiceAnswersThatRefuse) {
  const std::string key_mismatch = "The enrolled device key does not match this application.";
  struct Case {
    std::string name;
    // Names a reply and the members to alter in it; "$delete" lists members to drop. It receives
    // the enrolled device because its identifier and key are known only once the row is running.
    std::function<Value(const Value& device)> overrides;
    std::string result;
    // Tells how far preparation got. Device and owner problems end it before the policies are
    // asked for, whereas a stale or unaccepted target is noticed only when the record is built,
    // after both replies are in.
    bool policies_fetched = true;
  } cases[] = {
      {"another entry before the matching one",
       [](const Value& d) {
         // Placed ahead of the real entry with a different identifier, so the search has to go on
         // past an entry that does not match.
         Value other = d;
         other["device_id"] = "1b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10";
         return Value{{"devices", {{"devices", Value::array({other, d})}}}};
       },
       "ok"},
      {"device suspended",
       [](const Value& d) {
         // Identifier and key both match here, yet a suspended device is answered with the same
         // sentence as a wrong key.
         Value other = d;
         other["status"] = "suspended";
         return Value{{"devices", {{"devices", Value::array({other})}}}};
       },
       key_mismatch, false},
      {"device with another key",
       [](const Value& d) {
         Value other = d;
         other["public_key"] = std::string(43, 'A');
         return Value{{"devices", {{"devices", Value::array({other})}}}};
       },
       key_mismatch, false},
      {"no device list",
       [](const Value&) {
         return Value{{"devices", {{"$delete", {"devices"}}}}};
       },
       key_mismatch, false},
      {"session of another owner",
       [](const Value&) {
         // Everything but the owner still fits the session, so the comparison with the signed-in
         // user is what fails.
         return Value{{"target", {{"binding", {{"owner_id", "u-bob"}}}}}};
       },
       "Proposal session identity mismatch.", false},
      {"target not current",
       [](const Value&) {
         return Value{{"target", {{"status", "stale"}}}};
       },
       "A current accepted session target is required."},
      {"target not accepted",
       [](const Value&) {
         return Value{{"target", {{"target", {{"accepted", false}}}}}};
       },
       "A current accepted session target is required."},
      {"no published policy",
       [](const Value&) {
         return Value{{"policies", {{"$delete", {"published"}}}}};
       },
       "Proposal references unavailable."},
      {"policy generation 0",
       [](const Value&) {
         return Value{{"policies", {{"published", {{"generation", 0}}}}}};
       },
       "A published policy reference is required."},
  };
  for (const auto& c : cases) {
    Prepared p;
    // Applied after the setup, so enrolling and registering still see regular replies and only the
    // preparation meets the altered one.
    p.s.override(c.overrides(p.device));
    const auto prepared = p.prepare();
    EXPECT_EQ(prepared ? "ok" : prepared.error(), c.result) << c.name;
    // The count covers the service's whole life, setup included; a zero therefore also relies on
    // enrolling and registering not fetching policies.
    EXPECT_EQ(p.s.count("/policies"), c.policies_fetched ? 1u : 0u) << c.name;
  }
}

TEST(ProposalPrepare, LocalFailuresAroundTheServiceCalls) {
  // One setup serves all the rows, because none of these failures may leave anything behind that
  // spoils the next call.
  Prepared p;
  struct Case {
    std::string name;
    std::function<core::Result<Value>()> call;
    std::string sentence;
  } cases[] = {
      {"executable missing",
       [&] { return p.prepare(p.s.env(), selection(), {.executable = "/usr/bin/no-such-printf"}); },
       "Diagnostic executable unavailable."},
      {"inspection fails as a job",
       [&] {
         terminal_proposal::InspectionTarget inspection;
         // An exception thrown in the middle of the inspection has to come back as an ordinary
         // error result and must not escape from the call.
         inspection.after_chunk = [](std::uint64_t) { throw std::runtime_error("worker failed"); };
         return p.prepare(p.s.env(), selection(), inspection);
       },
       "Diagnostic inspection unavailable."},
      {"clock before the epoch",
       [&] {
         // Five seconds before the epoch is a negative time, which the unsigned issued_at cannot
         // hold.
         core::FakeClock before{core::WallTime(std::chrono::seconds(-5))};
         // Declared after the clock because it keeps the clock's address; locals are destroyed in
         // reverse order, so the clock outlives it.
         core::Runtime runtime(core::RuntimeOptions{.workers = 2, .clock = &before});
         // Uses the same vault as the other rows, so the key is still found and the clock is the
         // only difference.
         return p.prepare(p.s.env(p.s.env().vault, runtime));
       },
       "Invalid clock."},
      {"no key for this workspace, and none made",
       [&] {
         // No device was enrolled for workspace "w9", so there is no key to load for it. The check
         // after the loop makes sure that preparing did not make one.
         return terminal_proposal::terminal_proposal_prepare(
             p.s.env(), "main", p.s.origin(), {"t1", "w9"}, p.device_id, p.session_id, selection());
       },
       "Device key is locked or unavailable. Unlock the OS credential store and retry."},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    EXPECT_EQ(result ? "prepared" : result.error(), c.sentence) << c.name;
  }
  EXPECT_FALSE(p.s.has_key({"t1", "w9"}));
  // The same setup still works after four failures, so none of them signed the user out or harmed
  // the key.
  EXPECT_TRUE(p.prepare().has_value());
}

TEST(ProposalPrepare, SignOutDuringInspectionIsNeverSigned) {
  Prepared p;
  terminal_proposal::InspectionTarget inspection;
  bool signed_out = false;
  // Signs out from within the inspection, after the earlier identity steps have succeeded. The
  // session must be checked again between hashing and signing, otherwise the result would carry a
  // signature for a session that has ended.
  inspection.after_chunk = [&](std::uint64_t) {
    if (!std::exchange(signed_out, true)) {
      EXPECT_TRUE(p.s.sign_out());
    }
  };
  const auto prepared = p.prepare(p.s.env(), selection(), inspection);
  // Makes sure the hook ran; without it the error below could have some other cause.
  EXPECT_TRUE(signed_out);
  EXPECT_EQ(prepared ? "signed" : prepared.error(), "Application session changed.");
}

TEST(ProposalPrepare, LocalChecksComeFirstAndReachNothing) {
  Prepared p;
  const terminal_identity::Scope bad{.tenant_id = ".", .workspace_id = "w1"};
  auto bad_selection = selection();
  bad_selection.literal = "id";
  // Any well-formed UUID will do as the device identifier in the last row. With a "0" appended it
  // is one digit too long, which makes the bad session identifier.
  const std::string uuid = p.session_id;
  // Each row puts right what the row before was refused for and keeps the later faults. This shows
  // the order: window, selection, scope, device identifier, session identifier.
  struct Case {
    std::string name;
    std::string window;
    terminal_identity::Scope scope;
    std::string device_id;
    std::string session_id;
    Selection chosen;
    std::string sentence;
  } cases[] = {
      {"another window, before the selection", "", bad, "x", "y", bad_selection,
       "Proposal preparation requires the main window."},
      {"bad selection, before the scope", "main", bad, "x", "y", bad_selection,
       "Only the finite public diagnostic proposal is supported."},
      {"bad scope", "main", bad, "x", "y", selection(), "Invalid terminal scope."},
      {"both identifiers invalid", "main", p.s.scope, "x", "y", selection(),
       "Invalid device identity."},
      {"session identifier invalid", "main", p.s.scope, uuid, uuid + "0", selection(),
       "Invalid session identity."},
  };
  // The setup has already filled the log, so the size is noted here and compared after the loop.
  const std::size_t before = p.s.service.log().size();
  for (const auto& c : cases) {
    const auto result = terminal_proposal::terminal_proposal_prepare(
        p.s.env(), c.window, p.s.origin(), c.scope, c.device_id, c.session_id, c.chosen);
    EXPECT_EQ(result ? "prepared" : result.error(), c.sentence) << c.name;
  }
  // An unchanged log shows that all five refusals were decided without a single request.
  EXPECT_EQ(p.s.service.log().size(), before);
}

// ---- The commands with their JSON arguments ----------------------------------------------

TEST(IdentityCommandArguments, ReadInTableOrderWithTheDispatcherMessages) {
  Prepared p;
  const auto env = p.s.env();
  // Valid as it stands; the row with an additional key works on a copy.
  const Value selection_json = selection().to_json();
  // The positional form, tenant first. One row uses the object form instead, to show the message
  // for an unknown member.
  const Value scope_json = Value::array({"t1", "w1"});
  using Command = core::Result<Value> (*)(const terminal_identity::Environment&, std::string_view,
                                          const Value&);
  // Arguments are read in a fixed order and the first problem is reported. Leaving out the origin
  // hides the bad scope of 5, and a bad scope hides both the missing deviceId and the numeric
  // sessionId. An unknown key at the top level, such as "extra", is ignored, while one inside the
  // scope or the selection is refused.
  struct Case {
    std::string name;
    Command command;
    // The top-level keys are in camel case, as in "deviceId", whereas members inside the scope and
    // the selection keep their underscores.
    Value args;
    std::string result;  // "ok" or the failure
  } cases[] = {
      {"enrol",
       terminal_identity::terminal_enroll_device_command,
       {{"origin", p.s.origin()}, {"scope", scope_json}, {"extra", 1}},
       "ok"},
      {"enrol without origin",
       terminal_identity::terminal_enroll_device_command,
       {{"scope", 5}},
       "command terminal_enroll_device missing required key origin"},
      {"enrol with origin as a number",
       terminal_identity::terminal_enroll_device_command,
       {{"origin", 5}, {"scope", 5}},
       "invalid args `origin` for command `terminal_enroll_device`: invalid type: integer `5`, "
       "expected a string"},
      {"enrol with a scope of three members",
       terminal_identity::terminal_enroll_device_command,
       {{"origin", p.s.origin()},
        {"scope", {{"tenant_id", "t1"}, {"workspace_id", "w1"}, {"x", 1}}}},
       "invalid args `scope` for command `terminal_enroll_device`: unknown field `x`, expected "
       "`tenant_id` or `workspace_id`"},
      {"register",
       terminal_identity::terminal_register_session_command,
       {{"origin", p.s.origin()}, {"scope", scope_json}, {"deviceId", p.device_id}},
       "ok"},
      {"register without a device",
       terminal_identity::terminal_register_session_command,
       {{"origin", p.s.origin()}, {"scope", scope_json}},
       "command terminal_register_session missing required key deviceId"},
      {"prepare",
       terminal_proposal::terminal_proposal_prepare_command,
       {{"origin", p.s.origin()},
        {"scope", scope_json},
        {"deviceId", p.device_id},
        {"sessionId", p.session_id},
        {"selection", selection_json}},
       "ok"},
      {"prepare with a seventh selection key",
       terminal_proposal::terminal_proposal_prepare_command,
       {{"origin", p.s.origin()},
        {"scope", scope_json},
        {"deviceId", p.device_id},
        {"sessionId", p.session_id},
        {"selection",
         [&] {
           // Adds the unknown key to a copy, because the plain "prepare" row needs selection_json
           // unchanged.
           Value v = selection_json;
           v["shell"] = "sh";
           return v;
         }()}},
       "invalid args `selection` for command `terminal_proposal_prepare`: unknown field `shell`, "
       "expected one of `proposal_id`, `revision`, `previous_digest`, `literal`, "
       "`timeout_seconds`, `output_limit_bytes`"},
      {"prepare with the positional selection",
       terminal_proposal::terminal_proposal_prepare_command,
       {{"origin", p.s.origin()},
        {"scope", scope_json},
        {"deviceId", p.device_id},
        {"sessionId", p.session_id},
        {"selection", Value::array({"8d2f0a6c-3b1e-4f5a-9c7d-1e2f3a4b5c6d", 1, nullptr,
                                    "ORVEX_REVIEW_READY", 5, 5})}},
       "ok"},
      {"prepare: the first bad argument wins",
       terminal_proposal::terminal_proposal_prepare_command,
       {{"origin", p.s.origin()}, {"scope", "w1"}, {"sessionId", 1}},
       "invalid args `scope` for command `terminal_proposal_prepare`: invalid type: string "
       "\"w1\", expected struct Scope"},
      {"arguments that are no object", terminal_proposal::terminal_proposal_prepare_command,
       Value::array(), "command terminal_proposal_prepare missing required key origin"},
  };
  for (const auto& c : cases) {
    // The window is "main" in every row, so the results depend on the arguments alone.
    const auto result = c.command(env, "main", c.args);
    EXPECT_EQ(result ? "ok" : result.error(), c.result) << c.name;
  }
}

}  // namespace
