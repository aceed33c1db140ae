#include "connections/secure_network.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using core::json::Value;
using secure_network::Peer;
using secure_network::Status;
using secure_network::Tailscale;

const std::string kPeerSentence(secure_network::kPeerUnavailable);

Value parse(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A client answer: connected to "corp.ts.net" with the given peers.
Value connected(Value peers) {
  Value v = Value::object();
  v["BackendState"] = "Running";
  v["Self"] = {{"Online", true}};
  v["CurrentTailnet"] = {{"Name", "corp.ts.net"}};
  v["Peer"] = std::move(peers);
  return v;
}

Value peer(std::string id, Value ips, Value online = true, Value host = "db1") {
  Value p = Value::object();
  p["ID"] = std::move(id);
  p["HostName"] = std::move(host);
  p["TailscaleIPs"] = std::move(ips);
  p["Online"] = std::move(online);
  return p;
}

TEST(SecureNetwork, TailnetAddressRanges) {
  struct Case {
    const char* text;
    bool tailnet;
  } cases[] = {
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.101.102.103", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"8.8.8.8", false},
      {"fd7a:115c:a1e0::1", true},
      {"FD7A:115C:A1E0:ab12::1", true},
      {"fd7a:115c:a1e0:0000:0000:0000:0000:0001", true},
      {"fd7a:115c:a1e1::1", false},
      {"[fd7a:115c:a1e0::1]", false},
      {"fd7a:115c:a1e0::1%eth0", false},
      {"100.64.1", false},
      {"100.064.0.1", false},
      {"", false},
      {"db1.corp.ts.net", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secure_network::is_tailnet_address(c.text), c.tailnet) << c.text;
}

TEST(SecureNetwork, ReduceStates) {
  struct Case {
    const char* name;
    const char* answer;
    Status expected;
  } cases[] = {
      {"running and online",
       R"({"BackendState":"Running","Self":{"Online":true},"CurrentTailnet":{"Name":"corp.ts.net"},"Peer":{}})",
       {true, "connected", "corp.ts.net", {}}},
      {"self offline keeps the tailnet name",
       R"({"BackendState":"Running","Self":{"Online":false},"CurrentTailnet":{"Name":"corp.ts.net"}})",
       {true, "signed_out", "corp.ts.net", {}}},
      {"stopped back end",
       R"({"BackendState":"Stopped","Self":{"Online":true},"CurrentTailnet":{"Name":"a@b.c_d-e"}})",
       {true, "signed_out", "a@b.c_d-e", {}}},
      {"online as a string is not online",
       R"({"BackendState":"Running","Self":{"Online":"true"},"CurrentTailnet":{"Name":"corp"}})",
       {true, "signed_out", "corp", {}}},
      {"tailnet name with a space",
       R"({"BackendState":"Running","Self":{"Online":true},"CurrentTailnet":{"Name":"my net"}})",
       {true, "signed_out", std::nullopt, {}}},
      {"no current tailnet",
       R"({"BackendState":"NeedsLogin","Self":{"Online":false},"CurrentTailnet":null})",
       {true, "signed_out", std::nullopt, {}}},
      {"empty tailnet name",
       R"({"BackendState":"Running","Self":{"Online":true},"CurrentTailnet":{"Name":""}})",
       {true, "signed_out", std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    auto got = secure_network::reduce(parse(c.answer));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }

  // A name of 253 bytes is a tailnet; 254 bytes is not.
  for (std::size_t n : {253u, 254u}) {
    Value v = connected(Value::object());
    v["CurrentTailnet"]["Name"] = std::string(n, 'a');
    auto got = secure_network::reduce(v);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tailnet.has_value(), n == 253) << n;
  }
}

TEST(SecureNetwork, ReducePeers) {
  Value ips = Value::array({"8.8.8.8", "100.128.0.1", 42, "100.64.0.1", "fd7a:115c:a1e0::2",
                            "100.64.0.3", "100.64.0.4", "100.64.0.5"});
  Value peers = Value::object();
  peers["key1"] = peer("nA1_b-2", ips, true, "db1");
  peers["key2"] = peer("", Value::array(), false, "tab\there");
  peers["key3"] = peer("x", Value::array({"100.100.100.100"}), "yes", Value(7));
  peers["key4"] = peer("y", Value::array(), true, std::string(254, 'h'));
  peers["key5"] = peer("z", Value::array(), true, "ctl\u0085");
  auto got = secure_network::reduce(connected(peers));
  ASSERT_TRUE(got) << got.error();
  std::vector<Peer> expected = {
      {"nA1_b-2", "db1", {"100.64.0.1", "fd7a:115c:a1e0::2", "100.64.0.3", "100.64.0.4"}, true},
      {"", "Device", {}, false},
      {"x", "Device", {"100.100.100.100"}, false},
      {"y", "Device", {}, true},
      {"z", "Device", {}, true},
  };
  EXPECT_EQ(got->peers, expected);
  EXPECT_EQ(
      got->to_json().dump(),
      R"({"installed":true,"state":"connected","tailnet":"corp.ts.net","peers":[)"
      R"({"id":"nA1_b-2","name":"db1","ips":["100.64.0.1","fd7a:115c:a1e0::2","100.64.0.3","100.64.0.4"],"online":true},)"
      R"({"id":"","name":"Device","ips":[],"online":false},)"
      R"({"id":"x","name":"Device","ips":["100.100.100.100"],"online":false},)"
      R"({"id":"y","name":"Device","ips":[],"online":true},)"
      R"({"id":"z","name":"Device","ips":[],"online":true}]})");
}

TEST(SecureNetwork, ReduceRefusals) {
  struct Case {
    const char* name;
    Value peers;
    const char* sentence;
  } cases[] = {
      {"peer map missing", Value(nullptr), "Tailscale peer status unavailable."},
      {"peer map is a list", Value::array(), "Tailscale peer status unavailable."},
      {"id of 129 characters",
       {{"k", peer(std::string(129, 'a'), Value::array())}},
       "Tailscale peer identity invalid."},
      {"id with a full stop",
       {{"k", peer("a.b", Value::array())}},
       "Tailscale peer identity invalid."},
      {"id not a string", {{"k", peer("a", Value::array())}}, "Tailscale peer identity invalid."},
      {"addresses missing", {{"k", Value{{"ID", "a"}}}}, "Tailscale addresses unavailable."},
  };
  cases[4].peers["k"]["ID"] = 5;
  for (const auto& c : cases) {
    Value answer = connected(c.peers);
    if (c.peers.is_null()) answer.erase("Peer");
    auto got = secure_network::reduce(answer);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.sentence) << c.name;
  }

  // 128 characters pass; 512 peers pass and a 513th fails the whole report.
  Value peers = Value::object();
  for (int i = 0; i < 512; ++i)
    peers["k" + std::to_string(i)] = peer(i == 0 ? std::string(128, 'a') : "p", Value::array());
  auto full = secure_network::reduce(connected(peers));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->peers.size(), 512u);
  peers["k512"] = peer("p", Value::array());
  auto over = secure_network::reduce(connected(peers));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Too many Tailscale peers. Contact your network administrator.");
}

// Fake clients: shell scripts on injected paths.
class FakeClient : public ::testing::Test {
 protected:
  // A client that writes `answer` (from a file, byte for byte) and exits with `code`.
  Tailscale client(std::string_view answer, int code = 0, std::string_view extra = "") {
    test_support::write_file(dir_ / "answer.json", answer);
    std::string script = "#!/bin/sh\n";
    script += extra;
    script += "cat '" + (dir_ / "answer.json") + "'\nexit " + std::to_string(code) + "\n";
    return script_client(script);
  }
  Tailscale script_client(std::string_view script) {
    test_support::write_file(dir_ / "tailscale", script, 0700);
    Tailscale t;
    t.candidates = {dir_ / "missing", dir_ / "tailscale"};
    t.deadline = std::chrono::milliseconds(2'000);
    return t;
  }

  test_support::TempDir dir_;
};

TEST_F(FakeClient, BinaryTakesTheFirstRegularFile) {
  ::mkdir((dir_ / "folder").c_str(), 0700);
  test_support::write_file(dir_ / "second", "", 0700);
  test_support::write_file(dir_ / "third", "", 0700);
  ::symlink((dir_ / "third").c_str(), (dir_ / "link").c_str());
  Tailscale t;
  t.candidates = {dir_ / "absent", dir_ / "folder", dir_ / "link", dir_ / "second"};
  EXPECT_EQ(secure_network::binary(t), std::filesystem::path(dir_ / "link"));
  t.candidates = {dir_ / "absent", dir_ / "folder"};
  EXPECT_EQ(secure_network::binary(t), std::nullopt);
}

TEST_F(FakeClient, NotInstalledRunsNothing) {
  Tailscale t;
  t.candidates = {dir_ / "absent"};
  auto got = secure_network::status(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to_json().dump(),
            R"({"installed":false,"state":"not_installed","tailnet":null,"peers":[]})");
  auto check = secure_network::require_peer("corp.ts.net", "p", "100.64.0.1", t);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), kPeerSentence);
}

TEST_F(FakeClient, RunOutcomes) {
  const std::string good =
      R"({"BackendState":"Running","Self":{"Online":true},"CurrentTailnet":{"Name":"corp"},"Peer":{}})";
  struct Case {
    const char* name;
    std::string answer;
    int code;
    std::string extra;  // shell lines run before the answer is written
    std::optional<std::string> sentence;
  } cases[] = {
      {"success", good, 0, "", std::nullopt},
      {"arguments are status --json", good, 0, "[ \"$1 $2 $#\" = \"status --json 2\" ] || exit 9\n",
       std::nullopt},
      {"stdin is empty", good, 0, "[ -z \"$(cat)\" ] || exit 9\n", std::nullopt},
      {"non-zero exit", good, 1, "",
       "Tailscale status unavailable. Open the official client and sign in to your approved "
       "tailnet."},
      {"killed by a signal", good, 0, "kill -9 $$\n",
       "Tailscale status unavailable. Open the official client and sign in to your approved "
       "tailnet."},
      {"not JSON", "{\"BackendState\":", 0, "", "Tailscale status unavailable."},
      {"duplicate member", R"({"Peer":{},"Peer":{}})", 0, "", "Tailscale status unavailable."},
      {"trailing text", good + "x", 0, "", "Tailscale status unavailable."},
  };
  for (const auto& c : cases) {
    auto got = secure_network::status(client(c.answer, c.code, c.extra));
    if (c.sentence) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.sentence) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->state, "connected") << c.name;
    }
  }
}

TEST_F(FakeClient, OutputLimit) {
  const std::string head =
      R"({"BackendState":"Running","Self":{"Online":true},"CurrentTailnet":{"Name":"corp"},"Peer":{}})";
  for (std::size_t size : {secure_network::kMaxStatusBytes, secure_network::kMaxStatusBytes + 1}) {
    std::string answer = head + std::string(size - head.size(), ' ');
    auto got = secure_network::status(client(answer));
    if (size == secure_network::kMaxStatusBytes) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->state, "connected");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Tailscale status exceeds limit.");
    }
  }
}

TEST_F(FakeClient, OverrunningClientIsKilledWithItsGroup) {
  // The client and a child it started both hang; at the deadline the whole group is killed
  // and the run counts as failed.
  Tailscale t =
      script_client("#!/bin/sh\nsleep 30 &\necho $! > '" + (dir_ / "child") + "'\nsleep 30\n");
  t.deadline = std::chrono::milliseconds(300);
  auto got = secure_network::status(t);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "Tailscale status unavailable. Open the official client and sign in to your "
            "approved tailnet.");
  const pid_t child = std::stoi(test_support::read_file(dir_ / "child"));
  // The background child was killed (and reaped by init once orphaned): give it a moment.
  auto gone = [&] {
    if (::kill(child, 0) != 0) return true;
    // Killed but not yet reaped by whoever adopted it.
    std::string stat = test_support::read_file("/proc/" + std::to_string(child) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  for (int i = 0; i < 200 && !gone(); ++i) ::usleep(10'000);
  EXPECT_TRUE(gone());
}

TEST_F(FakeClient, MissingExecutableFailsToStart) {
  // A regular file that cannot be executed.
  test_support::write_file(dir_ / "tailscale", "not a program", 0600);
  Tailscale t;
  t.candidates = {dir_ / "tailscale"};
  auto got = secure_network::status(t);
  ASSERT_FALSE(got);
  // posix_spawn reports the failed exec either as a start failure or as exit status 127.
  EXPECT_TRUE(got.error() == "Tailscale client unavailable." ||
              got.error().starts_with("Tailscale status unavailable. Open"))
      << got.error();
}

TEST_F(FakeClient, RequirePeer) {
  Value peers = Value::object();
  peers["a"] = peer("nPeer1", Value::array({"100.101.102.103", "fd7a:115c:a1e0::1:2"}));
  peers["b"] = peer("nOffline", Value::array({"100.101.102.104"}), false);
  const std::string answer = core::json::write(connected(peers));
  struct Case {
    const char* name;
    const char* tailnet;
    const char* peer_id;
    const char* address;
    bool ok;
  } cases[] = {
      {"online peer, IPv4", "corp.ts.net", "nPeer1", "100.101.102.103", true},
      {"online peer, IPv6 as written", "corp.ts.net", "nPeer1", "fd7a:115c:a1e0::1:2", true},
      {"IPv6 written another way", "corp.ts.net", "nPeer1", "fd7a:115c:a1e0:0:0:0:1:2", false},
      {"offline peer", "corp.ts.net", "nOffline", "100.101.102.104", false},
      {"another tailnet", "other.ts.net", "nPeer1", "100.101.102.103", false},
      {"tailnet differs in case", "CORP.ts.net", "nPeer1", "100.101.102.103", false},
      {"peer id differs in case", "corp.ts.net", "npeer1", "100.101.102.103", false},
      {"address not the peer's", "corp.ts.net", "nPeer1", "100.101.102.104", false},
      {"address outside the tailnet", "corp.ts.net", "nPeer1", "10.0.0.1", false},
      {"host name", "corp.ts.net", "nPeer1", "db1", false},
  };
  Tailscale t = client(answer);
  for (const auto& c : cases) {
    auto got = secure_network::require_peer(c.tailnet, c.peer_id, c.address, t);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), kPeerSentence) << c.name;
    }
  }

  // A probe failure is passed on unchanged.
  auto failed =
      secure_network::require_peer("corp.ts.net", "nPeer1", "100.101.102.103", client(answer, 3));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Tailscale status unavailable. Open")) << failed.error();
}

}  // namespace
