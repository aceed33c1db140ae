// The structured IPC arguments of the terminal session and recording commands: the session
// reference every such command names, and the tagged actions of `terminal_control`,
// `terminal_capture` and `terminal_recording_storage`.
//
// The readers check shape and types only, and refuse with the record reader's shared wording
// ("missing field `kind`", "unknown variant `Write`, expected one of `write`, ..."); ranges,
// identities and rights are judged by `SessionReference::validate`, the authority checks and
// the session operations that receive the values.
//
//   auto reference = QS_TRY(terminal::ipc::SessionReference::read(args["reference"]));
//   QS_TRY(reference.validate());                       // pure, no service call
//   auto control = QS_TRY(terminal::ipc::Control::read(args["control"]));
//   if (auto* ack = std::get_if<terminal::ipc::Control::Ack>(&control.action)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "terminal/capture/capture_storage.h"
#include "terminal/host.h"
#include "terminal/records.h"

namespace terminal::ipc {

using Json = core::json::Value;

// Every terminal session and recording command refuses other windows with this, after its
// arguments have been read and before anything else.
inline constexpr std::string_view kRequiresMainWindow =
    "Terminal control requires the main window.";
inline constexpr std::string_view kInvalidDeviceIdentity = "Invalid device identity.";
inline constexpr std::string_view kInvalidSessionIdentity = "Invalid session identity.";
inline constexpr std::string_view kInvalidApiOrigin = "Invalid API origin.";

// One registered terminal session of one workspace on one service origin.
struct SessionReference {
  std::string origin;
  terminal_identity::Scope scope;
  std::string device_id;
  std::string session_id;

  friend bool operator==(const SessionReference&, const SessionReference&) = default;

  // The object {"origin", "scope", "device_id", "session_id"} or the array of the four values
  // in that order. No length bounds: `validate` judges the texts.
  [[nodiscard]] static core::Result<SessionReference> read(const Json& value);
  Json to_json() const;

  // In order: the scope gives a service path (its sentence), device_id and session_id parse as
  // UUIDs in any standard form ("Invalid device identity.", "Invalid session identity."), and
  // origin is an absolute URL whose own origin serialises to exactly the same text ("Invalid
  // API origin."). Texts are left as they are; later comparisons are byte for byte.
  [[nodiscard]] core::Status validate() const;

  // The host's lookup key for the same session.
  terminal::session::SessionReference host_reference() const;
};

// The argument "control" of `terminal_control`, tagged by "kind".
struct Control {
  struct Write {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Write&, const Write&) = default;
  };
  struct Resize {
    Dimensions size;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  struct Ack {
    std::uint64_t sequence = 0;
    std::uint64_t end_offset = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Detach {
    friend bool operator==(const Detach&, const Detach&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct Inspect {
    friend bool operator==(const Inspect&, const Inspect&) = default;
  };
  std::variant<Write, Resize, Ack, Detach, Close, Inspect> action;

  friend bool operator==(const Control&, const Control&) = default;

  [[nodiscard]] static core::Result<Control> read(const Json& value);
};

// The argument "action" of `terminal_capture`.
struct CaptureAction {
  struct Start {
    bool consent = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
  };
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  std::variant<Start, Pause, Resume, Stop> action;

  friend bool operator==(const CaptureAction&, const CaptureAction&) = default;

  [[nodiscard]] static core::Result<CaptureAction> read(const Json& value);
};

// The argument "action" of `terminal_recording_storage`.
struct StorageAction {
  struct Read {
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Policy {
    capture_storage::StoragePolicy policy;
    friend bool operator==(const Policy&, const Policy&) = default;
  };
  struct Hold {
    std::string recording_id;
    bool held = false;
    friend bool operator==(const Hold&, const Hold&) = default;
  };
  struct Cleanup {
    friend bool operator==(const Cleanup&, const Cleanup&) = default;
  };
  std::variant<Read, Policy, Hold, Cleanup> action;

  friend bool operator==(const StorageAction&, const StorageAction&) = default;

  [[nodiscard]] static core::Result<StorageAction> read(const Json& value);
};

// The storage policy as an argument: {"raw_retention_days", "metadata_retention_days",
// "workspace_quota_bytes", "recording_quota_bytes"} or the array of the four, each within its
// integer width. Ranges are `StoragePolicy::validate`'s.
[[nodiscard]] core::Result<capture_storage::StoragePolicy> read_storage_policy(const Json& value);

// Reads the argument `key` of a command's JSON argument object with `read`, worded as the IPC
// dispatcher words it: "command {command} missing required key {key}" when absent, "invalid
// args `{key}` for command `{command}`: {reader's text}" when unreadable.
template <class Read>
auto from_ipc_argument(std::string_view command, const Json& args, std::string_view key, Read read)
    -> std::invoke_result_t<Read, const Json&> {
  terminal_identity::CommandArguments arguments(command, args);
  return arguments.record(key, read);
}

}  // namespace terminal::ipc
