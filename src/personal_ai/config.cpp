/*
 * Reads a provider configuration from JSON, writes it back, and turns it into a checked form that
 * carries the exact endpoint to use. Reading applies neither the model rules nor the address
 * rules; those run when the configuration is checked, so an endpoint exists only after that step.
 * Remote providers and official clients get a fixed endpoint, while local servers get their own
 * address or a default, rewritten to one spelling. Nothing here keeps state between calls.
 */
#include "personal_ai/config.h"

#include <vector>

#include "core/record.h"
#include "core/url.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace personal_ai::config {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool model_ok(std::string_view model) {
  // The limit counts bytes, not characters: 100 three-byte characters make 300 bytes and are
  // refused.
  if (model.size() > kMaxModelBytes) return false;
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < model.size();) {
    // The decoder moves i forward itself, which is why the loop has no step; malformed UTF-8 is
    // refused together with control characters.
    auto cp = core::utf8::next_code_point(model, i);
    if (!cp || is_control(*cp)) return false;
    points.push_back(*cp);
  }
  // An empty model passes, and returning here also keeps front() and back() off an empty vector.
  if (points.empty()) return true;
  return !core::is_unicode_white_space(points.front()) &&
         !core::is_unicode_white_space(points.back());
}

// The loopback endpoint written out with the path "/v1", or nothing.
std::optional<std::string> loopback_endpoint(std::string_view text) {
  auto url = core::url::Url::parse(text);
  if (!url) return std::nullopt;
  const auto kind = url->host_kind();
  if (kind == core::url::HostKind::kIpv4) {
    if ((*url->ipv4() >> 24) != 127) return std::nullopt;
  } else if (kind == core::url::HostKind::kIpv6) {
    // ::1 only; an IPv4-mapped loopback (::ffff:127.0.0.1) is another address.
    constexpr std::array<std::uint16_t, 8> kLoopback = {0, 0, 0, 0, 0, 0, 0, 1};
    if (*url->ipv6() != kLoopback) return std::nullopt;
  } else {
    return std::nullopt;  // a host name, localhost included
  }
  if (text.size() > kMaxEndpointBytes) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (url->has_credentials() || url->query() || url->fragment()) return std::nullopt;
  const std::string path = url->pathname();
  if (path != "" && path != "/" && path != "/v1" && path != "/v1/") return std::nullopt;
  const auto port = url->port_or_default();
  if (!port || *port == 0) return std::nullopt;
  return url->scheme() + "://" + url->host() + "/v1";
}

}  // namespace

std::string_view name(Provider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)];
}

core::Result<Provider> read_provider(const core::json::Value& value) {
  const core::json::Value* named = &value;
  std::string text;
  if (value.is_object()) {
    // The size is tested first, so an empty object never has its first member read.
    if (value.size() != 1 || !value.begin().value().is_null())
      return core::fail(core::record::invalid_type(value, "unit variant"));
    text = value.begin().key();
  } else if (value.is_string()) {
    text = named->get<std::string>();
  } else {
    return core::fail(core::record::invalid_type(value, "enum Provider"));
  }
  // The index found is cast straight to the enum, so kProviderNames must stay in the order of
  // Provider.
  for (std::size_t i = 0; i < kProviderNames.size(); ++i)
    if (text == kProviderNames[i]) return static_cast<Provider>(i);
  return core::fail(core::record::unknown_variant(text, kProviderNames));
}

core::Result<Configuration> Configuration::read(const core::json::Value& value) {
  core::record::Reader r(value, "struct Configuration", {"provider", "model", "local_endpoint"});
  Configuration out;
  out.provider = r.required("provider", read_provider);
  out.model = r.string("model");
  out.local_endpoint =
      r.defaulted("local_endpoint", core::record::nullable(core::record::as_string),
                  std::optional<std::string>());
  return r.finish(std::move(out));
}

core::json::Value Configuration::to_json() const {
  core::json::Value out = core::json::Value::object();
  out["provider"] = std::string(name(provider));
  out["model"] = model;
  out["local_endpoint"] = local_endpoint ? core::json::Value(*local_endpoint) : nullptr;
  return out;
}

Result<CheckedConfiguration> Configuration::checked(Configuration configuration) {
  if (!model_ok(configuration.model)) return fail(Kind::invalid);
  const Provider p = configuration.provider;
  if (!is_local(p)) {
    // Only local servers may name an address; for the others a given one is an error, not silently
    // dropped.
    if (configuration.local_endpoint) return fail(Kind::invalid);
    std::string_view endpoint = p == Provider::openai      ? kOpenAiEndpoint
                                : p == Provider::anthropic ? kAnthropicEndpoint
                                : p == Provider::xai       ? kXaiEndpoint
                                : p == Provider::codex     ? kCodexEndpoint
                                                           : kGrokEndpoint;
    return CheckedConfiguration{std::move(configuration), std::string(endpoint)};
  }
  const std::string_view text = configuration.local_endpoint
                                    ? std::string_view(*configuration.local_endpoint)
                                    : (p == Provider::ollama ? kOllamaDefault : kLmStudioDefault);
  // The built-in defaults pass through the same rules as an address from the configuration.
  auto endpoint = loopback_endpoint(text);
  if (!endpoint) return fail(Kind::invalid);
  // Copied before the next line moves the string out. With the normalised form stored, checking
  // the saved configuration again yields the same endpoint.
  configuration.local_endpoint = *endpoint;
  return CheckedConfiguration{std::move(configuration), std::move(*endpoint)};
}

}  // namespace personal_ai::config
