// Pieces the organization and the Google sign-in share: the per-flow secrets and their
// S256 digests, compact JSON bodies written straight into wiped memory, constant-time text
// comparison, the checks of the authorization URL's query and of a returned code, the
// single-start guard, the "still current" check of a flow against its counters and deadline,
// and running one blocking request so that a wake-up of the flow (a cancel, a settlement) or
// its deadline abandons the request where it stands.
//
//   core::SecretString state = QS_TRY(desktop_sign_in::random_token("..."));
//   desktop_sign_in::SecretJson body;
//   body.text("state", view(state)).text("challenge", desktop_sign_in::s256(view(verifier)));
//   auto reply = desktop_sign_in::run_until_woken(notifier, ticket, clock, deadline,
//       [&](const core::CancelFlag& cancel) {
//         return client.native_oidc_request(origin, "start", body.take(), &cancel);
//       });
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "core/url.h"

namespace desktop_sign_in {

inline std::string_view view(const core::SecretString& text) { return {text.data(), text.size()}; }

// 32 bytes from the operating system's random source as unpadded base64url text (43
// characters); the raw bytes are wiped. `failure` is the sentence when the source fails.
[[nodiscard]] core::Result<core::SecretString> random_token(std::string_view failure);

// Unpadded base64url of the SHA-256 digest of the text's bytes (the PKCE "S256" transform).
[[nodiscard]] std::string s256(std::string_view text);

// Equality of two texts without an early exit on the first differing byte.
[[nodiscard]] bool same_text(std::string_view a, std::string_view b);

// Only printable ASCII without space (0x21 to 0x7E): what an authorization code may hold.
[[nodiscard]] bool visible_ascii(std::string_view text);

// The value of the first pair named `name`, or null.
[[nodiscard]] const std::string* find_pair(const core::url::FormPairs& pairs,
                                           std::string_view name);

// Decoded query pairs that are overwritten when they go (they may hold a code or a state).
struct WipedPairs {
  core::url::FormPairs pairs;
  ~WipedPairs();
};

// Whether the query holds exactly the expected pairs: each name once, nothing else, and each
// value equal (compared in constant time).
[[nodiscard]] bool query_is_exactly(
    const core::url::FormPairs& pairs,
    std::span<const std::pair<std::string_view, std::string_view>> expected);

// Holds a flow's "starting" flag for one start action: taken if it was free (held()), given
// back when this goes. A second start while one runs finds it taken and is refused.
class SingleStart {
 public:
  explicit SingleStart(std::atomic<bool>& flag);
  ~SingleStart();
  SingleStart(const SingleStart&) = delete;
  SingleStart& operator=(const SingleStart&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// A counter a flow captured when it began (a cancel epoch, the account generation).
struct Captured {
  const std::atomic<std::uint64_t>& counter;
  std::uint64_t expected;
  bool moved() const { return counter.load() != expected; }
};

// A flow is current while none of its counters moved (else `cancelled`, checked first) and its
// deadline has not been reached (else `expired`).
[[nodiscard]] core::Status current(std::initializer_list<Captured> counters, core::Clock& clock,
                                   core::Instant deadline, std::string_view cancelled,
                                   std::string_view expired);

// One compact JSON object, members in the order written, built in wiped memory. A text that is
// not UTF-8 spoils the object (ok() turns false).
class SecretJson {
 public:
  SecretJson& text(std::string_view name, std::string_view value);
  SecretJson& boolean(std::string_view name, bool value);
  [[nodiscard]] bool ok() const { return ok_; }
  // The finished text ("{}" when nothing was written).
  [[nodiscard]] core::SecretString take();

 private:
  void name(std::string_view name);
  void quoted(std::string_view value);

  core::SecretString out_ = core::SecretString("{");
  bool first_ = true;
  bool ok_ = true;
};

// Runs `op(cancel)` on the calling thread with a cancel flag that is raised when `notifier` is
// notified after `ticket` or when `clock` reaches `deadline`; returns what `op` returns. The
// caller judges afterwards why it ended.
template <class Op>
auto run_until_woken(const core::Notifier& notifier, core::Notifier::Ticket ticket,
                     core::Clock& clock, core::Instant deadline, Op&& op) {
  const core::CancelFlag cancel;
  core::Wakeup woken = notifier.on_notify(ticket, [cancel] { cancel.raise(); });
  core::Wakeup due = clock.alarm_at(deadline, [cancel] { cancel.raise(); });
  auto result = std::forward<Op>(op)(cancel);
  woken.cancel();
  due.cancel();
  return result;
}

}  // namespace desktop_sign_in
