/*
 * Gives each failure kind its usual sentence by way of the two-argument fail in the header.
 */
#include "personal_ai/error.h"

namespace personal_ai {

std::unexpected<Error> fail(Kind kind) {
  // There is no default label, so compilers that warn about unhandled enumerators will point out a
  // new kind that has no sentence here.
  switch (kind) {
    case Kind::invalid:
      return fail(kind, kInvalid);
    case Kind::not_saved:
      return fail(kind, kNotSaved);
    case Kind::no_model:
      return fail(kind, kNoModel);
    case Kind::unreachable:
      return fail(kind, kUnreachable);
    case Kind::model_unavailable:
      return fail(kind, kModelUnavailable);
    case Kind::credentials:
      return fail(kind, kCredentials);
    case Kind::rate_limited:
      return fail(kind, kRateLimited);
    case Kind::timed_out:
      return fail(kind, kTimedOut);
    case Kind::cancelled:
      return fail(kind, kCancelled);
    case Kind::changed:
      return fail(kind, kChanged);
    case Kind::size_limit:
      return fail(kind, kSizeLimit);
    case Kind::unusable:
      return fail(kind, kUnusable);
    case Kind::keychain:
      return fail(kind, kKeychain);
    // Leaves the switch for the return below, whose sentence is about codex; grok code therefore
    // passes its own sentence with this kind.
    case Kind::client:
      break;
  }
  return fail(Kind::client, kCodexUnsupported);
}

}  // namespace personal_ai
