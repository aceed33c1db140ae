#include "desktop/desktop_session.h"

#include <algorithm>
#include <limits>

#include "core/record.h"
#include "desktop/sentences.h"
#include "desktop/service_config.h"

namespace desktop_session {

namespace s = desktop_api::sentences;
namespace record = core::record;
using core::json::Value;

namespace {

// The parsed JSON holds the cookie in nlohmann's own strings: wipe them before they go.
void wipe_strings(Value& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    core::secure_zero(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

core::Result<core::SecretString> as_secret_string(const Value& v) {
  const auto& text = QS_TRY(record::as_string(v));
  core::SecretString out(text.begin(), text.end());
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t clamp_now(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

void append_json_string(core::SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string item_service() { return std::string(desktop_config::kBundleId) + ".session.v1"; }

core::Result<Saved> Saved::read(std::string_view bytes) {
  auto parsed = QS_TRY(core::json::parse(bytes));
  core::Result<Saved> out = [&]() -> core::Result<Saved> {
    record::Reader r(parsed, "struct Saved", {"version", "origin", "cookie", "expires"},
                     {.too_long = "fewer elements in array"});
    Saved saved{.version = r.required("version", record::as_u8),
                .origin = r.string("origin"),
                .cookie = r.required("cookie", as_secret_string),
                .expires = r.u64("expires")};
    return r.finish(std::move(saved));
  }();
  wipe_strings(parsed);
  return out;
}

core::SecretString Saved::write() const {
  core::SecretString out;
  out.reserve(128);
  out += "{\"version\":";
  out += std::to_string(version);
  out += ",\"origin\":";
  append_json_string(out, origin);
  out += ",\"cookie\":";
  append_json_string(out, std::string_view(cookie.data(), cookie.size()));
  out += ",\"expires\":";
  out += std::to_string(expires);
  out += '}';
  return out;
}

bool storable_cookie(std::string_view cookie) {
  if (cookie.size() < 22 || cookie.size() > kMaxCookieBytes) return false;
  if (!cookie.starts_with("brindlevault_session=")) return false;
  return std::ranges::all_of(cookie, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e && c != ';';
  });
}

core::Result<std::optional<core::SecretString>> load(const Environment& env) {
  const std::string origin = QS_TRY(desktop_api::service_origin(env.config));
  auto entry = platform::CredentialEntry::open(env.store, {item_service(), origin});
  if (!entry) return core::fail(std::string(s::kSavedSignInUnavailable));
  auto secret = entry->get();
  if (!secret) {
    if (secret.error().missing()) return std::optional<core::SecretString>();
    return core::fail(std::string(s::kUnlockToRestore));
  }
  const core::SecretBytes bytes = std::move(*secret);  // wiped when it goes

  std::optional<core::SecretString> cookie;
  if (bytes.size() <= kMaxSecretBytes) {
    auto saved =
        Saved::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (saved) {
      const std::uint64_t now = clamp_now(env.clock.unix_seconds());
      const std::string_view pair(saved->cookie.data(), saved->cookie.size());
      if (saved->version == 1 && saved->origin == origin && now < saved->expires &&
          saved->expires <= saturating_add(now, kLifetimeSeconds) && storable_cookie(pair))
        cookie = std::move(saved->cookie);
    }
  }
  if (cookie) return cookie;

  auto removed = entry->remove();
  if (!removed || *removed != platform::Removal::removed)
    return core::fail(std::string(s::kSavedSignInUnavailable));
  return std::optional<core::SecretString>();
}

core::Status save(const Environment& env, std::optional<std::string_view> cookie) {
  const std::string origin = QS_TRY(desktop_api::service_origin(env.config));
  auto entry = platform::CredentialEntry::open(env.store, {item_service(), origin});
  if (!entry) return core::fail(std::string(s::kSavedSignInUnavailable));
  if (!cookie) {
    if (!entry->remove()) return core::fail(std::string(s::kUnableToClear));
    return {};
  }
  if (!storable_cookie(*cookie)) return core::fail(std::string(s::kSavedSignInInvalid));
  Saved saved{.version = 1,
              .origin = origin,
              .cookie = core::SecretString(cookie->begin(), cookie->end()),
              .expires = saturating_add(clamp_now(env.clock.unix_seconds()), kLifetimeSeconds)};
  const core::SecretString text = saved.write();
  if (!entry->set(core::as_bytes(text))) return core::fail(std::string(s::kUnableToSave));
  return {};
}

}  // namespace desktop_session
