// The saved sign-in: the hosted service's session cookie kept across restarts in one
// credential-store item, for at most seven days from the last sign-in.
//
// Item: service "<bundle id>.session.v1", account = the service origin; secret = the compact
// JSON record {"version":1,"origin":…,"cookie":"brindlevault_session=…","expires":…}.
//
//   desktop_session::Environment env{store, desktop_api::ServiceConfig::compiled(), clock};
//   auto cookie = QS_TRY(desktop_session::load(env));   // nullopt: nothing to restore
//   QS_TRY(desktop_session::save(env, pair));            // nullopt deletes the item
//
// Blocking: every call is a credential-store round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "desktop/desktop_api_checks.h"
#include "platform/credential_store.h"

namespace desktop_session {

inline constexpr std::uint64_t kLifetimeSeconds = 604'800;
inline constexpr std::size_t kMaxSecretBytes = 8'192;
inline constexpr std::size_t kMaxCookieBytes = 4'096;

// The credential-store service name of the saved sign-in.
std::string item_service();

// The saved record. Reading checks only its shape and member types; what the values must
// satisfy is `load`'s business.
struct Saved {
  std::uint8_t version = 0;
  std::string origin;
  core::SecretString cookie;
  std::uint64_t expires = 0;

  // A JSON object with exactly the four members (any order, no repeats), or an array of the
  // four values in that order; only white space around it.
  [[nodiscard]] static core::Result<Saved> read(std::string_view bytes);
  // Compact JSON, members in the order version, origin, cookie, expires.
  core::SecretString write() const;
};

// Whether a cookie pair may be stored and restored: 22 to 4,096 bytes, beginning with
// "brindlevault_session=", every byte 0x21..0x7E and none a ";".
[[nodiscard]] bool storable_cookie(std::string_view cookie);

struct Environment {
  platform::CredentialStore& store;
  desktop_api::ServiceConfig config;
  core::Clock& clock;  // its wall time decides expiry
};

// The saved cookie pair, nothing when there is none (an invalid item is deleted first), or a
// sentence.
[[nodiscard]] core::Result<std::optional<core::SecretString>> load(const Environment& env);

// Stores `cookie` with a fresh seven-day expiry, or deletes the item when it is nothing.
[[nodiscard]] core::Status save(const Environment& env, std::optional<std::string_view> cookie);

}  // namespace desktop_session
