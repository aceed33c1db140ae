// Pieces the organization and the Google sign-in share: the per-flow secrets and their
// S256 digests, compact JSON bodies written straight into wiped memory, constant-time text
// comparison, and running one blocking request so that a wake-up of the flow (a cancel, a
// settlement) or its deadline abandons the request where it stands.
//
//   core::SecretString state = QS_TRY(desktop_sign_in::random_token("..."));
//   desktop_sign_in::SecretJson body;
//   body.text("state", view(state)).text("challenge", desktop_sign_in::s256(view(verifier)));
//   auto reply = desktop_sign_in::run_until_woken(notifier, ticket, clock, deadline,
//       [&](const core::CancelFlag& cancel) {
//         return client.native_oidc_request(origin, "start", body.take(), &cancel);
//       });
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"

namespace desktop_sign_in {

inline std::string_view view(const core::SecretString& text) { return {text.data(), text.size()}; }

// 32 bytes from the operating system's random source as unpadded base64url text (43
// characters); the raw bytes are wiped. `failure` is the sentence when the source fails.
[[nodiscard]] core::Result<core::SecretString> random_token(std::string_view failure);

// Unpadded base64url of the SHA-256 digest of the text's bytes (the PKCE "S256" transform).
[[nodiscard]] std::string s256(std::string_view text);

// Equality of two texts without an early exit on the first differing byte.
[[nodiscard]] bool same_text(std::string_view a, std::string_view b);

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
