#include "terminal/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "support/temp_dir.h"
#include "terminal/host.h"
#include "terminal/ssh_server.h"
#include "terminal/support.h"

namespace {

using platform::CredentialEntry;
using platform::MemoryCredentialStore;
using terminal::remote::Operation;
using terminal::remote::Profile;
using Value = core::json::Value;

constexpr std::string_view kAppId = "diz.erodivedizoz.adadade";

Profile ssh_profile() {
  Profile p;
  p.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.label = "Database host";
  p.mode = "ssh";
  p.host = "db1.internal";
  p.user = "ops";
  p.port = 22;
  return p;
}

Profile aws_ssh_profile() {
  Profile p = ssh_profile();
  p.mode = "aws_ssh";
  p.aws_profile = "prod-admin";
  p.region = "eu-west-1";
  p.instance_id = "i-0123456789abcdef0";
  p.jump_user = "ec2-user";
  p.host = "10.0.12.7";
  p.user = "deploy";
  p.port = 2222;
  return p;
}

Profile ssm_profile() {
  Profile p;
  p.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  p.label = "Bastion";
  p.mode = "ssm";
  p.aws_profile = "prod";
  p.region = "us-east-1";
  p.instance_id = "i-0abc1234";
  return p;
}

Profile tailscale_profile() {
  Profile p = ssh_profile();
  p.transport = "tailscale";
  p.tailnet = "corp.ts.net";
  p.peer_id = "nPeer1CNTRL";
  p.host = "100.101.102.103";
  return p;
}

Profile with_id(Profile p, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  p.id = buf;
  return p;
}

std::string text_of(const core::SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RemoteProfile, Atom) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
  } cases[] = {
      {"a", 1, true},
      {"ab", 1, false},
      {"", 5, false},
      {"db1.internal", 64, true},
      {"9lives", 64, true},
      {"-o", 64, false},
      {".hidden", 64, false},
      {"_x", 64, false},
      {"a_b-c.d", 64, true},
      {"a b", 64, false},
      {"ä", 64, false},
      {"a/b", 64, false},
      {std::string(253, 'h'), 253, true},
      {std::string(254, 'h'), 253, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(terminal::remote::atom(c.text, c.max), c.ok) << c.text << " max " << c.max;
  EXPECT_EQ(terminal::remote::encrypted_transport(), "encrypted");
}

TEST(RemoteProfile, Validation) {
  const std::string id_s = "Invalid connection ID.";
  const std::string label_s = "Use a connection name of 1–80 characters.";
  const std::string mode_s = "Unsupported connection route.";
  const std::string aws_s = "Enter an AWS profile, region and EC2 instance ID.";
  const std::string device_s = "Enter a valid device hostname/IP, SSH username and port.";
  const std::string jump_s = "Enter the jump host SSH username.";
  const std::string transport_s =
      "Choose a supported encrypted route. Tailscale requires a direct SSH peer.";
  std::string two_byte_41, two_byte_40;
  for (int i = 0; i < 41; ++i) two_byte_41 += "é";
  two_byte_40 = two_byte_41.substr(2);
  struct Case {
    const char* name;
    Profile profile;
    std::function<void(Profile&)> change;
    std::string sentence;  // empty: valid
  } cases[] = {
      {"ssh", ssh_profile(), [](Profile&) {}, ""},
      {"aws_ssh", aws_ssh_profile(), [](Profile&) {}, ""},
      {"ssm", ssm_profile(), [](Profile&) {}, ""},
      {"tailscale", tailscale_profile(), [](Profile&) {}, ""},
      // Ids: any usual UUID form, nothing else.
      {"uuid plain digits", ssh_profile(),
       [](Profile& p) { p.id = "0F8FAD5BD9CB469FA16570867728950E"; }, ""},
      {"uuid braced", ssh_profile(),
       [](Profile& p) { p.id = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; }, ""},
      {"uuid urn", ssh_profile(),
       [](Profile& p) { p.id = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }, ""},
      {"id not a uuid", ssh_profile(), [](Profile& p) { p.id = "db1"; }, id_s},
      {"id empty", ssh_profile(), [](Profile& p) { p.id.clear(); }, id_s},
      // Labels: bytes, Unicode white space, C0 and C1 controls.
      {"label 80 bytes", ssh_profile(), [](Profile& p) { p.label = std::string(80, 'x'); }, ""},
      {"label 81 bytes", ssh_profile(), [](Profile& p) { p.label = std::string(81, 'x'); },
       label_s},
      {"label 40 two-byte characters", ssh_profile(), [&](Profile& p) { p.label = two_byte_40; },
       ""},
      {"label 41 two-byte characters", ssh_profile(), [&](Profile& p) { p.label = two_byte_41; },
       label_s},
      {"label padded with spaces", ssh_profile(), [](Profile& p) { p.label = "  Prod box  "; }, ""},
      {"label only spaces", ssh_profile(), [](Profile& p) { p.label = "   "; }, label_s},
      {"label only no-break and ideographic spaces", ssh_profile(),
       [](Profile& p) { p.label = "\u00a0\u3000\u2003"; }, label_s},
      {"label empty", ssh_profile(), [](Profile& p) { p.label.clear(); }, label_s},
      {"label with a tab", ssh_profile(), [](Profile& p) { p.label = "a\tb"; }, label_s},
      {"label with DEL", ssh_profile(), [](Profile& p) { p.label = "a\x7f"; }, label_s},
      {"label with a C1 control", ssh_profile(), [](Profile& p) { p.label = "a\u0085b"; }, label_s},
      {"label with NUL", ssh_profile(), [](Profile& p) { p.label = std::string("a\0b", 3); },
       label_s},
      {"label not UTF-8", ssh_profile(), [](Profile& p) { p.label = "a\xff"; }, label_s},
      // Modes.
      {"mode upper case", ssh_profile(), [](Profile& p) { p.mode = "SSH"; }, mode_s},
      {"mode unknown", ssh_profile(), [](Profile& p) { p.mode = "telnet"; }, mode_s},
      // AWS fields.
      {"instance 8 digits", ssm_profile(), [](Profile& p) { p.instance_id = "i-deadBEEF"; }, ""},
      {"instance 17 digits with upper case", ssm_profile(),
       [](Profile& p) { p.instance_id = "i-0123456789ABCDEF0"; }, ""},
      {"instance 7 digits", ssm_profile(), [](Profile& p) { p.instance_id = "i-0123456"; }, aws_s},
      {"instance non-hex", ssm_profile(), [](Profile& p) { p.instance_id = "i-0123456g"; }, aws_s},
      {"instance without prefix", ssm_profile(), [](Profile& p) { p.instance_id = "x-01234567"; },
       aws_s},
      {"aws profile 128 bytes", ssm_profile(),
       [](Profile& p) { p.aws_profile = std::string(128, 'p'); }, ""},
      {"aws profile 129 bytes", ssm_profile(),
       [](Profile& p) { p.aws_profile = std::string(129, 'p'); }, aws_s},
      {"region 33 bytes", ssm_profile(), [](Profile& p) { p.region = std::string(33, 'r'); },
       aws_s},
      {"region with a space", aws_ssh_profile(), [](Profile& p) { p.region = "eu west"; }, aws_s},
      // Device fields; ssm never looks at them.
      {"ssm ignores host, user, port", ssm_profile(),
       [](Profile& p) { p.host = "", p.user = "", p.port = 0, p.tailnet = "x y"; }, ""},
      {"ssh port 0", ssh_profile(), [](Profile& p) { p.port = 0; }, device_s},
      {"ssh port 65535", ssh_profile(), [](Profile& p) { p.port = 65535; }, ""},
      {"user option", ssh_profile(), [](Profile& p) { p.user = "-oProxyCommand=x"; }, device_s},
      {"user 65 bytes", ssh_profile(), [](Profile& p) { p.user = std::string(65, 'u'); }, device_s},
      {"host IPv4", ssh_profile(), [](Profile& p) { p.host = "192.168.1.20"; }, ""},
      {"host IPv6 compressed", ssh_profile(), [](Profile& p) { p.host = "fe80::1"; }, ""},
      {"host IPv6 with embedded IPv4", ssh_profile(),
       [](Profile& p) { p.host = "::ffff:10.0.0.1"; }, ""},
      {"host IPv6 in brackets", ssh_profile(), [](Profile& p) { p.host = "[fe80::1]"; }, device_s},
      {"host IPv6 with zone", ssh_profile(), [](Profile& p) { p.host = "fe80::1%eth0"; }, device_s},
      {"host with a space", ssh_profile(), [](Profile& p) { p.host = "db 1"; }, device_s},
      {"host 254 bytes", ssh_profile(), [](Profile& p) { p.host = std::string(254, 'h'); },
       device_s},
      {"aws_ssh device checked before jump user", aws_ssh_profile(),
       [](Profile& p) { p.port = 0, p.jump_user = ""; }, device_s},
      {"aws checked before device", aws_ssh_profile(),
       [](Profile& p) { p.region = "", p.port = 0; }, aws_s},
      {"jump user missing", aws_ssh_profile(), [](Profile& p) { p.jump_user = ""; }, jump_s},
      // Transport.
      {"transport unknown", ssh_profile(), [](Profile& p) { p.transport = "plain"; }, transport_s},
      {"tailscale with aws_ssh", aws_ssh_profile(),
       [](Profile& p) { p.transport = "tailscale", p.tailnet = "corp", p.peer_id = "n1"; },
       transport_s},
      {"tailscale with ssm", ssm_profile(),
       [](Profile& p) { p.transport = "tailscale", p.tailnet = "corp", p.peer_id = "n1"; },
       transport_s},
      {"tailscale empty tailnet", tailscale_profile(), [](Profile& p) { p.tailnet = ""; },
       transport_s},
      {"tailscale tailnet 253 bytes of anything", tailscale_profile(),
       [](Profile& p) { p.tailnet = std::string(251, ' ') + "é"; }, ""},
      {"tailscale tailnet 254 bytes", tailscale_profile(),
       [](Profile& p) { p.tailnet = std::string(254, 't'); }, transport_s},
      {"tailscale bad peer", tailscale_profile(), [](Profile& p) { p.peer_id = "-x"; },
       transport_s},
      {"encrypted ignores tailnet and peer", ssh_profile(),
       [](Profile& p) { p.tailnet = "\x01", p.peer_id = "-"; }, ""},
  };
  for (auto& c : cases) {
    Profile p = c.profile;
    c.change(p);
    auto got = p.validate();
    if (c.sentence.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.sentence) << c.name;
    }
  }
}

TEST(RemoteProfile, Description) {
  EXPECT_EQ(ssh_profile().description(), "SSH ops@db1.internal:22");
  EXPECT_EQ(tailscale_profile().description(), "SSH ops@100.101.102.103:22");
  EXPECT_EQ(ssm_profile().description(),
            "AWS Session Manager shell on i-0abc1234 \u00b7 us-east-1 \u00b7 profile prod");
  EXPECT_EQ(aws_ssh_profile().description(),
            "SSH deploy@10.0.12.7:2222 through AWS i-0123456789abcdef0 \u00b7 eu-west-1 \u00b7 "
            "profile prod-admin \u00b7 jump user ec2-user");
}

TEST(RemoteProfile, JsonForms) {
  const Profile p = tailscale_profile();
  const std::string compact =
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","label":"Database host","mode":"ssh",)"
      R"("aws_profile":"","region":"","instance_id":"","jump_user":"","host":"100.101.102.103",)"
      R"("user":"ops","port":22,"transport":"tailscale","tailnet":"corp.ts.net","peer_id":"nPeer1CNTRL"})";
  EXPECT_EQ(core::json::write(p.to_json()), compact);
  EXPECT_EQ(terminal::remote::serialize({p, ssm_profile()}).substr(0, compact.size() + 2),
            "[" + compact + ",");
  EXPECT_EQ(terminal::remote::serialize({}), "[]");

  struct Case {
    const char* name;
    std::string text;
    std::optional<Profile> expected;
    std::vector<std::string> error_has;  // fragments of the reader's refusal
  } cases[] = {
      {"object", compact, p, {}},
      {"object without the last three",
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","label":"Database host","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"db1.internal","user":"ops","port":22})",
       ssh_profile(),
       {}},
      {"array of ten",
       R"(["0f8fad5b-d9cb-469f-a165-70867728950e","Database host","ssh","","","","","db1.internal","ops",22])",
       ssh_profile(),
       {}},
      {"array of thirteen",
       R"(["0f8fad5b-d9cb-469f-a165-70867728950e","Database host","ssh","","","","","100.101.102.103","ops",22,"tailscale","corp.ts.net","nPeer1CNTRL"])",
       p,
       {}},
      {"array of nine",
       R"(["0f8fad5b-d9cb-469f-a165-70867728950e","Database host","ssh","","","","","db1","ops"])",
       std::nullopt,
       {"struct Profile with 13 elements"}},
      {"array of fourteen",
       R"(["0f8fad5b-d9cb-469f-a165-70867728950e","x","ssh","","","","","h","u",22,"encrypted","","",""])",
       std::nullopt,
       {"invalid length 14"}},
      {"foreign member", R"({"id":"x","extra":1})", std::nullopt, {"extra"}},
      {"missing port",
       R"({"id":"x","label":"x","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u"})",
       std::nullopt,
       {"missing field `port`"}},
      {"port too large",
       R"({"id":"x","label":"x","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u","port":65536})",
       std::nullopt,
       {"65536", "u16"}},
      {"port negative",
       R"({"id":"x","label":"x","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u","port":-1})",
       std::nullopt,
       {"u16"}},
      {"port as float",
       R"({"id":"x","label":"x","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u","port":22.0})",
       std::nullopt,
       {"floating point"}},
      {"label not a string",
       R"({"id":"x","label":7,"mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u","port":22})",
       std::nullopt,
       {"a string"}},
      {"transport null",
       R"({"id":"x","label":"x","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u","port":22,"transport":null})",
       std::nullopt,
       {"a string"}},
      {"not a record", R"("ssh")", std::nullopt, {"struct Profile"}},
  };
  for (const auto& c : cases) {
    auto value = core::json::parse(c.text);
    ASSERT_TRUE(value) << c.name;
    auto got = Profile::read(*value);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      for (const auto& fragment : c.error_has)
        EXPECT_NE(got.error().find(fragment), std::string::npos) << c.name << ": " << got.error();
    }
  }
}

TEST(RemoteStore, ItemNaming) {
  EXPECT_EQ(terminal::remote::service_name(kAppId), "diz.erodivedizoz.adadade.remote-routes.v1");
  // SHA-256 of ["https://svc.example","user-1","tenant-a","ws-b"] written compactly.
  const std::string base =
      terminal::remote::account_name("https://svc.example", "user-1", "tenant-a", "ws-b");
  EXPECT_EQ(base, "6df5823da2779f168fb79fa48e9242d0bb9f4d191162ab732b07b576c48a2502");
  EXPECT_EQ(terminal::remote::account_name("https://svc.example/", "user-1", "tenant-a", "ws-b"),
            "e1dafbb23983439b49c4f8a5e330fedb65ce3fd1a08eae56bf6520f6599bdeb1");
  EXPECT_EQ(terminal::remote::account_name("a\"b\\c\x01", "ü", "", ""),
            "464d61d0e91aa62457fbae3abd37c55f9bafaa0bb8df1a41d66396ebd4b54749");
  for (auto other :
       {terminal::remote::account_name("https://svc.example", "user-2", "tenant-a", "ws-b"),
        terminal::remote::account_name("https://svc.example", "user-1", "tenant-b", "ws-b"),
        terminal::remote::account_name("https://svc.example", "user-1", "tenant-a", "ws-c")})
    EXPECT_NE(other, base);

  MemoryCredentialStore store;
  auto item =
      terminal::remote::entry(store, kAppId, "https://svc.example", "user-1", "tenant-a", "ws-b");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->key().service, "diz.erodivedizoz.adadade.remote-routes.v1");
  EXPECT_EQ(item->key().account, base);
  EXPECT_EQ(store.size(), 0u);  // naming reads and writes nothing
  auto bad = terminal::remote::entry(store, std::string_view("bad\0id", 6), "https://svc.example",
                                     "u", "t", "w");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Connection store unavailable.");
}

class RemoteStoreTest : public ::testing::Test {
 protected:
  // Made once: naming an item asks the store whether the name is usable, which a locked
  // store refuses.
  const CredentialEntry& item() {
    if (!item_)
      item_ = *terminal::remote::entry(store_, kAppId, "https://svc.example", "user-1", "tenant-a",
                                       "ws-b");
    return *item_;
  }
  void put(std::string_view text) { store_.put(item().key(), bytes_of(text)); }
  std::optional<std::string> stored() {
    auto s = store_.peek(item().key());
    if (!s) return std::nullopt;
    return text_of(*s);
  }
  core::Result<std::vector<Profile>> run(Operation op, std::optional<Profile> profile = {},
                                         std::optional<std::string> id = {}) {
    return terminal::remote::store_operation(item(), op, profile, id, generation_, 7);
  }

  MemoryCredentialStore store_;
  std::optional<CredentialEntry> item_;
  std::atomic<std::uint64_t> generation_{7};
};

TEST_F(RemoteStoreTest, OperationsOnAMissingItem) {
  auto listed = run(Operation::list);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(stored(), std::nullopt);

  auto removed = run(Operation::remove, std::nullopt, "anything");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(stored(), "[]");

  store_.erase(item().key());
  auto saved = run(Operation::save, ssh_profile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::vector<Profile>{ssh_profile()});
  EXPECT_EQ(stored(), terminal::remote::serialize({ssh_profile()}));
}

TEST_F(RemoteStoreTest, SaveMovesToTheEndAndRemoveKeepsTheItem) {
  Profile a = with_id(ssh_profile(), 1), b = with_id(ssm_profile(), 2),
          c = with_id(tailscale_profile(), 3);
  for (const auto& p : {a, b, c}) ASSERT_TRUE(run(Operation::save, p));
  Profile a2 = a;
  a2.label = "Renamed";
  auto after = run(Operation::save, a2);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<Profile>{b, c, a2}));

  // Ids differing only in letter case are different profiles.
  Profile upper = a2;
  upper.id = "00000000-0000-4000-8000-00000000000A";
  Profile lower = a2;
  lower.id = "00000000-0000-4000-8000-00000000000a";
  ASSERT_TRUE(run(Operation::save, upper));
  auto both = run(Operation::save, lower);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 5u);

  auto removed = run(Operation::remove, std::nullopt, upper.id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<Profile>{b, c, a2, lower}));
  auto unchanged = run(Operation::remove, std::nullopt, "not-stored");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *removed);
  for (const auto& p : *removed) ASSERT_TRUE(run(Operation::remove, std::nullopt, p.id));
  EXPECT_EQ(stored(), "[]");
  EXPECT_EQ(terminal::remote::read(item())->size(), 0u);
}

TEST_F(RemoteStoreTest, FiftyProfiles) {
  std::vector<Profile> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(with_id(ssh_profile(), i));
  put(terminal::remote::serialize(fifty));

  auto listed = run(Operation::list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 50u);

  const std::string before = *stored();
  auto full = run(Operation::save, with_id(ssh_profile(), 50));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Maximum 50 connections per workspace.");
  EXPECT_EQ(stored(), before);

  Profile again = fifty[10];
  again.label = "Again";
  auto moved = run(Operation::save, again);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->size(), 50u);
  EXPECT_EQ(moved->back(), again);
  EXPECT_EQ(moved->front(), fifty[0]);

  // 51 stored by something else: every operation refuses.
  fifty.push_back(with_id(ssh_profile(), 51));
  put(terminal::remote::serialize(fifty));
  for (auto op : {Operation::list, Operation::save, Operation::remove}) {
    auto got = run(op, ssh_profile(), "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Connection limit reached.");
  }
}

TEST_F(RemoteStoreTest, StoredItemRefusals) {
  Profile bad_mode = ssh_profile();
  bad_mode.mode = "telnet";
  const std::string valid = terminal::remote::serialize({ssh_profile()});
  std::string exact(65'536, ' ');
  exact.replace(0, valid.size(), valid);
  struct Case {
    const char* name;
    std::string secret;
    std::string sentence;  // empty: readable
  } cases[] = {
      {"65,536 bytes with padding", exact, ""},
      {"65,537 bytes", exact + " ", "Connection store exceeds limit."},
      {"65,537 bytes of junk", std::string(65'537, '{'), "Connection store exceeds limit."},
      {"not JSON", "[{", "Connection store invalid."},
      {"an object", R"({"id":"x"})", "Connection store invalid."},
      {"trailing text", valid + "x", "Connection store invalid."},
      {"a foreign member", R"([{"id":"x","more":1}])", "Connection store invalid."},
      {"invalid profile", terminal::remote::serialize({ssh_profile(), bad_mode}),
       "Unsupported connection route."},
      {"white space around", " \n" + valid + "\n ", ""},
  };
  for (const auto& c : cases) {
    put(c.secret);
    auto got = terminal::remote::read(item());
    if (c.sentence.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, std::vector<Profile>{ssh_profile()}) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.sentence) << c.name;
      auto op = run(Operation::save, ssm_profile());
      ASSERT_FALSE(op) << c.name;
      EXPECT_EQ(op.error(), c.sentence) << c.name;
      EXPECT_EQ(stored(), c.secret) << c.name;
    }
  }
}

TEST_F(RemoteStoreTest, FailuresWriteNothing) {
  put(terminal::remote::serialize({ssh_profile()}));
  const std::string before = *stored();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Operation op;
    std::optional<Profile> profile;
    std::optional<std::string> id;
    std::string sentence;
  } cases[] = {
      {"save without a profile", [] {}, Operation::save, std::nullopt, std::nullopt,
       "Connection details missing."},
      {"remove without an id", [] {}, Operation::remove, std::nullopt, std::nullopt,
       "Connection ID missing."},
      {"generation moved before save", [&] { generation_ = 8; }, Operation::save, ssm_profile(),
       std::nullopt, "Account changed."},
      {"generation moved before remove", [&] { generation_ = 8; }, Operation::remove, std::nullopt,
       ssh_profile().id, "Account changed."},
      {"generation moved before list", [&] { generation_ = 8; }, Operation::list, std::nullopt,
       std::nullopt, "Account changed."},
      {"locked store", [&] { store_.set_locked(true); }, Operation::list, std::nullopt,
       std::nullopt, "Connection store locked or unavailable."},
      {"read refused", [&] { store_.fail_next(MemoryCredentialStore::Op::get, 1); },
       Operation::save, ssm_profile(), std::nullopt, "Connection store locked or unavailable."},
      {"write refused", [&] { store_.fail_next(MemoryCredentialStore::Op::set, 1); },
       Operation::save, ssm_profile(), std::nullopt, "Connection store unavailable."},
  };
  for (const auto& c : cases) {
    generation_ = 7;
    store_.set_locked(false);
    c.arrange();
    auto got = run(c.op, c.profile, c.id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.sentence) << c.name;
    store_.set_locked(false);
    EXPECT_EQ(stored(), before) << c.name;
  }
}

TEST_F(RemoteStoreTest, SavedById) {
  Profile a = with_id(ssh_profile(), 1), b = with_id(ssm_profile(), 2);
  put(terminal::remote::serialize({a, b}));
  auto load = [&](std::string_view id) {
    return terminal::remote::saved(store_, kAppId, "https://svc.example", "user-1", "tenant-a",
                                   "ws-b", id);
  };
  auto got = load(b.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, b);
  for (std::string id : {std::string("00000000-0000-4000-8000-000000000003"),
                         std::string("{00000000-0000-4000-8000-000000000002}"), std::string()}) {
    auto missing = load(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error(), "Saved connection unavailable. Configure it first.");
  }
  terminal::Binding binding{
      "https://svc.example", "tenant-a", "ws-b", "user-1", "device", "session", 9};
  auto by_binding = terminal::remote::saved(store_, kAppId, binding, a.id);
  ASSERT_TRUE(by_binding) << by_binding.error();
  EXPECT_EQ(*by_binding, a);
  binding.owner_id = "user-2";
  EXPECT_FALSE(terminal::remote::saved(store_, kAppId, binding, a.id));
  // Another workspace addresses another item.
  auto elsewhere = terminal::remote::saved(store_, kAppId, "https://svc.example", "user-1",
                                           "tenant-a", "ws-c", b.id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "Saved connection unavailable. Configure it first.");
  store_.fail_next(MemoryCredentialStore::Op::get, 1);
  auto refused = load(b.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection store locked or unavailable.");
  store_.fail_next(MemoryCredentialStore::Op::check, 1);
  auto unnamed = load(b.id);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "Connection store unavailable.");
}

TEST(RemoteStoreKeyring, RoundTripThroughTheSecretService) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no D-Bus session (run through scripts/test)";
  platform::SecretServiceStore store;
  // A service name of its own per process keeps parallel runs apart.
  const std::string app = "quillspan.test.remote." + std::to_string(::getpid());
  auto item = terminal::remote::entry(store, app, "https://svc.example", "user-1", "t", "w");
  ASSERT_TRUE(item);
  std::atomic<std::uint64_t> generation{1};
  auto empty = terminal::remote::store_operation(*item, Operation::list, {}, {}, generation, 1);
  if (!empty) GTEST_SKIP() << "credential store unavailable: " << empty.error();
  EXPECT_TRUE(empty->empty());

  auto one = terminal::remote::store_operation(*item, Operation::save, aws_ssh_profile(), {},
                                               generation, 1);
  ASSERT_TRUE(one) << one.error();
  auto loaded = terminal::remote::saved(store, app, "https://svc.example", "user-1", "t", "w",
                                        aws_ssh_profile().id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, aws_ssh_profile());
  auto raw = item->get();
  ASSERT_TRUE(raw);
  EXPECT_EQ(text_of(*raw), terminal::remote::serialize({aws_ssh_profile()}));

  auto none = terminal::remote::store_operation(*item, Operation::remove, {}, aws_ssh_profile().id,
                                                generation, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  raw = item->get();
  ASSERT_TRUE(raw);
  EXPECT_EQ(text_of(*raw), "[]");
  (void)item->remove();
}

// ---- What a connection runs ------------------------------------------------------------------

std::string fixture(std::string_view name) {
  return test_support::read_file(std::string(QUILLSPAN_TESTS_DIR) + "/fixtures/remote/" +
                                 std::string(name));
}

TEST(RemoteCommand, GoldenConfigurations) {
  Profile v6 = tailscale_profile();
  v6.host = "fd7a:115c:a1e0::1:2";
  v6.user = "root";
  Profile quoted = tailscale_profile();
  quoted.user = "pi";
  quoted.port = 2200;
  struct Case {
    const char* golden;
    Profile profile;
    std::filesystem::path aws;
    std::optional<std::filesystem::path> tailscale;
  } cases[] = {
      {"ssh_encrypted.conf", ssh_profile(), "/usr/bin/false", std::nullopt},
      {"ssh_encrypted.conf", ssh_profile(), "/usr/bin/false", "/usr/bin/tailscale"},
      {"aws_ssh.conf", aws_ssh_profile(), "/opt/tools/it's aws/aws", std::nullopt},
      {"ssh_tailscale.conf", v6, "/usr/bin/false", "/usr/bin/tailscale"},
      {"ssh_tailscale_quoted.conf", quoted, "/usr/bin/false",
       "/home/o'brien/.local/bin/tail''scale"},
  };
  for (const auto& c : cases) {
    auto text = terminal::remote::config_for_transport(c.profile, c.aws, c.tailscale);
    ASSERT_TRUE(text) << c.golden;
    EXPECT_EQ(*text, fixture(c.golden)) << c.golden;
  }

  auto no_client = terminal::remote::config_for_transport(tailscale_profile(), "/x", std::nullopt);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error(),
            "Official Tailscale CLI unavailable. Required tunnel has no public fallback.");
  Profile jump = aws_ssh_profile();
  jump.transport = "tailscale";
  auto not_direct = terminal::remote::config_for_transport(jump, "/aws", "/usr/bin/tailscale");
  ASSERT_FALSE(not_direct);
  EXPECT_EQ(not_direct.error(), "Tailscale requires a direct SSH route.");
}

TEST(RemoteCommand, ShellQuote) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/aws", "'/usr/bin/aws'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b;$(x)`y`", "'a b;$(x)`y`'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"bad\xff", "'bad\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal::remote::shell_quote(c.text), c.quoted) << c.text;
}

TEST(RemoteCommand, ChildEnvironment) {
  using Env = terminal::remote::Environment;
  const Env full = {{"PATH", "/evil"},       {"LANG", "C.UTF-8"},  {"HOME", "/home/u"},
                    {"SECRET_TOKEN", "x"},   {"USER", "u"},        {"LOGNAME", "u"},
                    {"LC_ALL", ""},          {"TMPDIR", "/tmp/u"}, {"SSH_AUTH_SOCK", "/a"},
                    {"LD_PRELOAD", "/x.so"}, {"TERM", "dumb"},     {"AWS_PAGER", "less"}};
  EXPECT_EQ(terminal::remote::child_environment(full),
            (Env{{"HOME", "/home/u"},
                 {"USER", "u"},
                 {"LOGNAME", "u"},
                 {"LANG", "C.UTF-8"},
                 {"LC_ALL", ""},
                 {"TMPDIR", "/tmp/u"},
                 {"SSH_AUTH_SOCK", "/a"},
                 {"PATH", "/usr/local/bin:/usr/bin:/bin:/home/u/.local/bin"},
                 {"TERM", "xterm-256color"},
                 {"AWS_PAGER", ""}}));
  EXPECT_EQ(terminal::remote::child_environment({{"USER", "u"}}),
            (Env{{"USER", "u"},
                 {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                 {"TERM", "xterm-256color"},
                 {"AWS_PAGER", ""}}));
  EXPECT_EQ(terminal::remote::child_environment({{"HOME", "/home/u/"}})[1].second,
            "/usr/local/bin:/usr/bin:/bin:/home/u/.local/bin");
  EXPECT_EQ(terminal::remote::child_environment({{"HOME", "/h\xff"}})[1].second,
            "/usr/local/bin:/usr/bin:/bin:/h\xef\xbf\xbd/.local/bin");
}

TEST(RemoteCommand, AwsLookup) {
  test_support::TempDir dir;
  EXPECT_EQ(terminal::remote::aws_candidates({{"HOME", "/home/u"}}),
            (std::vector<std::filesystem::path>{"/usr/local/bin/aws", "/usr/bin/aws",
                                                "/home/u/.local/bin/aws"}));
  EXPECT_EQ(terminal::remote::aws_candidates({}),
            (std::vector<std::filesystem::path>{"/usr/local/bin/aws", "/usr/bin/aws"}));

  ::mkdir((dir / "folder").c_str(), 0700);
  test_support::write_file(dir / "aws", "#!/bin/sh\n", 0700);
  ::symlink((dir / "aws").c_str(), (dir / "link").c_str());
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  struct Case {
    std::vector<std::filesystem::path> candidates;
    std::optional<std::string> found;
  } cases[] = {
      {{dir / "absent", dir / "folder", dir / "dangling", dir / "link", dir / "aws"}, dir / "link"},
      {{dir / "aws"}, dir / "aws"},
      {{dir / "folder", dir / "dangling"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = terminal::remote::aws(c.candidates);
    if (c.found) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *c.found);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Install the official AWS CLI and Session Manager plugin first.");
    }
  }
}

// ---- The child command -----------------------------------------------------------------------

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    ::mkdir((dir_ / "data").c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    test_support::write_file(dir_ / "aws", "#!/bin/sh\nexit 0\n", 0700);
    setup_.data_folder = [this]() -> core::Result<std::filesystem::path> {
      return std::filesystem::path(dir_ / "data");
    };
    setup_.environment = {{"HOME", dir_ / "home"}, {"USER", "ops"}, {"SECRET", "x"}};
    setup_.aws = std::vector<std::filesystem::path>{dir_ / "no-aws", dir_ / "aws"};
    setup_.tailscale.candidates = {dir_ / "tailscale"};
  }

  // A fake Tailscale client answering with `peer` online (or not) at `ip`, which removes
  // itself after answering when `vanish` is set.
  void fake_tailscale(bool online, const std::string& ip, bool vanish = false) {
    Value answer = {{"BackendState", "Running"},
                    {"Self", {{"Online", true}}},
                    {"CurrentTailnet", {{"Name", "corp.ts.net"}}},
                    {"Peer",
                     {{"k",
                       {{"ID", "nPeer1CNTRL"},
                        {"HostName", "db1"},
                        {"TailscaleIPs", Value::array({ip})},
                        {"Online", online}}}}}};
    test_support::write_file(dir_ / "status.json", core::json::write(answer));
    std::string script = "#!/bin/sh\ncat '" + (dir_ / "status.json") + "'\n";
    if (vanish) script += "rm -f \"$0\"\n";
    test_support::write_file(dir_ / "tailscale", script, 0700);
  }

  std::vector<std::string> config_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "data/remote-ssh", ec))
      names.push_back(e.path().filename());
    return names;
  }

  test_support::TempDir dir_;
  terminal::remote::CommandSetup setup_;
};

TEST_F(CommandTest, SessionManagerShell) {
  auto got = terminal::remote::command(setup_, ssm_profile());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->command.program, dir_ / "aws");
  EXPECT_EQ(got->command.args,
            (std::vector<std::string>{"ssm", "start-session", "--profile", "prod", "--region",
                                      "us-east-1", "--target", "i-0abc1234"}));
  EXPECT_EQ(got->command.env,
            (terminal::remote::Environment{
                {"HOME", dir_ / "home"},
                {"USER", "ops"},
                {"PATH", "/usr/local/bin:/usr/bin:/bin:" + (dir_ / "home") + "/.local/bin"},
                {"TERM", "xterm-256color"},
                {"AWS_PAGER", ""}}));
  EXPECT_EQ(got->command.cwd, dir_ / "home");
  EXPECT_FALSE(got->lease);
  EXPECT_FALSE(test_support::exists_no_follow(dir_ / "data/remote-ssh"));

  // Without HOME: no HOME variable, no user folder on PATH, no working folder, and the
  // user's own AWS client is not looked for.
  setup_.environment = {{"USER", "ops"}};
  setup_.aws.reset();
  auto no_home = terminal::remote::aws_candidates(setup_.environment);
  EXPECT_EQ(no_home.size(), 2u);
  setup_.aws = std::vector<std::filesystem::path>{dir_ / "aws"};
  got = terminal::remote::command(setup_, ssm_profile());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->command.env,
            (terminal::remote::Environment{{"USER", "ops"},
                                           {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                           {"TERM", "xterm-256color"},
                                           {"AWS_PAGER", ""}}));
  EXPECT_EQ(got->command.cwd, "");

  setup_.aws = std::vector<std::filesystem::path>{dir_ / "no-aws"};
  auto missing = terminal::remote::command(setup_, ssm_profile());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Install the official AWS CLI and Session Manager plugin first.");
}

TEST_F(CommandTest, SshWithAGeneratedConfiguration) {
  auto got = terminal::remote::command(setup_, ssh_profile());
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->lease);
  const std::filesystem::path path = got->lease->path();
  EXPECT_EQ(got->command.program, "/usr/bin/ssh");
  EXPECT_EQ(got->command.args,
            (std::vector<std::string>{"-F", path.string(), "-tt", "quillspan-target"}));
  EXPECT_EQ(path.parent_path(), std::filesystem::path(dir_ / "data/remote-ssh"));
  const std::string name = path.filename();
  ASSERT_EQ(name.size(), 41u);
  EXPECT_TRUE(name.ends_with(".conf"));
  EXPECT_TRUE(core::is_canonical_uuid(name.substr(0, 36)));
  EXPECT_TRUE(core::is_uuid_v4(name.substr(0, 36)));
  EXPECT_EQ(test_support::mode_of(dir_ / "data/remote-ssh"), 0700u);
  EXPECT_EQ(test_support::mode_of(path), 0600u);
  EXPECT_EQ(test_support::read_file(path), fixture("ssh_encrypted.conf"));

  // A second terminal from the same profile gets its own file; dropping one lease leaves the
  // other file in place.
  auto second = terminal::remote::command(setup_, ssh_profile());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->lease->path(), path);
  EXPECT_EQ(config_files().size(), 2u);
  got->lease.reset();
  EXPECT_FALSE(test_support::exists_no_follow(path));
  EXPECT_TRUE(test_support::exists_no_follow(second->lease->path()));
  second.value().lease.reset();
  EXPECT_TRUE(config_files().empty());

  // The jump route writes the AWS client path into its proxy command.
  auto jump = terminal::remote::command(setup_, aws_ssh_profile());
  ASSERT_TRUE(jump) << jump.error();
  EXPECT_EQ(test_support::read_file(jump->lease->path()),
            *terminal::remote::config_for_transport(aws_ssh_profile(), dir_ / "aws", std::nullopt));
}

TEST_F(CommandTest, SetupForTheApplication) {
  auto services = std::make_shared<platform::ApplicationServices>();
  services->data_folder = [this]() -> core::Result<std::filesystem::path> {
    return std::filesystem::path(dir_ / "data");
  };
  auto setup = terminal::remote::setup_for(platform::ApplicationHandle(services));
  EXPECT_EQ(setup.ssh, "/usr/bin/ssh");
  EXPECT_EQ(setup.environment, terminal::remote::process_environment());
  EXPECT_FALSE(setup.aws);
  EXPECT_EQ(setup.tailscale.candidates, secure_network::Tailscale().candidates);
  auto got = terminal::remote::command(setup, ssh_profile());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->lease->path().parent_path(), std::filesystem::path(dir_ / "data/remote-ssh"));
}

TEST_F(CommandTest, Tailscale) {
  fake_tailscale(true, "100.101.102.103");
  auto got = terminal::remote::command(setup_, tailscale_profile());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(test_support::read_file(got->lease->path()),
            *terminal::remote::config_for_transport(tailscale_profile(), "/usr/bin/false",
                                                    std::filesystem::path(dir_ / "tailscale")));
  got->lease.reset();

  struct Case {
    const char* name;
    bool online;
    std::string ip;
    bool vanish;
    std::string sentence;
  } cases[] = {
      {"peer offline", false, "100.101.102.103", false,
       std::string(secure_network::kPeerUnavailable)},
      {"host not the peer's address", true, "100.101.102.104", false,
       std::string(secure_network::kPeerUnavailable)},
      {"client gone after the check", true, "100.101.102.103", true,
       "Official Tailscale CLI unavailable. Required tunnel has no public fallback."},
  };
  for (const auto& c : cases) {
    fake_tailscale(c.online, c.ip, c.vanish);
    auto failed = terminal::remote::command(setup_, tailscale_profile());
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.sentence) << c.name;
    EXPECT_TRUE(config_files().empty()) << c.name;
  }
}

TEST_F(CommandTest, FailuresLeaveNoFile) {
  Profile bad = ssh_profile();
  bad.port = 0;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Profile profile;
    std::string sentence;
  } cases[] = {
      {"invalid profile", [] {}, bad, "Enter a valid device hostname/IP, SSH username and port."},
      {"no ssh client", [&] { setup_.ssh = dir_ / "no-ssh"; }, ssh_profile(),
       "OpenSSH client unavailable."},
      {"ssh client is a folder", [&] { setup_.ssh = dir_ / "home"; }, ssh_profile(),
       "OpenSSH client unavailable."},
      {"no data folder",
       [&] {
         setup_.data_folder = [] { return core::Result<std::filesystem::path>(core::fail("x")); };
       },
       ssh_profile(), "Connection directory unavailable."},
      {"configuration folder is a file",
       [&] { test_support::write_file(dir_ / "data/remote-ssh", ""); }, ssh_profile(),
       "Recording directory unavailable."},
      {"no AWS client for the jump host",
       [&] { setup_.aws = std::vector<std::filesystem::path>{dir_ / "no-aws"}; }, aws_ssh_profile(),
       "Install the official AWS CLI and Session Manager plugin first."},
  };
  for (const auto& c : cases) {
    auto saved_setup = setup_;
    c.arrange();
    auto got = terminal::remote::command(setup_, c.profile);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.sentence) << c.name;
    std::error_code ec;
    if (std::filesystem::is_directory(dir_ / "data/remote-ssh", ec)) {
      EXPECT_TRUE(config_files().empty()) << c.name;
    }
    std::filesystem::remove(dir_ / "data/remote-ssh", ec);
    setup_ = saved_setup;
  }
}

// ---- A remote terminal over real ssh ---------------------------------------------------------

// Output a sink received, readable from the test thread.
struct Screenful {
  std::mutex mutex;
  std::string text;
  bool contains(std::string_view s) {
    std::lock_guard hold(mutex);
    return text.find(s) != std::string::npos;
  }
};

TEST(RemoteSsh, TerminalsThroughRealSsh) {
  test_support::TempDir dir;
  terminal::test::SshServer server(dir.path());
  if (!server.ready()) GTEST_SKIP() << server.why();
  const std::string port = std::to_string(server.port());
  const std::string user = terminal::test::current_user();

  // The fake Tailscale and AWS clients relay to the server (see the fixture).
  const std::string bin = dir / "bin";
  ::mkdir(bin.c_str(), 0700);
  const std::string fake =
      test_support::read_file(std::string(QUILLSPAN_TESTS_DIR) + "/fixtures/remote/fake_client.py");
  test_support::write_file(bin + "/tailscale", fake, 0700);
  test_support::write_file(bin + "/aws", fake, 0700);
  test_support::write_file(bin + "/relay_port", port);
  test_support::write_file(
      bin + "/status.json",
      core::json::write(Value{{"BackendState", "Running"},
                              {"Self", {{"Online", true}}},
                              {"CurrentTailnet", {{"Name", "corp.ts.net"}}},
                              {"Peer",
                               {{"k",
                                 {{"ID", "nPeer1CNTRL"},
                                  {"TailscaleIPs", Value::array({"100.101.102.103"})},
                                  {"Online", true}}}}}}));

  const std::string home = dir / "home";
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/.ssh").c_str(), 0700);
  ::mkdir((dir / "data").c_str(), 0700);
  test_support::write_file(home + "/.ssh/id_ed25519", test_support::read_file(server.client_key()));
  const std::string key = server.host_key_text();
  std::string other = terminal::test::make_key(dir / "other_key");
  other = other.substr(0, other.rfind(' '));

  Profile direct = ssh_profile();
  direct.host = "127.0.0.1";
  direct.port = server.port();
  direct.user = user;
  Profile tunnel = tailscale_profile();
  tunnel.port = server.port();
  tunnel.user = user;
  Profile jump = aws_ssh_profile();
  jump.host = "127.0.0.1";
  jump.port = server.port();
  jump.user = user;
  jump.jump_user = user;
  const Profile shell = ssm_profile();

  const std::string shown = "echo \"remote-$((6*7)) ${SSH_CONNECTION%% *}\"; exit 3\n";
  struct Case {
    const char* name;
    Profile profile;
    std::string known_hosts;
    std::string type;    // typed into the terminal
    std::string expect;  // then appears on its screen
    std::uint32_t exit_code;
    std::string call;  // logged by the fake client, when one is used
  } cases[] = {
      {"ssh, trusted host key", direct, "[127.0.0.1]:" + port + " " + key, shown,
       "remote-42 127.0.0.1", 3, ""},
      {"ssh, unknown host key", direct, "[127.0.0.1]:" + port + " " + other, "",
       "Host key verification failed.", 255, ""},
      {"ssh through the Tailscale tunnel", tunnel, "[100.101.102.103]:" + port + " " + key, shown,
       "remote-42 127.0.0.1", 3, "tailscale nc 100.101.102.103 " + port},
      {"ssh through the Session Manager jump host", jump,
       "ssm-eu-west-1-i-0123456789abcdef0 " + key + "\n[127.0.0.1]:" + port + " " + key, shown,
       "remote-42 127.0.0.1", 3,
       "aws ssm start-session --profile prod-admin --region eu-west-1 --target "
       "i-0123456789abcdef0 --document-name AWS-StartSSHSession --parameters portNumber=22"},
      {"jump host known under another name", jump,
       "i-0123456789abcdef0 " + key + "\n[127.0.0.1]:" + port + " " + key, "",
       "Host key verification failed.", 255, ""},
      {"Session Manager shell", shell, "", "echo \"ssm-$((6*7))\"; exit 4\n", "ssm-42", 4,
       "aws ssm start-session --profile prod --region us-east-1 --target i-0abc1234"},
  };

  std::string skipped;
  std::thread scenario([&] {
    skipped = terminal::test::private_home(home);
    if (!skipped.empty()) return;
    terminal::session::Host host;
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test_support::write_file(home + "/.ssh/known_hosts", c.known_hosts + "\n");
      std::remove((bin + "/calls.log").c_str());
      terminal::remote::CommandSetup setup;
      setup.data_folder = [&]() -> core::Result<std::filesystem::path> {
        return std::filesystem::path(dir / "data");
      };
      setup.environment = {{"HOME", home}, {"USER", user}, {"LANG", "C.UTF-8"}};
      setup.aws = std::vector<std::filesystem::path>{bin + "/aws"};
      setup.tailscale.candidates = {bin + "/tailscale"};
      auto connection = terminal::remote::command(setup, c.profile);
      ASSERT_TRUE(connection) << connection.error();
      std::optional<std::filesystem::path> config;
      if (connection->lease) config = connection->lease->path();

      terminal::Binding binding{"https://svc.example", "t", "w", "user-1", "device",
                                core::new_uuid_v4(),   1};
      auto session =
          host.start_with_config(binding, generation, 80, 24, std::move(connection->command),
                                 std::move(connection->lease), true);
      ASSERT_TRUE(session) << session.error();
      Screenful screen;
      auto attachment = (*session)->attach(false, [&](terminal::Packet packet) -> core::Status {
        if (auto* out = std::get_if<terminal::OutputPacket>(&packet)) {
          std::lock_guard hold(screen.mutex);
          screen.text.append(out->bytes.begin(), out->bytes.end());
        }
        return {};
      });
      ASSERT_TRUE(attachment) << attachment.error();
      {
        // What the session printed before the attachment (a refusal can come that fast) is in
        // its snapshot, ahead of every packet.
        std::lock_guard hold(screen.mutex);
        screen.text.insert(0, attachment->snapshot.text);
      }
      if (!c.type.empty()) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.type.data()), c.type.size());
        ASSERT_TRUE((*session)->write(attachment->id, bytes));
      }
      EXPECT_TRUE(terminal::test::eventually([&] { return screen.contains(c.expect); }))
          << screen.text << server.log();
      EXPECT_TRUE(
          terminal::test::eventually([&] { return (*session)->diagnostics().state == "exited"; }));
      EXPECT_EQ((*session)->diagnostics().exit_code, c.exit_code) << screen.text;
      if (!c.call.empty()) {
        EXPECT_NE(test_support::read_file(bin + "/calls.log").find(c.call + "\n"),
                  std::string::npos)
            << test_support::read_file(bin + "/calls.log");
      }

      // The configuration file lives exactly as long as the session.
      if (config) {
        EXPECT_TRUE(test_support::exists_no_follow(*config));
      }
      ASSERT_TRUE(host.close(binding, attachment->id));
      session->reset();
      if (config) {
        EXPECT_FALSE(test_support::exists_no_follow(*config));
      }
    }
  });
  scenario.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Generated configurations a crash left behind go at start-up; nothing else in the folder, and
// nothing a link points at, is touched.
TEST(RemoteCommand, LeftoverConfigurationsAreRemovedAtStartUp) {
  const test_support::TempDir data;
  const std::filesystem::path folder = data / std::string(terminal::remote::kConfigFolder);
  std::filesystem::create_directories(folder);
  const std::string a = core::new_uuid_v4() + ".conf";
  const std::string b = core::new_uuid_v4() + ".conf";
  std::ofstream(folder / a) << "Host x\n";
  std::ofstream(folder / b) << "Host y\n";
  std::ofstream(folder / "notes.conf") << "kept";
  std::ofstream(folder / (core::new_uuid_v4() + ".txt")) << "kept";
  std::ofstream(data / "outside.conf") << "kept";
  const std::string linked = core::new_uuid_v4() + ".conf";
  std::filesystem::create_symlink(data / "outside.conf", folder / linked);

  EXPECT_EQ(terminal::remote::remove_leftover_configs(data.path()), 2u);
  EXPECT_FALSE(std::filesystem::exists(folder / a));
  EXPECT_FALSE(std::filesystem::exists(folder / b));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.conf"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / linked));
  EXPECT_TRUE(std::filesystem::exists(data / "outside.conf"));
  // A missing folder is nothing to do.
  const test_support::TempDir empty;
  EXPECT_EQ(terminal::remote::remove_leftover_configs(empty.path()), 0u);
}

}  // namespace
