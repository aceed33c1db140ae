#include "identity/terminal_proposal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/fd.h"
#include "core/hex.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "policy/canonical.h"

namespace terminal_proposal {
namespace {

using orvex_terminal_policy::canonical::is_digest;
using orvex_terminal_policy::canonical::kMaxSafeInteger;

std::unexpected<std::string> sentence(std::string_view text) {
  return core::fail(std::string(text));
}

bool is_string(const Value& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

bool is_uuid_string(const Value& v) {
  return v.is_string() && core::is_uuid(v.get_ref<const std::string&>());
}

// ---- File status ----

enum class Follow { no, yes };

bool status_of(const std::string& path, Follow follow, struct stat& out) {
  return (follow == Follow::no ? ::lstat(path.c_str(), &out) : ::stat(path.c_str(), &out)) == 0;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool protected_executable(const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return S_ISREG(st.st_mode) && st.st_size >= 1 && size <= kExecutableLimit &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && st.st_uid == 0 &&
         (st.st_mode & (S_ISUID | S_ISGID)) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool protected_folder(const struct stat& st) {
  return st.st_uid == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// ---- Selection ----------------------------------------------------------------------------

core::Result<Selection> Selection::read(const Value& value) {
  core::record::Reader r(value, "struct Selection",
                         {"proposal_id", "revision", "previous_digest", "literal",
                          "timeout_seconds", "output_limit_bytes"});
  Selection s;
  s.proposal_id = r.string("proposal_id");
  s.revision = r.u64("revision");
  s.previous_digest = r.optional_string("previous_digest");
  s.literal = r.string("literal");
  s.timeout_seconds = r.u64("timeout_seconds");
  s.output_limit_bytes = r.u64("output_limit_bytes");
  return r.finish(std::move(s));
}

Value Selection::to_json() const {
  Value out = Value::object();
  out["proposal_id"] = proposal_id;
  out["revision"] = revision;
  out["previous_digest"] = previous_digest ? Value(*previous_digest) : Value(nullptr);
  out["literal"] = literal;
  out["timeout_seconds"] = timeout_seconds;
  out["output_limit_bytes"] = output_limit_bytes;
  return out;
}

core::Status Selection::validate() const {
  const bool digest_ok = revision == 1 ? !previous_digest.has_value()
                                       : previous_digest.has_value() && is_digest(*previous_digest);
  const bool ok =
      core::is_uuid(proposal_id) && revision >= 1 && revision <= kMaxRevision && digest_ok &&
      std::find(std::begin(kLiterals), std::end(kLiterals), literal) != std::end(kLiterals) &&
      timeout_seconds >= 1 && timeout_seconds <= kMaxTimeoutSeconds && output_limit_bytes >= 1 &&
      output_limit_bytes <= kMaxOutputLimitBytes;
  if (!ok) return sentence(kUnsupportedSelection);
  return {};
}

// ---- Executable inspection ----------------------------------------------------------------

core::Result<std::string> inspect_executable(const InspectionTarget& target) {
  struct stat first {};
  if (!status_of(target.executable, Follow::no, first)) return sentence(kExecutableUnavailable);
  if (!protected_executable(first)) return sentence(kExecutableIdentity);

  for (const auto& parent : target.parents) {
    struct stat folder {};
    if (!status_of(parent, Follow::yes, folder)) return sentence(kParentUnavailable);
    if (!protected_folder(folder)) return sentence(kParentUnprotected);
  }

  core::UniqueFd fd(::open(target.executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sentence(kExecutableUnavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return sentence(kExecutableUnavailable);
  if (opened.st_dev != first.st_dev || opened.st_ino != first.st_ino ||
      opened.st_size != first.st_size) {
    return sentence(kExecutableChanged);
  }

  // One buffer for the whole file; nothing of it stays in memory beyond the hash state.
  core::Sha256Stream hash;
  std::array<std::uint8_t, kReadBuffer> buffer;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return sentence(kExecutableReadFailed);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > kExecutableLimit) return sentence(kExecutableTooLarge);
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    if (target.after_chunk) target.after_chunk(total);
  }

  struct stat last {};
  if (!status_of(target.executable, Follow::no, last)) return sentence(kExecutableUnavailable);
  if (last.st_ino != first.st_ino || total != static_cast<std::uint64_t>(first.st_size) ||
      last.st_dev != opened.st_dev || last.st_size != first.st_size ||
      !same_time(last.st_mtim, first.st_mtim) || !same_time(last.st_ctim, first.st_ctim)) {
    return sentence(kExecutableChanged);
  }
  return core::hex_encode(hash.finish());
}

// ---- Proposal request ---------------------------------------------------------------------

core::Result<Value> request(const Scope& scope, std::string_view device_id,
                            std::string_view session_id, Selection selection, const Value& target,
                            const Value& policies, std::string_view executable_digest,
                            std::uint64_t issued_at) {
  using core::json::member;
  QS_TRY(selection.validate());
  const Value& binding = member(target, "binding");
  const Value& published = member(policies, "published");
  const Value& accepted = member(member(target, "target"), "accepted");

  const bool current_target = is_string(member(target, "status"), "current") &&
                              accepted.is_boolean() && accepted.get<bool>() &&
                              is_string(member(binding, "tenant_id"), scope.tenant_id) &&
                              is_string(member(binding, "workspace_id"), scope.workspace_id) &&
                              is_string(member(binding, "device_id"), device_id) &&
                              is_string(member(binding, "session_id"), session_id) &&
                              core::json::equal(member(member(target, "target"), "revision_id"),
                                                member(binding, "binding_id")) &&
                              is_digest(executable_digest);
  if (!current_target) return sentence(kTargetRequired);

  if (!is_uuid_string(member(binding, "binding_id")) ||
      !is_uuid_string(member(binding, "accepted_revision_id")) ||
      !is_uuid_string(member(published, "revision_id"))) {
    return sentence(kReferencesUnavailable);
  }

  const Value& generation = member(published, "generation");
  const bool generation_ok =
      core::json::is_integer(generation) &&
      (generation.is_number_unsigned()
           ? generation.get<std::uint64_t>() >= 1 &&
                 generation.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxSafeInteger)
           : generation.get<std::int64_t>() >= 1 &&
                 generation.get<std::int64_t>() <= kMaxSafeInteger);
  const Value& digest = member(published, "digest");
  if (!generation_ok || !digest.is_string() || !is_digest(digest.get_ref<const std::string&>())) {
    return sentence(kPolicyRequired);
  }

  Value record = Value::object();
  record["schema_version"] = 1;
  record["kind"] = "printf_proposal_request";
  record["tenant_id"] = scope.tenant_id;
  record["workspace_id"] = scope.workspace_id;
  record["device_id"] = device_id;
  record["session_id"] = session_id;
  record["request_id"] = core::new_uuid_v4();
  record["selection"] = selection.to_json();
  record["accepted_revision_id"] = member(binding, "accepted_revision_id");
  record["target_binding_id"] = member(binding, "binding_id");
  record["policy_revision_id"] = member(published, "revision_id");
  record["policy_generation"] = generation;
  record["policy_digest"] = digest;
  record["executable_digest"] = executable_digest;
  record["issued_at"] = issued_at;
  return record;
}

// ---- Proposal preparation -----------------------------------------------------------------

bool lists_device(const Value& devices_reply, const Scope& scope, std::string_view device_id,
                  std::string_view owner_id, std::string_view public_key) {
  using core::json::member;
  const Value& devices = member(devices_reply, "devices");
  if (!devices.is_array()) return false;
  return std::any_of(devices.begin(), devices.end(), [&](const Value& d) {
    return is_string(member(d, "tenant_id"), scope.tenant_id) &&
           is_string(member(d, "workspace_id"), scope.workspace_id) &&
           is_string(member(d, "device_id"), device_id) &&
           is_string(member(d, "owner_id"), owner_id) &&
           is_string(member(d, "public_key"), public_key) &&
           is_string(member(d, "status"), "active");
  });
}

std::string review_text(std::string_view canonical_text) {
  std::string text(kReviewDomain);
  text += '\n';
  text += canonical_text;
  return text;
}

core::Result<Value> terminal_proposal_prepare(const terminal_identity::Environment& env,
                                              std::string_view window_label,
                                              std::string_view origin, const Scope& scope,
                                              std::string_view device_id,
                                              std::string_view session_id, Selection selection,
                                              const InspectionTarget& inspection) {
  using core::json::member;
  if (window_label != "main") return sentence(kRequiresMainWindow);
  QS_TRY(selection.validate());
  QS_TRY(scope.path());
  if (!core::is_uuid(device_id)) return sentence(terminal_identity::kInvalidDeviceIdentity);
  if (!core::is_uuid(session_id)) return sentence(kInvalidSessionIdentity);

  const std::uint64_t generation = env.client.account_generation();
  const auto device = QS_TRY(terminal_identity::existing_identity(env, origin, scope));
  const std::string public_key = terminal_identity::public_key_text(device.key);

  const std::string path = QS_TRY(scope.path());
  const Value devices =
      QS_TRY(env.client.terminal_json(origin, path + "/devices", std::nullopt, env.cancel));
  if (!lists_device(devices, scope, device_id, device.owner_id, public_key)) {
    return sentence(kDeviceKeyMismatch);
  }

  const Value target = QS_TRY(env.client.terminal_json(
      origin, path + "/sessions/" + std::string(session_id) + "/target", std::nullopt, env.cancel));
  if (!is_string(member(member(target, "binding"), "owner_id"), device.owner_id)) {
    return sentence(kSessionIdentityMismatch);
  }
  const Value policies =
      QS_TRY(env.client.terminal_json(origin, path + "/policies", std::nullopt, env.cancel));

  auto inspection_job = env.runtime.spawn_blocking(
      [inspection] { return inspect_executable(inspection); }, std::string(kInspectionUnavailable));
  const std::string executable_digest = QS_TRY(inspection_job.join());

  const auto now = terminal_identity::unix_seconds(env.runtime.clock());
  if (!now) return sentence(kInvalidClock);
  Value record = QS_TRY(request(scope, device_id, session_id, std::move(selection), target,
                                policies, executable_digest, *now));

  // Sign only for the account the identity was loaded for.
  if (env.client.account_generation() != generation) {
    return sentence(kApplicationSessionChanged);
  }
  const std::string text =
      QS_TRY(terminal_identity::canonical_limited(record, terminal_identity::kSignedTextBound));
  Value result = Value::object();
  result["request"] = std::move(record);
  result["signature"] = terminal_identity::sign_text(device.key, review_text(text));
  return result;
}

core::Result<Value> terminal_proposal_prepare_command(const terminal_identity::Environment& env,
                                                      std::string_view window_label,
                                                      const Value& args) {
  const terminal_identity::CommandArguments read("terminal_proposal_prepare", args);
  const std::string origin = QS_TRY(read.string("origin"));
  const Scope scope = QS_TRY(read.record("scope", Scope::read));
  const std::string device_id = QS_TRY(read.string("deviceId"));
  const std::string session_id = QS_TRY(read.string("sessionId"));
  Selection selection = QS_TRY(read.record("selection", Selection::read));
  return terminal_proposal_prepare(env, window_label, origin, scope, device_id, session_id,
                                   std::move(selection));
}

}  // namespace terminal_proposal
