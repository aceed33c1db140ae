/*
 * Checks the provider registry: which profiles, endpoints, pins and models it accepts, how a model
 * is selected for a capability, and how the records are read from and written to JSON. The
 * builders ollama, vibeproxy and router return valid profiles, and most tests change one thing in
 * them and compare the resulting sentence. Endpoint parsing is compared with Node as well as with
 * a table written by hand. Reading checks only the shape of a record, while validate and select
 * apply the registry's rules, so a record can be read and still be refused later.
 */
#include "provider/terminal_provider.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "support/node.h"

namespace terminal_provider {
namespace {

using core::json::Value;

// The result is dereferenced unchecked, so the text must be valid JSON. That way a refusal in the
// tests below comes from a record's reader and not from the parser.
Value json(std::string_view text) { return *core::json::parse(text); }

// The capabilities stand in the order stream, json, tools, so a model offers the first two unless
// told otherwise.
Model model(std::string id, std::string upstream, Capabilities caps = {true, true, false}) {
  return Model{.model_id = std::move(id), .upstream = std::move(upstream), .capabilities = caps};
}

// The model's upstream is the same text as the endpoint. This kind needs that: a trailing slash on
// the upstream alone is refused in the table below.
Profile ollama(std::string id = "local") {
  return Profile{.schema_version = 1,
                 .provider_id = std::move(id),
                 .kind = "ollama",
                 .label = "Local",
                 .endpoint = "http://127.0.0.1:11435/v1",
                 .models = {model("qwen2.5:14b-instruct", "http://127.0.0.1:11435/v1")}};
}

// Here an upstream must differ from the endpoint. The two models share no capability: gpt-x offers
// stream and json, claude/y only tools, which lets the selection test ask for one that the chosen
// model lacks.
Profile vibeproxy(std::string id = "proxy") {
  return Profile{.schema_version = 1,
                 .provider_id = std::move(id),
                 .kind = "vibeproxy",
                 .label = "Proxy",
                 .endpoint = "http://[::1]:8317/v1/",
                 .models = {model("gpt-x", "https://api.example.com/v1"),
                            model("claude/y", "https://api.example.org/v1", {false, false, true})}};
}

// The endpoint has to be kRouterBase to the letter, and the model carries a pin, which the
// validator refuses on a vibeproxy profile.
Profile router() {
  Model pinned = model("vendor/model", "https://upstream.example.com/v1");
  pinned.router_endpoint_slug = "vendor/region-1";
  return Profile{.schema_version = 1,
                 .provider_id = "router",
                 .kind = "openrouter",
                 .label = "Router",
                 .endpoint = std::string(kRouterBase),
                 .models = {pinned}};
}

Registry registry(std::vector<Profile> profiles, std::uint64_t generation = 7) {
  return Registry{.providers = std::move(profiles), .generation = generation};
}

// Turns success into "ok", so that accepted and refused registries fit in one table of expected
// strings.
std::string verdict(const Registry& r) {
  auto v = Registry::validate(r);
  return v ? "ok" : v.error();
}

TEST(ProviderRegistry, ValidateTable) {
  struct Case {
    std::string name;
    // Changes a valid registry in place. Index 0 is the ollama profile, 1 the vibeproxy and 2 the
    // router.
    std::function<void(Registry&)> change;
    std::string expected;
  };
  const std::string too_long_label(81, 'a');
  std::string label80;
  // The label limit counts bytes and not characters: 40 two-byte characters fill it, and one more
  // letter makes 81 bytes although the label then has only 41 characters.
  for (int i = 0; i < 40; ++i) label80 += "\xC3\xA9";  // 80 bytes, 40 characters
  // Each limit is tried on both sides where it matters: 16 profiles pass and 17 fail,
  // kMaxGeneration passes and one more fails. A provider id may start with a dash but a model id
  // may not. Model ids must be unique within a profile, yet two profiles may use the same one.
  // U+0085 is a control character of two bytes in UTF-8, so the label check has to decode
  // characters to find it. The pin "good/pin" is well formed and refused only for the kind it
  // stands on.
  const std::vector<Case> cases = {
      {"valid", [](Registry&) {}, "ok"},
      {"empty providers", [](Registry& r) { r.providers.clear(); }, "ok"},
      {"generation 0", [](Registry& r) { r.generation = 0; }, std::string(kInvalidRegistry)},
      {"generation 2^53", [](Registry& r) { r.generation = kMaxGeneration + 1; },
       std::string(kInvalidRegistry)},
      {"generation 2^53-1", [](Registry& r) { r.generation = kMaxGeneration; }, "ok"},
      {"17 profiles",
       [](Registry& r) {
         r.providers.clear();
         // The ids p0 to p16 all differ, so the count is at fault and not a duplicate.
         for (int i = 0; i < 17; ++i) r.providers.push_back(ollama("p" + std::to_string(i)));
       },
       std::string(kInvalidRegistry)},
      {"16 profiles",
       [](Registry& r) {
         r.providers.clear();
         for (int i = 0; i < 16; ++i) r.providers.push_back(ollama("p" + std::to_string(i)));
       },
       "ok"},
      {"schema 2", [](Registry& r) { r.providers[0].schema_version = 2; },
       std::string(kInvalidRegistry)},
      {"duplicate provider", [](Registry& r) { r.providers[1].provider_id = "local"; },
       std::string(kInvalidRegistry)},
      {"provider id leading dash", [](Registry& r) { r.providers[0].provider_id = "-x"; }, "ok"},
      {"provider id slash", [](Registry& r) { r.providers[0].provider_id = "a/b"; },
       std::string(kInvalidRegistry)},
      {"provider id 129", [](Registry& r) { r.providers[0].provider_id = std::string(129, 'a'); },
       std::string(kInvalidRegistry)},
      {"label 80 bytes", [&](Registry& r) { r.providers[0].label = label80; }, "ok"},
      {"label 81 bytes", [&](Registry& r) { r.providers[0].label = label80 + "a"; },
       std::string(kInvalidRegistry)},
      {"label tab", [](Registry& r) { r.providers[0].label = "a\tb"; },
       std::string(kInvalidRegistry)},
      {"label U+0085", [](Registry& r) { r.providers[0].label = "a\xC2\x85"; },
       std::string(kInvalidRegistry)},
      {"label invalid utf8", [](Registry& r) { r.providers[0].label = "a\xC3"; },
       std::string(kInvalidRegistry)},
      {"label empty", [](Registry& r) { r.providers[0].label = ""; },
       std::string(kInvalidRegistry)},
      {"no models", [](Registry& r) { r.providers[0].models.clear(); },
       std::string(kInvalidRegistry)},
      {"33 models",
       [](Registry& r) {
         // Too many models is a fault of the registry and gives its sentence, not the one for an
         // invalid model. The ids differ here too, to keep the duplicate rule out.
         auto& p = r.providers[1];
         p.models.clear();
         for (int i = 0; i < 33; ++i)
           p.models.push_back(model("m" + std::to_string(i), "https://api.example.com/v1"));
       },
       std::string(kInvalidRegistry)},
      {"unknown kind", [](Registry& r) { r.providers[0].kind = "Ollama"; },
       std::string(kInvalidEndpoint)},
      {"router trailing slash",
       [](Registry& r) { r.providers[2].endpoint = std::string(kRouterBase) + "/"; },
       std::string(kInvalidEndpoint)},
      {"pin on vibeproxy",
       [](Registry& r) { r.providers[1].models[0].router_endpoint_slug = "good/pin"; },
       std::string(kInvalidPin)},
      {"bad pin", [](Registry& r) { r.providers[2].models[0].router_endpoint_slug = "a//b"; },
       std::string(kInvalidPin)},
      {"model id leading dash", [](Registry& r) { r.providers[1].models[0].model_id = "-m"; },
       std::string(kInvalidModel)},
      {"model id colon", [](Registry& r) { r.providers[1].models[0].model_id = "m:1"; }, "ok"},
      {"duplicate model", [](Registry& r) { r.providers[1].models[1].model_id = "gpt-x"; },
       std::string(kInvalidModel)},
      {"same model in two profiles",
       [](Registry& r) { r.providers[1].models[0].model_id = "qwen2.5:14b-instruct"; }, "ok"},
      {"no capability",
       [](Registry& r) { r.providers[1].models[0].capabilities = {false, false, false}; },
       std::string(kInvalidModel)},
      {"upstream with query",
       [](Registry& r) { r.providers[1].models[0].upstream = "https://a.example/v1?x"; },
       std::string(kInvalidEndpoint)},
      {"ollama upstream trailing slash",
       [](Registry& r) { r.providers[0].models[0].upstream = "http://127.0.0.1:11435/v1/"; },
       std::string(kInvalidUpstream)},
      {"vibeproxy upstream equals endpoint",
       [](Registry& r) { r.providers[1].models[0].upstream = "http://[::1]:8317/v1/"; },
       std::string(kInvalidUpstream)},
      {"router http upstream",
       [](Registry& r) { r.providers[2].models[0].upstream = "http://upstream.example.com/v1"; },
       std::string(kInvalidUpstream)},
      // The first failure wins: the profile's own rules before its models'.
      {"endpoint before model",
       [](Registry& r) {
         // As a plain endpoint this text is acceptable, but the ollama kind wants a loopback
         // address and not the name localhost. The bad model id would give kInvalidModel if models
         // were checked first.
         r.providers[0].endpoint = "http://localhost:11435/v1";
         r.providers[0].models[0].model_id = "-bad";
       },
       std::string(kInvalidEndpoint)},
  };
  for (const Case& c : cases) {
    // A fresh registry for every case keeps one change from leaking into the next.
    Registry r = registry({ollama(), vibeproxy(), router()});
    c.change(r);
    EXPECT_EQ(verdict(r), c.expected) << c.name;
  }
}

TEST(ProviderRegistry, RouterPins) {
  for (std::string_view good : {"a", "vendor/region-1", "0.b_c/d-e"})
    EXPECT_TRUE(valid_router_pin(good)) << good;
  // A pin has to begin with a letter or digit, hence "-a", "/a" and ".a". Empty segments and
  // segments that are exactly "." or ".." are refused, also at the end, as in "a/" and "a/..".
  for (std::string_view bad :
       {"", "-a", "a/", "a//b", "a/./b", "a/../b", "a/..", "a:b", "/a", ".a", "a b", "a~"})
    EXPECT_FALSE(valid_router_pin(bad)) << bad;
  EXPECT_TRUE(valid_router_pin(std::string(128, 'a')));
  EXPECT_FALSE(valid_router_pin(std::string(129, 'a')));
  EXPECT_TRUE(valid_router_pin("a/..b/c."));  // only whole dot segments are refused
}

// Every endpoint text against Node's URL: the generic rules and the rule of each kind.
TEST(ProviderRegistry, EndpointsAgreeWithNode) {
  // Separates two questions: whether a text is a usable endpoint at all, and whether it also suits
  // the kinds that run on the local machine.
  struct Case {
    std::string text;
    bool endpoint;   // accepted by `endpoint`
    bool loopback;   // fits "vibeproxy"/"ollama"
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11435/v1", true, true},
      {"http://127.0.0.1:11435/v1/", true, true},
      {"http://[::1]:8317/v1", true, true},
      {"http://[0:0::1]:8317/v1", true, true},  // serialises as [::1]
      {"http://localhost:11435/v1", true, false},
      {"http://127.0.0.1/v1", true, false},
      {"http://127.0.0.1:80/v1", true, false},  // the default port is dropped
      {"https://127.0.0.1:11435/v1", true, false},
      {"http://127.0.0.1:11435/v1/x", true, false},
      {"http://127.0.0.1:11435/v1/.", true, true},  // dot segment collapses to "/v1/"
      {"http://127.0.0.1:11435/V1", true, false},
      {"http://0x7f.0.0.1:11435/v1", true, true},  // IPv4 in hexadecimal serialises as 127.0.0.1
      {"http://2130706433:11435/v1", true, true},
      {"http://127.1:11435/v1", true, true},
      {"HTTP://127.0.0.1:11435/v1", true, true},
      {"http://u@127.0.0.1:11435/v1", false, false},
      {"http://:p@127.0.0.1:11435/v1", false, false},
      {"http://127.0.0.1:11435/v1?", false, false},
      {"http://127.0.0.1:11435/v1#", false, false},
      {"http://127.0.0.1:11435/v1?a=b", false, false},
      {"http:\\\\127.0.0.1:11435\\v1", false, false},
      {"ftp://127.0.0.1:21/v1", false, false},
      {"ws://127.0.0.1:1/v1", false, false},
      {"http://127.0.0.1:65536/v1", false, false},
      {"/v1", false, false},
      {"http://a", true, false},  // short texts are not refused for their length
      {"http://" + std::string(500, 'a') + ".com", true, false},
      {"http://" + std::string(502, 'a') + ".com", false, false},  // 513 bytes
      {"  http://127.0.0.1:11435/v1  ", true, true},  // URL parsing trims C0 and space
      {"https://openrouter.ai/api/v1", true, false},
      {"https://openrouter.ai/api/v1/", true, false},
      {"https://OPENROUTER.ai/api/v1", true, false},
  };
  std::ostringstream input;
  for (const Case& c : cases) {
    // "other" stands for a kind that the registry does not know; what is expected for it comes
    // from Node alone.
    for (std::string_view kind : {"ollama", "vibeproxy", "openrouter", "other"}) {
      Value line = Value::object();
      line["kind"] = kind;
      line["text"] = c.text;
      // One JSON object per line, in the order of cases and then kinds. The answers carry no key,
      // so the reading loop below must go through both lists in the same order.
      input << core::json::write(line) << '\n';
    }
  }
  const std::string script = std::string(QUILLSPAN_TESTS_DIR) + "/provider/endpoint_oracle.js";
  // All questions go to Node in one run, which avoids starting a process for every pair of text
  // and kind.
  auto out = test_support::run_node(script, input.str());
  ASSERT_TRUE(out) << out.error();
  std::istringstream answers(*out);
  for (const Case& c : cases) {
    for (std::string_view kind : {"ollama", "vibeproxy", "openrouter", "other"}) {
      std::string line;
      // Stops the test if Node gave fewer answers than there were questions; going on would parse
      // an empty line.
      ASSERT_TRUE(std::getline(answers, line));
      const Value node = json(line);
      const auto parsed = endpoint(c.text);
      // The check on parsed comes first because a refused text has no value to dereference. The
      // original text is passed along too, as the router rule compares spelling.
      const bool fits = parsed && endpoint_fits_kind(kind, c.text, *parsed);
      EXPECT_EQ(parsed.has_value(), node["endpoint"].get<bool>()) << c.text;
      EXPECT_EQ(fits, node["fits"].get<bool>()) << kind << " " << c.text;
      if (!parsed) {
        EXPECT_EQ(parsed.error(), kInvalidEndpoint);
      }
      // Agreement with Node alone would miss a mistake made on both sides, so the hand-written
      // columns are checked as well.
      EXPECT_EQ(parsed.has_value(), c.endpoint) << c.text;
      if (kind == "ollama") {
        EXPECT_EQ(fits, c.loopback) << c.text;
      }
      if (kind == "openrouter") {
        // Only the exact base text fits, so a trailing slash or a host in capitals fails although
        // each is a valid endpoint.
        EXPECT_EQ(fits, c.text == kRouterBase) << c.text;
      }
    }
  }
}

TEST(ProviderRegistry, Select) {
  const Registry r = registry({ollama(), vibeproxy(), router()});
  auto chosen = Registry::select(r, "proxy", "claude/y", "tools");
  ASSERT_TRUE(chosen) << chosen.error();
  // The result points into the registry it was given and holds no copy, so that registry must
  // outlive it.
  EXPECT_EQ(chosen->profile, &r.providers[1]);
  EXPECT_EQ(chosen->model, &r.providers[1].models[1]);

  struct Case {
    std::string provider, model, capability, expected;
  };
  // The lookup comes before the capability check. A model that exists only in another profile
  // counts as not configured, and capability names are case-sensitive: "JSON" is refused just like
  // a name nobody knows or one that the model lacks.
  const std::vector<Case> cases = {
      {"nobody", "gpt-x", "json", std::string(kNotConfigured)},
      {"proxy", "nothing", "json", std::string(kNotConfigured)},
      {"local", "gpt-x", "json", std::string(kNotConfigured)},  // model of another profile
      {"proxy", "claude/y", "json", std::string(kUnsupportedCapability)},
      {"proxy", "gpt-x", "JSON", std::string(kUnsupportedCapability)},
      {"proxy", "gpt-x", "vision", std::string(kUnsupportedCapability)},
  };
  for (const Case& c : cases) {
    auto result = Registry::select(r, c.provider, c.model, c.capability);
    ASSERT_FALSE(result) << c.provider << "/" << c.model;
    EXPECT_EQ(result.error(), c.expected) << c.provider << "/" << c.model << "/" << c.capability;
  }
  // Selection validates the whole registry first, whatever profile is asked for.
  Registry broken = r;
  broken.providers[2].models[0].router_endpoint_slug = "bad:pin";
  // The local profile asked for is itself in order; the error comes from the router's pin, where
  // the colon is not allowed.
  EXPECT_EQ(Registry::select(broken, "local", "qwen2.5:14b-instruct", "json").error(), kInvalidPin);
  // An empty registry is valid, so the refusal comes from the lookup. The temporary registry is
  // gone after this statement, which is fine as only the error is read.
  EXPECT_EQ(Registry::select(registry({}, 1), "local", "m", "json").error(), kNotConfigured);
}

// Unlike the result of select, a SelectedProfile owns its profile, and that profile must contain
// exactly one model. Each check below copies the valid record and breaks one rule.
TEST(ProviderRegistry, SelectedProfileValid) {
  SelectedProfile s{.profile = vibeproxy(), .registry_generation = 3, .capability = "json"};
  // Keeps gpt-x, which offers json, and drops claude/y, which does not.
  s.profile.models.resize(1);
  EXPECT_TRUE(SelectedProfile::valid(s));
  SelectedProfile two = s;
  two.profile.models = vibeproxy().models;
  EXPECT_FALSE(SelectedProfile::valid(two));
  SelectedProfile zero = s;
  zero.registry_generation = 0;
  EXPECT_FALSE(SelectedProfile::valid(zero));
  SelectedProfile big = s;
  big.registry_generation = kMaxGeneration + 1;
  EXPECT_FALSE(SelectedProfile::valid(big));
  SelectedProfile unsupported = s;
  // gpt-x has no tools, so the capability is tested against the one model that was kept.
  unsupported.capability = "tools";
  EXPECT_FALSE(SelectedProfile::valid(unsupported));
  SelectedProfile bad_endpoint = s;
  // Shows that the endpoint is held to the rule of its kind here too, since localhost would pass
  // the general check.
  bad_endpoint.profile.endpoint = "http://localhost:8317/v1";
  EXPECT_FALSE(SelectedProfile::valid(bad_endpoint));
}

TEST(ProviderRecords, JsonForms) {
  // Compact text in declared order, the pin left out when absent, and back to an equal record.
  SelectedProfile s{.profile = router(), .registry_generation = 9, .capability = "stream"};
  const std::string text = s.to_text();
  // Comparing the whole text fixes the order of the keys and the absence of spaces, which a
  // comparison of parsed values would not notice.
  EXPECT_EQ(text,
            R"({"profile":{"schema_version":1,"provider_id":"router","kind":"openrouter",)"
            R"("label":"Router","endpoint":"https://openrouter.ai/api/v1","models":[{"model_id":)"
            R"("vendor/model","upstream":"https://upstream.example.com/v1","capabilities":)"
            R"({"stream":true,"json":true,"tools":false},"router_endpoint_slug":"vendor/region-1"}]},)"
            R"("registry_generation":9,"capability":"stream"})");
  auto back = SelectedProfile::read_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  const Model plain = model("m", "https://x.example/v1");
  // An absent pin is left out and not written as null. That matters because the reader refuses a
  // null pin, so a written null could not be read back.
  EXPECT_FALSE(plain.to_json().contains("router_endpoint_slug"));
  EXPECT_EQ(*Model::read(plain.to_json()), plain);

  // Positional forms.
  auto m3 = Model::read(json(R"(["m","https://x.example/v1",[true,false,false]])"));
  // Three entries suffice, as the pin is the last member and may be missing; a fourth entry
  // supplies it.
  ASSERT_TRUE(m3) << m3.error();
  EXPECT_FALSE(m3->router_endpoint_slug);
  auto m4 = Model::read(json(R"(["m","https://x.example/v1",[true,false,false],"p"])"));
  ASSERT_TRUE(m4) << m4.error();
  EXPECT_EQ(m4->router_endpoint_slug, "p");
  // The outer array holds the list of profiles and then the generation, 5. The single profile has
  // "e" for an endpoint and no models, which validate would refuse but read accepts.
  auto reg = Registry::read(json(R"([[[1,"p","ollama","L","e",[]]],5])"));
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->generation, 5u);
  EXPECT_EQ(reg->providers.at(0).label, "L");

  // Refusals.
  const std::vector<std::string> refused = {
      R"({"model_id":"m","upstream":"u","capabilities":[true,true,true],"router_endpoint_slug":null})",
      R"({"model_id":"m","upstream":"u","capabilities":{"stream":true,"json":true,"tools":true,"x":1}})",
      R"({"model_id":"m","upstream":"u","capabilities":{"stream":1,"json":true,"tools":true}})",
      R"({"model_id":"m","upstream":"u"})",
      R"(["m","u"])",
      R"(["m","u",[true,true,true],"p",1])",
      R"(["m","u",[true,true,true],null])",
      R"({"model_id":"m","upstream":"u","capabilities":[true,true,true],"extra":1})",
  };
  // Together these show the strictness of the reader: a null pin fails in both forms, as do an
  // unknown key, a number in place of a boolean, a missing member, and an array with too few or
  // too many entries.
  for (const std::string& t : refused) EXPECT_FALSE(Model::read(json(t))) << t;
  // A repeated key has to be noticed while the text is being parsed, so this case starts from text
  // and not from a Value.
  EXPECT_FALSE(core::record::from_text(
      R"({"model_id":"m","model_id":"n","upstream":"u","capabilities":[true,true,true]})",
      Model::read));
  EXPECT_FALSE(Profile::read(json(R"({"schema_version":1,"provider_id":"p","kind":"ollama",)"
                                  R"("endpoint":"e","models":[]})")));
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, so it must be refused and not
  // wrap round to 0. The next two lines refuse a negative number and 1.0, which equals 1 but is
  // not written as an integer.
  EXPECT_FALSE(Profile::read(json(R"([4294967296,"p","ollama","L","e",[]])")));
  EXPECT_FALSE(Profile::read(json(R"([-1,"p","ollama","L","e",[]])")));
  EXPECT_FALSE(Profile::read(json(R"([1.0,"p","ollama","L","e",[]])")));
  EXPECT_FALSE(Registry::read(json(R"({"providers":[],"generation":1,"extra":true})")));
  // 18446744073709551616 is 2^64, one beyond the largest unsigned 64-bit value, and must not be
  // rounded or cut down to fit.
  EXPECT_FALSE(Registry::read(json(R"({"providers":[],"generation":18446744073709551616})")));
  // An empty array is a valid positional form in outline, but it lacks the profile, the generation
  // and the capability.
  EXPECT_FALSE(SelectedProfile::read_text("[]"));
}

}  // namespace
}  // namespace terminal_provider
