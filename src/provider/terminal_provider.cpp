/*
 * Reads and writes the JSON records of the provider registry and holds the rules they must meet.
 * The readers settle only shape and type; ids, ranges, URLs and duplicates are left to
 * Registry::validate, so a registry that was read is not yet one that may be used.
 * Registry::select validates first and then picks, and SelectedProfile::valid puts a saved
 * selection through the same path by wrapping it in a registry of one profile.
 */
#include "provider/terminal_provider.h"

#include <algorithm>
#include <utility>

#include "core/record.h"
#include "core/utf8.h"

namespace terminal_provider {
namespace {

namespace rec = core::record;

// Plain ASCII ranges, independent of the locale; std::isalnum would be undefined for a negative
// char.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Looser than a model id at the front and stricter inside: ".x" passes, "a/b" does not.
bool valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(
      id, [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

bool valid_label(std::string_view label) {
  // The limit counts bytes, not characters: 80 bytes hold only 40 two-byte letters.
  if (label.empty() || label.size() > 80) return false;
  std::size_t i = 0;
  while (i < label.size()) {
    // The call has to move i past the code point it returns, as the loop has no other step.
    const auto cp = core::utf8::next_code_point(label, i);
    if (!cp) return false;
    // Refuses the control characters below space, DEL and U+0080 to U+009F; a newline fails, while
    // U+00A0 passes.
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

// Settles only the type and width; that the version must be 1 is a rule of validate.
core::Result<std::uint32_t> as_schema(const Value& v) { return rec::as_u32(v); }

}  // namespace

bool valid_model_id(std::string_view id) {
  // The empty test must stand before id[0]. "org/model-1:x" passes, "/model" fails on its first
  // byte.
  if (id.empty() || id.size() > 128 || !is_alnum(id[0])) return false;
  return std::ranges::all_of(id, [](char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// ---- Readers and writers --------------------------------------------------------------------

core::Result<Capabilities> Capabilities::read(const Value& value) {
  rec::Reader r(value, "struct Capabilities", {"stream", "json", "tools"});
  // A bad field does not return from here; r.finish decides whether the record is handed out, so
  // nothing should act on these values before it. The other readers work the same way.
  Capabilities c{.stream = r.boolean("stream"), .json = r.boolean("json"), .tools = r.boolean("tools")};
  return r.finish(std::move(c));
}

Value Capabilities::to_json() const {
  Value out = Value::object();
  out["stream"] = stream;
  out["json"] = json;
  out["tools"] = tools;
  return out;
}

core::Result<Model> Model::read(const Value& value) {
  rec::Reader r(value, "struct Model",
                {"model_id", "upstream", "capabilities", "router_endpoint_slug"});
  Model m;
  m.model_id = r.string("model_id");
  m.upstream = r.string("upstream");
  m.capabilities = r.required("capabilities", Capabilities::read);
  // Absent means no pin; a present value must be a string (null is refused, not "no pin").
  if (const Value* pin = r.raw("router_endpoint_slug")) {
    if (pin->is_string())
      m.router_endpoint_slug = pin->get<std::string>();
    else
      r.refuse("router_endpoint_slug", rec::invalid_type(*pin, "a string"));
  }
  return r.finish(std::move(m));
}

Value Model::to_json() const {
  Value out = Value::object();
  out["model_id"] = model_id;
  out["upstream"] = upstream;
  out["capabilities"] = capabilities.to_json();
  // Left out when unset, because read refuses a null pin and the text could not be read back.
  if (router_endpoint_slug) out["router_endpoint_slug"] = *router_endpoint_slug;
  return out;
}

core::Result<Profile> Profile::read(const Value& value) {
  rec::Reader r(value, "struct Profile",
                {"schema_version", "provider_id", "kind", "label", "endpoint", "models"});
  Profile p;
  p.schema_version = r.required("schema_version", as_schema);
  p.provider_id = r.string("provider_id");
  p.kind = r.string("kind");
  p.label = r.string("label");
  p.endpoint = r.string("endpoint");
  // The number of models is not limited here; validate applies kMaxModels.
  p.models = r.required("models", rec::list_of(Model::read));
  return r.finish(std::move(p));
}

Value Profile::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["provider_id"] = provider_id;
  out["kind"] = kind;
  out["label"] = label;
  out["endpoint"] = endpoint;
  Value list = Value::array();
  for (const Model& m : models) list.push_back(m.to_json());
  out["models"] = std::move(list);
  return out;
}

core::Result<Registry> Registry::read(const Value& value) {
  rec::Reader r(value, "struct Registry", {"providers", "generation"});
  Registry reg;
  reg.providers = r.required("providers", rec::list_of(Profile::read));
  reg.generation = r.u64("generation");
  return r.finish(std::move(reg));
}

Value Registry::to_json() const {
  Value out = Value::object();
  Value list = Value::array();
  for (const Profile& p : providers) list.push_back(p.to_json());
  out["providers"] = std::move(list);
  out["generation"] = generation;
  return out;
}

core::Result<SelectedProfile> SelectedProfile::read(const Value& value) {
  rec::Reader r(value, "struct SelectedProfile", {"profile", "registry_generation", "capability"});
  SelectedProfile s;
  s.profile = r.required("profile", Profile::read);
  s.registry_generation = r.u64("registry_generation");
  s.capability = r.string("capability");
  return r.finish(std::move(s));
}

core::Result<SelectedProfile> SelectedProfile::read_text(std::string_view text) {
  return rec::from_text(text, SelectedProfile::read);
}

Value SelectedProfile::to_json() const {
  Value out = Value::object();
  out["profile"] = profile.to_json();
  out["registry_generation"] = registry_generation;
  out["capability"] = capability;
  return out;
}

std::string SelectedProfile::to_text() const { return core::json::write(to_json()); }

// ---- Rules ----------------------------------------------------------------------------------

core::Result<core::url::Url> endpoint(std::string_view text) {
  auto refuse = [] { return core::fail(std::string(kInvalidEndpoint)); };
  // The backslash is looked for in the raw text: a parser following the WHATWG rules turns it into
  // "/" for http, and the parsed URL would no longer show it.
  if (text.size() > 512 || text.find('\\') != std::string_view::npos) return refuse();
  auto url = core::url::Url::parse(text);
  if (!url) return refuse();
  if (url->scheme() != "http" && url->scheme() != "https") return refuse();
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment())
    return refuse();
  return std::move(*url);
}

// Expects text and parsed to be the same endpoint, already accepted by the endpoint function. A
// kind not named here returns false, which is how validate refuses unknown kinds, with the
// endpoint sentence.
bool endpoint_fits_kind(std::string_view kind, std::string_view text,
                        const core::url::Url& parsed) {
  // Compares the raw text, so even a trailing slash makes it fail.
  if (kind == "openrouter") return text == kRouterBase;
  if (kind == "vibeproxy" || kind == "ollama") {
    const std::string host = parsed.hostname();
    const std::string path = parsed.pathname();
    // The parser drops a port equal to the scheme's default, so 80 counts as absent.
    return parsed.scheme() == "http" && (host == "127.0.0.1" || host == "[::1]") &&
           parsed.port().has_value() && (path == "/v1" || path == "/v1/");
  }
  return false;
}

bool valid_router_pin(std::string_view text) {
  if (text.empty() || text.size() > 128 || !is_alnum(text[0]) || text.back() == '/') return false;
  if (!std::ranges::all_of(text, [](char c) {
        return is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
      }))
    return false;
  // Empty segments need this test of their own; the loop below looks only for "." and "..".
  if (text.find("//") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    // For the last segment slash is npos, and substr clamps the huge count to what is left.
    // "a/../b" yields "a", then "..", and is refused.
    const std::string_view segment = text.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // Stays inside the text, because a trailing "/" was refused above.
    start = slash + 1;
  }
}

core::Status Registry::validate(const Registry& registry) {
  auto fail = [](std::string_view sentence) { return core::fail(std::string(sentence)); };
  // An empty provider list passes, but generation 0, the default of the struct, does not.
  if (registry.providers.size() > kMaxProfiles || registry.generation < 1 ||
      registry.generation > kMaxGeneration)
    return fail(kInvalidRegistry);
  for (std::size_t i = 0; i < registry.providers.size(); ++i) {
    const Profile& p = registry.providers[i];
    if (p.schema_version != 1) return fail(kInvalidRegistry);
    if (!valid_provider_id(p.provider_id)) return fail(kInvalidRegistry);
    // Looks only at earlier profiles, so each pair is compared once; 16 profiles need at most 120
    // comparisons.
    for (std::size_t j = 0; j < i; ++j)
      if (registry.providers[j].provider_id == p.provider_id) return fail(kInvalidRegistry);
    if (!valid_label(p.label)) return fail(kInvalidRegistry);
    if (p.models.empty() || p.models.size() > kMaxModels) return fail(kInvalidRegistry);
    // A refusal by endpoint is passed on as it is and reads the same as the mismatch on the next
    // line.
    const auto parsed = QS_TRY(endpoint(p.endpoint));
    if (!endpoint_fits_kind(p.kind, p.endpoint, parsed)) return fail(kInvalidEndpoint);
    for (std::size_t k = 0; k < p.models.size(); ++k) {
      const Model& m = p.models[k];
      // Pins are checked before the model id, so a model with both wrong reports the pin. A pin on
      // any kind but "openrouter" is refused, however well formed.
      if (m.router_endpoint_slug &&
          (p.kind != "openrouter" || !valid_router_pin(*m.router_endpoint_slug)))
        return fail(kInvalidPin);
      const Capabilities& c = m.capabilities;
      // A model offering none of the three capabilities is refused, as select could never pick it.
      if (!valid_model_id(m.model_id) || !(c.stream || c.json || c.tools))
        return fail(kInvalidModel);
      for (std::size_t j = 0; j < k; ++j)
        if (p.models[j].model_id == m.model_id) return fail(kInvalidModel);
      // An upstream that is no acceptable URL gives the endpoint sentence; one that parses but
      // breaks the rule of its kind gives the upstream sentence.
      const auto upstream = QS_TRY(endpoint(m.upstream));
      // Starts false, so a kind added to endpoint_fits_kind alone is still refused here. The
      // comparisons are on text: an ollama profile with endpoint ".../v1" and upstream ".../v1/"
      // fails, while for the other two kinds those count as different.
      bool fits = false;
      if (p.kind == "ollama")
        fits = m.upstream == p.endpoint;
      else if (p.kind == "vibeproxy")
        fits = m.upstream != p.endpoint;
      else if (p.kind == "openrouter")
        fits = m.upstream != p.endpoint && upstream.scheme() == "https";
      if (!fits) return fail(kInvalidUpstream);
    }
  }
  return {};
}

core::Result<Selection> Registry::select(const Registry& registry, std::string_view provider_id,
                                         std::string_view model_id, std::string_view capability) {
  // The whole registry must hold, so one broken profile blocks the choice of a sound one. It also
  // makes ids unique, so the first match below is the only one.
  QS_TRY(validate(registry));
  const auto profile = std::ranges::find(registry.providers, provider_id, &Profile::provider_id);
  if (profile == registry.providers.end()) return core::fail(std::string(kNotConfigured));
  const auto model = std::ranges::find(profile->models, model_id, &Model::model_id);
  if (model == profile->models.end()) return core::fail(std::string(kNotConfigured));
  const Capabilities& c = model->capabilities;
  // An unknown capability name matches no arm and is refused like one the model lacks.
  const bool supported = (capability == "json" && c.json) || (capability == "tools" && c.tools) ||
                         (capability == "stream" && c.stream);
  if (!supported) return core::fail(std::string(kUnsupportedCapability));
  // Both pointers lead into the caller's registry, which must outlive the selection with its
  // vectors unchanged.
  return Selection{.profile = &*profile, .model = &*model};
}

bool SelectedProfile::valid(const SelectedProfile& selection) {
  // The count test guards the front() call below. Generation 0 gets past this line and is refused
  // by validate.
  if (selection.profile.models.size() != 1 || selection.registry_generation > kMaxGeneration)
    return false;
  const Registry single{.providers = {selection.profile},
                        .generation = selection.registry_generation};
  // Only has_value leaves this function, so the pointers into the local registry die with it.
  return Registry::select(single, selection.profile.provider_id,
                          selection.profile.models.front().model_id, selection.capability)
      .has_value();
}

}  // namespace terminal_provider
