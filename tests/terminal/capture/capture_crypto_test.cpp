#include "terminal/capture/capture_crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "terminal/capture/capture_support.h"

namespace {

using namespace terminal::capture_crypto;
using capture_test::binding;
using capture_test::bytes;
using capture_test::header;

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- Header and binding rules ----------------------------------------------------------------

TEST(RecordHeader, ValidationTable) {
  const WrapBinding b = binding();
  struct Case {
    const char* name;
    std::function<void(RecordHeader&)> change;
    RecordHeader::Payload payload;
    std::size_t payload_bytes;
    bool valid;
  };
  using P = RecordHeader::Payload;
  const auto output = header(b, 2, 1, RecordKind::output, 10, 20);
  const std::vector<Case> cases = {
      {"output of its range", [](RecordHeader&) {}, P::known, 10, true},
      {"output length differs from range", [](RecordHeader&) {}, P::known, 9, false},
      {"output of 4096", [](RecordHeader& h) { h.end_offset = h.start_offset + 4096; }, P::known,
       4096, true},
      {"output of 4097", [](RecordHeader& h) { h.end_offset = h.start_offset + 4097; }, P::known,
       4097, false},
      {"output unknown payload of 4097",
       [](RecordHeader& h) { h.end_offset = h.start_offset + 4097; }, P::unknown, 0, true},
      {"empty output at one offset", [](RecordHeader& h) { h.end_offset = h.start_offset; },
       P::known, 0, true},
      {"end before start", [](RecordHeader& h) { h.end_offset = 9; }, P::unknown, 0, false},
      {"event index 0", [](RecordHeader& h) { h.event_index = 0; }, P::unknown, 0, false},
      {"version 2", [](RecordHeader& h) { h.version = 2; }, P::unknown, 0, false},
      {"origin 512", [](RecordHeader& h) { h.origin = std::string(512, 'o'); }, P::unknown, 0,
       true},
      {"origin 513", [](RecordHeader& h) { h.origin = std::string(513, 'o'); }, P::unknown, 0,
       false},
      {"empty owner", [](RecordHeader& h) { h.owner_id.clear(); }, P::unknown, 0, false},
      {"tenant 129", [](RecordHeader& h) { h.tenant_id = std::string(129, 't'); }, P::unknown, 0,
       false},
      {"workspace 128", [](RecordHeader& h) { h.workspace_id = std::string(128, 'w'); }, P::unknown,
       0, true},
      {"session not a uuid", [](RecordHeader& h) { h.session_id = "session"; }, P::unknown, 0,
       false},
      {"recording braced uuid",
       [](RecordHeader& h) { h.recording_id = "{7D9F0C2E-5B1A-4E3F-8A6B-2C4D6E8F0A1B}"; },
       P::unknown, 0, true},
      {"recording urn uuid",
       [](RecordHeader& h) { h.recording_id = "urn:uuid:7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b"; },
       P::unknown, 0, true},
      {"empty resource id", [](RecordHeader& h) { h.resource_id = ""; }, P::unknown, 0, false},
      {"resource id 128", [](RecordHeader& h) { h.resource_id = std::string(128, 'r'); },
       P::unknown, 0, true},
      {"output with paused reason", [](RecordHeader& h) { h.gap_reason = GapReason::paused; },
       P::unknown, 0, false},
      {"gap without reason", [](RecordHeader& h) { h.kind = RecordKind::gap; }, P::unknown, 0,
       false},
      {"gap with payload",
       [](RecordHeader& h) {
         h.kind = RecordKind::gap;
         h.gap_reason = GapReason::paused;
       },
       P::known, 1, false},
      {"secret_input gap anywhere",
       [](RecordHeader& h) {
         h.kind = RecordKind::gap;
         h.gap_reason = GapReason::secret_input;
       },
       P::known, 0, true},
      {"snapshot with reason",
       [](RecordHeader& h) {
         h.kind = RecordKind::snapshot;
         h.end_offset = h.start_offset;
         h.gap_reason = GapReason::inferred_boundary;
       },
       P::unknown, 0, false},
      {"snapshot empty payload",
       [](RecordHeader& h) {
         h.kind = RecordKind::snapshot;
         h.end_offset = h.start_offset;
       },
       P::known, 0, false},
      {"snapshot empty payload not yet known",
       [](RecordHeader& h) {
         h.kind = RecordKind::snapshot;
         h.end_offset = h.start_offset;
       },
       P::unknown, 0, true},
      {"snapshot over a range", [](RecordHeader& h) { h.kind = RecordKind::snapshot; }, P::known, 3,
       false},
      {"end over a range", [](RecordHeader& h) { h.kind = RecordKind::end; }, P::known, 0, false},
      {"end with payload",
       [](RecordHeader& h) {
         h.kind = RecordKind::end;
         h.end_offset = h.start_offset;
       },
       P::known, 1, false},
  };
  for (const auto& c : cases) {
    RecordHeader h = output;
    c.change(h);
    auto r = h.validate(c.payload, c.payload_bytes);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "Invalid recording header.") << c.name;
    }
  }
}

TEST(RecordHeader, BeforeConsentOnlyOpensTheRecording) {
  const WrapBinding b = binding();
  struct Case {
    std::uint64_t index, start, end;
    bool valid;
  };
  for (const Case& c : {Case{1, 0, 4096, true}, Case{1, 0, 1, true}, Case{2, 0, 4096, false},
                        Case{1, 1, 4096, false}, Case{1, 0, 0, false}}) {
    auto h = header(b, c.index, 0, RecordKind::gap, c.start, c.end, GapReason::before_consent);
    EXPECT_EQ(h.validate(RecordHeader::Payload::known, 0).has_value(), c.valid)
        << c.index << " " << c.start << " " << c.end;
  }
}

TEST(WrapBinding, ValidationEqualityAndText) {
  const WrapBinding b = binding();
  EXPECT_TRUE(b.validate());
  EXPECT_EQ(*b.aad(), R"({"version":1,"origin":"https://app.example.com","owner_id":"user-1",)"
                      R"("tenant_id":"tenant-1","workspace_id":"workspace-1",)"
                      R"("session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",)"
                      R"("recording_id":"7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b"})");
  for (auto change : std::vector<std::function<void(WrapBinding&)>>{
           [](WrapBinding& x) { x.version = 2; }, [](WrapBinding& x) { x.origin += "/"; },
           [](WrapBinding& x) { x.session_id = std::string(capture_test::kOtherSession); }}) {
    WrapBinding other = b;
    change(other);
    EXPECT_NE(other, b);
  }
  WrapBinding bad = b;
  bad.recording_id = "not-a-uuid";
  EXPECT_EQ(bad.validate().error(), "Invalid recording key binding.");
}

TEST(RecordHeader, CompactTextEscapesLikeTheJsonWriter) {
  WrapBinding b = binding();
  b.owner_id = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9", 16);
  auto h = header(b, 3, 9, RecordKind::gap, 4, 8, GapReason::inferred_boundary);
  h.resource_id = "r";
  EXPECT_EQ(*h.aad(),
            R"({"version":1,"origin":"https://app.example.com",)"
            "\"owner_id\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\","
            R"("tenant_id":"tenant-1","workspace_id":"workspace-1",)"
            R"("session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",)"
            R"("recording_id":"7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b",)"
            R"("event_index":3,"sequence":9,"kind":"gap","gap_reason":"inferred_boundary",)"
            R"("wall_time_ms":1700000000003,"monotonic_ns":3000,"resource_id":"r",)"
            R"("start_offset":4,"end_offset":8})");
  EXPECT_EQ(h.to_json().dump(-1, ' ', false), *h.aad());

  b.owner_id = "\xc3";  // not UTF-8
  EXPECT_EQ(header(b, 1, 0, RecordKind::output, 0, 0).aad().error(), "Invalid recording header.");
  EXPECT_EQ(b.aad().error(), "Invalid recording key binding.");
}

// ---- Strict readers ------------------------------------------------------------------------

TEST(RecordReaders, AcceptTheLenientFormsAndRefuseTheRest) {
  const std::string nonce = "[1,2,3,4,5,6,7,8,9,10,11,12]";
  const std::string header_object =
      R"({"version":1,"origin":"o","owner_id":"u","tenant_id":"t","workspace_id":"w",)"
      R"("session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",)"
      R"("recording_id":"7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b","event_index":1,"sequence":0,)"
      R"("kind":"output","gap_reason":null,"wall_time_ms":5,"monotonic_ns":6,"resource_id":null,)"
      R"("start_offset":0,"end_offset":0})";
  auto record = [&](const std::string& header, const std::string& n = "",
                    const std::string& ct = "[0,255]") {
    return R"({"header":)" + header + R"(,"nonce":)" + (n.empty() ? nonce : n) +
           R"(,"ciphertext_and_tag":)" + ct + "}";
  };
  auto replace = [&](std::string from, std::string to) {
    std::string h = header_object;
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  auto without_optionals = [&] {
    std::string h = header_object;
    for (std::string gone : {",\"gap_reason\":null", ",\"resource_id\":null"})
      h.erase(h.find(gone), gone.size());
    return h;
  };
  struct Case {
    const char* name;
    std::string frame;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"compact", record(header_object), true},
      {"white space around and inside",
       " \n" + record(replace(",\"sequence\":0", " , \"sequence\" : 0 ")) + "\t\r ", true},
      {"keys in another order",
       R"({"ciphertext_and_tag":[0],"nonce":)" + nonce + R"(,"header":)" + header_object + "}",
       true},
      {"optional members left out", record(without_optionals()), true},
      {"kind as a one-key object",
       record(replace(R"("kind":"output")", R"("kind":{"output":null})")), true},
      {"escaped key name", record(replace(R"("sequence")", R"("seq\u0075ence")")), true},
      {"array form of everything",
       R"([["1","o","u","t","w","0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10","7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b",1,0,"output",null,5,6,null,0,0],)" +
           nonce + ",[]]",
       false},  // version given as a string
      {"array form of everything, numbers",
       R"([[1,"o","u","t","w","0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10","7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b",1,0,"output",null,5,6,null,0,0],)" +
           nonce + ",[]]",
       true},
      {"short array form", R"([1,"o"])", false},
      {"nonce of 11", record(header_object, "[1,2,3,4,5,6,7,8,9,10,11]"), false},
      {"nonce of 13", record(header_object, "[1,2,3,4,5,6,7,8,9,10,11,12,13]"), false},
      {"byte of 256", record(header_object, "", "[256]"), false},
      {"byte 1.0", record(header_object, "", "[1.0]"), false},
      {"byte 1e1", record(header_object, "", "[1e1]"), false},
      {"byte -0", record(header_object, "", "[-0]"), false},
      {"byte with leading zero", record(header_object, "", "[01]"), false},
      {"byte of four digits", record(header_object, "", "[0255]"), false},
      {"trailing comma", record(header_object, "", "[1,]"), false},
      {"unknown key", record(replace(R"("sequence":0)", R"("sequence":0,"note":1)")), false},
      {"repeated key", record(replace(R"("sequence":0)", R"("sequence":0,"sequence":0)")), false},
      {"missing key", record(replace(R"("sequence":0,)", "")), false},
      {"unknown kind", record(replace(R"("kind":"output")", R"("kind":"input")")), false},
      {"sequence 1.5", record(replace(R"("sequence":0)", R"("sequence":1.5)")), false},
      {"sequence negative", record(replace(R"("sequence":0)", R"("sequence":-1)")), false},
      {"sequence beyond 64 bits",
       record(replace(R"("sequence":0)", R"("sequence":18446744073709551616)")), false},
      {"sequence at 64 bits",
       record(replace(R"("sequence":0)", R"("sequence":18446744073709551615)")), true},
      {"version 256", record(replace(R"("version":1)", R"("version":256)")), false},
      {"trailing characters", record(header_object) + "x", false},
      {"two values", record(header_object) + record(header_object), false},
      {"raw control character in a string", record(replace(R"("o")", "\"o\x01\"")), false},
      {"invalid UTF-8 in a string", record(replace(R"("o")", "\"o\xff\"")), false},
      {"lone surrogate escape", record(replace(R"("o")", R"("\ud800")")), false},
      {"surrogate pair escape", record(replace(R"("o")", R"("\ud83d\ude00")")), true},
  };
  for (const auto& c : cases) {
    auto parsed = EncryptedRecord::parse(bytes(c.frame));
    EXPECT_EQ(parsed.has_value(), c.readable) << c.name << ": " << c.frame;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "Recording event invalid.") << c.name;
    }
  }
  auto escaped = EncryptedRecord::parse(bytes(record(replace(R"("o")", R"("\ud83d\ude00")"))));
  EXPECT_EQ(escaped->header.origin, "\xf0\x9f\x98\x80");
  auto absent = EncryptedRecord::parse(bytes(cases[3].frame));
  EXPECT_FALSE(absent->header.gap_reason);
  EXPECT_FALSE(absent->header.resource_id);
}

TEST(RecordReaders, KeyFrameRoundTrip) {
  WrappedDek w{
      .binding = binding(), .nonce = {}, .ciphertext_and_tag = std::vector<std::uint8_t>(48, 200)};
  w.nonce[0] = 255;
  auto text = *w.to_compact();
  EXPECT_EQ(*WrappedDek::parse(bytes(text)), w);
  EXPECT_EQ(WrappedDek::parse(bytes(text + ",")).error(), "Recording key invalid.");
}

// ---- Sealing and opening -------------------------------------------------------------------

struct Sealed {
  RecordingCipher cipher;
  std::vector<EncryptedRecord> records;
};

TEST(RecordingCipher, SealOrderRulesTable) {
  const WrapBinding b = binding();
  struct Case {
    const char* name;
    std::vector<RecordHeader> headers;
    std::string last_error;  // empty: all seal
  };
  const auto other = binding(capture_test::kRecording, capture_test::kOtherSession);
  const std::vector<Case> cases = {
      {"first with index 0",
       {header(b, 0, 0, RecordKind::output, 0, 0)},
       "Invalid recording header."},
      {"first with index 2",
       {header(b, 2, 0, RecordKind::output, 0, 0)},
       "Recording event order mismatch."},
      {"equal sequences",
       {header(b, 1, 5, RecordKind::output, 0, 0), header(b, 2, 5, RecordKind::output, 0, 0)},
       ""},
      {"sequence going back",
       {header(b, 1, 5, RecordKind::output, 0, 0), header(b, 2, 4, RecordKind::output, 0, 0)},
       "Recording event order mismatch."},
      {"index skipped",
       {header(b, 1, 0, RecordKind::output, 0, 0), header(b, 3, 0, RecordKind::output, 0, 0)},
       "Recording event order mismatch."},
      {"another session",
       {header(b, 1, 0, RecordKind::output, 0, 0), header(other, 2, 0, RecordKind::output, 0, 0)},
       "Recording scope mismatch."},
      {"after the end",
       {header(b, 1, 0, RecordKind::end, 0, 0), header(b, 2, 0, RecordKind::output, 0, 0)},
       "Recording reopen is read-only until nonce recovery."},
  };
  for (const auto& c : cases) {
    auto cipher = *RecordingCipher::create();
    core::Result<EncryptedRecord> last = core::fail("none");
    for (const auto& h : c.headers) last = cipher.seal(h, {});
    if (c.last_error.empty()) {
      EXPECT_TRUE(last) << c.name << ": " << last.error();
    } else {
      ASSERT_FALSE(last) << c.name;
      EXPECT_EQ(last.error(), c.last_error) << c.name;
    }
  }
}

TEST(RecordingCipher, SealAndOpenRoundTripAndTamper) {
  const WrapBinding b = binding();
  auto cipher = *RecordingCipher::create();
  const std::string payload = "ls -la\r\n";
  auto h = header(b, 1, 1, RecordKind::output, 0, payload.size());
  auto sealed = cipher.seal(h, bytes(payload));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->ciphertext_and_tag.size(), payload.size() + 16);
  EXPECT_EQ(cipher.next_event_index(), 2u);
  EXPECT_EQ(cipher.binding(), b);
  EXPECT_EQ(text_of(*cipher.open(h, *sealed)), payload);

  // A header rewritten with other key order and spacing opens: the AAD is derived anew.
  auto text = *sealed->to_compact();
  std::string reordered = text;
  const std::string seq = "\"sequence\":1,";
  reordered.erase(reordered.find(seq), seq.size());
  reordered.insert(reordered.find("\"end_offset\""), " \"sequence\" : 1 ,");
  auto reparsed = EncryptedRecord::parse(bytes(reordered));
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(text_of(*cipher.open(reparsed->header, *reparsed)), payload);

  struct Case {
    const char* name;
    std::function<void(EncryptedRecord&, RecordHeader&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"expected header differs", [](EncryptedRecord&, RecordHeader& e) { e.wall_time_ms++; },
       "Recording binding mismatch."},
      {"stored wall time changed",
       [](EncryptedRecord& r, RecordHeader& e) { e.wall_time_ms = ++r.header.wall_time_ms; },
       "Recording authentication failed."},
      {"stored resource id set",
       [](EncryptedRecord& r, RecordHeader& e) { e.resource_id = r.header.resource_id = "res"; },
       "Recording authentication failed."},
      {"nonce changed", [](EncryptedRecord& r, RecordHeader&) { r.nonce[11] ^= 1; },
       "Recording authentication failed."},
      {"ciphertext changed",
       [](EncryptedRecord& r, RecordHeader&) { r.ciphertext_and_tag[0] ^= 1; },
       "Recording authentication failed."},
      {"tag of 15 bytes",
       [](EncryptedRecord& r, RecordHeader&) { r.ciphertext_and_tag.resize(15); },
       "Invalid encrypted recording event."},
      {"header invalid before decryption",
       [](EncryptedRecord& r, RecordHeader& e) { e.event_index = r.header.event_index = 0; },
       "Invalid recording header."},
      {"range no longer the payload length",
       [](EncryptedRecord& r, RecordHeader& e) { e.end_offset = ++r.header.end_offset; },
       "Recording authentication failed."},
  };
  for (const auto& c : cases) {
    EncryptedRecord r = *sealed;
    RecordHeader expected = r.header;
    c.change(r, expected);
    auto opened = cipher.open(expected, r);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }

  // Another data key cannot open it.
  auto stranger = *RecordingCipher::create();
  EXPECT_EQ(stranger.open(h, *sealed).error(), "Recording authentication failed.");
}

TEST(RecordingCipher, PayloadLimitsAndOutputSize) {
  const WrapBinding b = binding();
  auto cipher = *RecordingCipher::create();
  EXPECT_TRUE(
      cipher.seal(header(b, 1, 1, RecordKind::output, 0, 4096), std::vector<std::uint8_t>(4096)));
  EXPECT_EQ(
      cipher.seal(header(b, 2, 1, RecordKind::output, 0, 4097), std::vector<std::uint8_t>(4097))
          .error(),
      "Invalid recording header.");
  EXPECT_EQ(cipher
                .seal(header(b, 2, 1, RecordKind::snapshot, 0, 0),
                      std::vector<std::uint8_t>(kMaxPayloadBytes + 1))
                .error(),
            "Recording event exceeds limit.");
  EXPECT_TRUE(cipher.seal(header(b, 2, 1, RecordKind::snapshot, 0, 0),
                          std::vector<std::uint8_t>(kMaxPayloadBytes)));
}

TEST(RecordingCipher, NonceDrawsAndRandomFailures) {
  const WrapBinding b = binding();
  // A source that always yields the same bytes: the first seal takes the nonce, the second
  // collides four times.
  auto repeating = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0x5a);
    return true;
  };
  int draws = 0;
  auto counting = [&](std::span<std::uint8_t> out) {
    ++draws;
    return repeating(out);
  };
  auto cipher = RecordingCipher::writable(core::SecretBytes(32, 1), counting);
  EXPECT_TRUE(cipher.seal(header(b, 1, 0, RecordKind::output, 0, 0), {}));
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(cipher.seal(header(b, 2, 0, RecordKind::output, 0, 0), {}).error(),
            "Recording nonce unavailable.");
  EXPECT_EQ(draws, 5);
  EXPECT_EQ(cipher.next_event_index(), 2u);  // unchanged by the failed seal

  // Three collisions then a fresh nonce: the fourth draw is used.
  int n = 0;
  auto fourth_fresh = [&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), ++n >= 5 ? 0x11 : 0x5a);
    return true;
  };
  auto second = RecordingCipher::writable(core::SecretBytes(32, 1), fourth_fresh);
  EXPECT_TRUE(second.seal(header(b, 1, 0, RecordKind::output, 0, 0), {}));
  EXPECT_TRUE(second.seal(header(b, 2, 0, RecordKind::output, 0, 0), {}));

  auto broken = [](std::span<std::uint8_t>) { return false; };
  auto third = RecordingCipher::writable(core::SecretBytes(32, 1), broken);
  EXPECT_EQ(third.seal(header(b, 1, 0, RecordKind::output, 0, 0), {}).error(),
            "Recording nonce unavailable.");
  EXPECT_EQ(RecordingCipher::create(broken).error(), "Recording key unavailable.");
  EXPECT_EQ(RecordingCipher::writable(core::SecretBytes(31, 1)).key().error(),
            "Recording key unavailable.");
}

TEST(RecordingCipher, TheMillionAndFirstSealIsRefused) {
  const WrapBinding b = binding();
  auto cipher = *RecordingCipher::create();
  RecordHeader h = header(b, 1, 0, RecordKind::gap, 0, 0, GapReason::paused);
  for (std::uint64_t i = 1; i <= kMaxEvents; ++i) {
    h.event_index = i;
    ASSERT_TRUE(cipher.seal(h, {})) << i;
  }
  h.event_index = kMaxEvents + 1;
  EXPECT_EQ(cipher.seal(h, {}).error(), "Recording event quota reached.");
}

// ---- Key wrap ------------------------------------------------------------------------------

TEST(RecordingCipher, KeyWrapAndReadOnlyUnwrap) {
  const WrapBinding b = binding();
  const auto workspace = capture_test::workspace_key();
  auto cipher = *RecordingCipher::create();
  auto first = header(b, 1, 0, RecordKind::output, 0, 2);
  EXPECT_EQ(cipher.wrap_key(workspace, first).error(), "Recording key binding mismatch.");
  auto sealed = *cipher.seal(first, bytes("hi"));
  EXPECT_EQ(cipher.wrap_key(core::SecretBytes(31, 7), first).error(),
            "Workspace wrapping key invalid.");
  auto wrapped = cipher.wrap_key(workspace, first);
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->ciphertext_and_tag.size(), 48u);
  EXPECT_EQ(wrapped->binding, b);
  EXPECT_EQ(cipher.wrap_key(workspace, first).error(),
            "Recording key already wrapped or read-only.");

  auto reader = RecordingCipher::unwrap_read_only(workspace, b, *wrapped);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_FALSE(reader->writable());
  EXPECT_EQ(text_of(*reader->open(first, sealed)), "hi");
  EXPECT_EQ(reader->seal(header(b, 1, 0, RecordKind::output, 0, 0), {}).error(),
            "Recording reopen is read-only until nonce recovery.");
  EXPECT_EQ(reader->wrap_key(workspace, first).error(),
            "Recording key already wrapped or read-only.");

  struct Case {
    const char* name;
    std::function<void(WrapBinding&, WrappedDek&, core::SecretBytes&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"expected binding invalid",
       [](WrapBinding& e, WrappedDek&, core::SecretBytes&) { e.session_id = "x"; },
       "Invalid recording key binding."},
      {"frame for another session",
       [](WrapBinding&, WrappedDek& w, core::SecretBytes&) {
         w.binding.session_id = std::string(capture_test::kOtherSession);
       },
       "Recording key binding mismatch."},
      {"47 wrapped bytes",
       [](WrapBinding&, WrappedDek& w, core::SecretBytes&) { w.ciphertext_and_tag.pop_back(); },
       "Recording key binding mismatch."},
      {"workspace key of 33 bytes",
       [](WrapBinding&, WrappedDek&, core::SecretBytes& k) { k.push_back(0); },
       "Workspace wrapping key invalid."},
      {"another workspace key", [](WrapBinding&, WrappedDek&, core::SecretBytes& k) { k[0] ^= 1; },
       "Recording key authentication failed."},
      {"frame binding changed together with the expectation",
       [](WrapBinding& e, WrappedDek& w, core::SecretBytes&) {
         e.origin = w.binding.origin = "https://other.example.com";
       },
       "Recording key authentication failed."},
      {"wrapped key altered",
       [](WrapBinding&, WrappedDek& w, core::SecretBytes&) { w.ciphertext_and_tag[3] ^= 1; },
       "Recording key authentication failed."},
  };
  for (const auto& c : cases) {
    WrapBinding expected = b;
    WrappedDek w = *wrapped;
    core::SecretBytes k = workspace;
    c.change(expected, w, k);
    auto r = RecordingCipher::unwrap_read_only(k, expected, w);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RecordingCipher, PortableWrapPassphraseBoundsAndManifest) {
  const WrapBinding b = binding();
  auto cipher = *RecordingCipher::create();
  ASSERT_TRUE(cipher.seal(header(b, 1, 0, RecordKind::output, 0, 0), {}));
  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (const Case c : {Case{11, false}, Case{12, true}, Case{1024, true}, Case{1025, false}}) {
    const std::string passphrase(c.length, 'p');
    auto wrapped = cipher.wrap_portable(bytes(passphrase), b);
    EXPECT_EQ(wrapped.has_value(), c.accepted) << c.length;
    if (!wrapped) {
      EXPECT_EQ(wrapped.error(), "Portable recording key inputs invalid.");
      continue;
    }
    const auto& m = wrapped->manifest;
    EXPECT_EQ(m.iterations, 600000u);
    EXPECT_EQ(m.binding, b);
    // The key derived from the passphrase and salt opens the data key with the manifest text
    // as additional data; one changed manifest byte does not.
    auto derived = core::pbkdf2_hmac_sha256(bytes(passphrase), m.salt, 600000, 32);
    auto aes = core::Aes256Gcm::with_key(*derived);
    auto aad = *m.aad();
    EXPECT_TRUE(aes->open(wrapped->nonce, wrapped->ciphertext_and_tag, bytes(aad)));
    aad[aad.size() - 3] ^= 1;
    EXPECT_FALSE(aes->open(wrapped->nonce, wrapped->ciphertext_and_tag, bytes(aad)));
  }
  WrapBinding other = b;
  other.owner_id = "someone-else";
  EXPECT_EQ(cipher.wrap_portable(bytes(std::string(16, 'p')), other).error(),
            "Portable recording key inputs invalid.");
  auto fresh = *RecordingCipher::create();
  EXPECT_EQ(fresh.wrap_portable(bytes(std::string(16, 'p')), b).error(),
            "Portable recording key inputs invalid.");
}

}  // namespace

namespace {

// Long byte arrays take the block reader; every refusal must still happen wherever in the
// array the offending element sits, and white space anywhere must still be read.
TEST(RecordReaders, LongByteArraysAtEveryPosition) {
  const std::string head =
      R"({"header":{"version":1,"origin":"o","owner_id":"u","tenant_id":"t","workspace_id":"w",)"
      R"("session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",)"
      R"("recording_id":"7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b","event_index":1,"sequence":0,)"
      R"("kind":"output","gap_reason":null,"wall_time_ms":5,"monotonic_ns":6,"resource_id":null,)"
      R"("start_offset":0,"end_offset":0},"nonce":[1,2,3,4,5,6,7,8,9,10,11,12],"ciphertext_and_tag":)";
  std::vector<std::uint8_t> values(150);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i * 37 + 5);
  struct Fault {
    const char* name;
    std::string element;  // replaces one element's text
    bool readable;
    int value;  // the element's value when readable
  };
  const std::vector<Fault> faults = {
      {"leading zero", "05", false, 0},
      {"too large", "256", false, 0},
      {"four digits", "1000", false, 0},
      {"negative", "-1", false, 0},
      {"fraction", "1.5", false, 0},
      {"empty element", "", false, 0},
      {"spaces around", " 7 ", true, 7},
      {"newline before", "\n200", true, 200},
      {"zero", "0", true, 0},
      {"largest", "255", true, 255},
  };
  for (const auto& f : faults) {
    for (std::size_t at = 0; at < values.size(); ++at) {
      std::string array = "[";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) array += ",";
        array += i == at ? f.element : std::to_string(values[i]);
      }
      array += "]";
      auto parsed = EncryptedRecord::parse(bytes(head + array + "}"));
      ASSERT_EQ(parsed.has_value(), f.readable) << f.name << " at " << at;
      if (!parsed) continue;
      auto expected = values;
      expected[at] = static_cast<std::uint8_t>(f.value);
      ASSERT_EQ(parsed->ciphertext_and_tag, expected) << f.name << " at " << at;
    }
  }
}

}  // namespace
