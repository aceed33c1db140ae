// Remote connection profiles: the saved routes by which a terminal reaches a shell on another
// machine, and the credential-store item that holds one user's profiles in one workspace.
//
// A profile names a route ("ssh" straight to a device, "aws_ssh" to a device through an EC2
// jump host reached over AWS Session Manager, "ssm" a Session Manager shell on an instance)
// and a transport ("encrypted", the route's own encryption, or "tailscale", ssh tunnelled to a
// named tailnet peer). The profiles of one (service origin, user, workspace) are one compact
// JSON array in one credential-store item, at most 50 of them, most recently saved last.
//
//   auto item = QS_TRY(terminal::remote::entry(store, app_id, origin, user_id, tenant, workspace));
//   auto list = QS_TRY(terminal::remote::store_operation(item, Operation::save, profile,
//                                                       std::nullopt, generation, seen));
//
// Everything that reads or writes the item holds one process-wide lock from the read to the
// write, so two read-modify-writes never interleave; the account generation is compared under
// that lock just before a write. Blocking (the credential store is a D-Bus round trip): call
// these on a blocking worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connections/secure_network.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/application_handle.h"
#include "platform/credential_store.h"
#include "platform/pty.h"
#include "terminal/config_lease.h"
#include "terminal/records.h"

namespace terminal::remote {

using Value = core::json::Value;

inline constexpr std::size_t kMaxProfiles = 50;
inline constexpr std::size_t kMaxStoredBytes = 65'536;
inline constexpr std::string_view kServiceSuffix = ".remote-routes.v1";

inline constexpr std::string_view kStoreUnavailable = "Connection store unavailable.";
inline constexpr std::string_view kMissingProfile = "Connection details missing.";

// True when `text` is 1 to `max` bytes of ASCII letters, digits, '.', '_' and '-', beginning
// with a letter or a digit (so it can never read as an option of the program it is given to).
[[nodiscard]] bool atom(std::string_view text, std::size_t max);

// The default transport, "encrypted".
[[nodiscard]] std::string encrypted_transport();

// One saved route. Fields a profile's mode and transport do not use are kept as received and
// never checked.
struct Profile {
  std::string id;
  std::string label;
  std::string mode;  // "ssh", "aws_ssh" or "ssm"
  std::string aws_profile;
  std::string region;
  std::string instance_id;
  std::string jump_user;
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  std::string transport = encrypted_transport();  // "encrypted" or "tailscale"
  std::string tailnet;
  std::string peer_id;

  friend bool operator==(const Profile&, const Profile&) = default;

  // The object with all 13 members in declared order, or the positional array of the 13
  // values; the last three may be left out (transport "encrypted", empty tailnet and peer).
  // Unknown, repeated, missing or mistyped members are refused with the reader's message.
  [[nodiscard]] static core::Result<Profile> read(const Value& value);
  Value to_json() const;

  // The checks, in order; the first that fails gives its sentence.
  [[nodiscard]] core::Status validate() const;
  // One line, e.g. "SSH ops@db1.internal:22".
  std::string description() const;
};

// Compact JSON array of the profiles' object forms.
[[nodiscard]] std::string serialize(const std::vector<Profile>& profiles);

// The credential-store service: the application identifier + ".remote-routes.v1".
[[nodiscard]] std::string service_name(std::string_view app_id);
// The account: lowercase hex SHA-256 of the compact JSON array [origin, user id, tenant,
// workspace]. The origin is taken exactly as given ("https://a" and "https://a/" differ).
[[nodiscard]] std::string account_name(std::string_view origin, std::string_view user_id,
                                       std::string_view tenant_id, std::string_view workspace_id);

// The item handle for one user's profiles in one workspace; nothing is read or written yet.
[[nodiscard]] core::Result<platform::CredentialEntry> entry(
    platform::CredentialStore& store, std::string_view app_id, std::string_view origin,
    std::string_view user_id, std::string_view tenant_id, std::string_view workspace_id);

// The stored list: empty when there is no item yet; every stored profile must be valid.
[[nodiscard]] core::Result<std::vector<Profile>> read(const platform::CredentialEntry& item);

enum class Operation { list, save, remove };
// "list", "save" or "remove" exactly; anything else is nullopt.
[[nodiscard]] std::optional<Operation> parse_operation(std::string_view text);

// One read-modify-write under the store lock. "save" replaces any profile with the same id and
// appends the new one (at most 50); "remove" drops every profile with the id (none is no
// error). Nothing is written when the account generation no longer equals `seen`, nor for
// "list". The result is the list after the operation.
[[nodiscard]] core::Result<std::vector<Profile>> store_operation(
    const platform::CredentialEntry& item, Operation operation,
    const std::optional<Profile>& profile, const std::optional<std::string>& id,
    const std::atomic<std::uint64_t>& generation, std::uint64_t seen);

// The stored profile whose id equals `id` byte for byte, read under the store lock.
[[nodiscard]] core::Result<Profile> saved(platform::CredentialStore& store, std::string_view app_id,
                                          std::string_view origin, std::string_view owner_id,
                                          std::string_view tenant_id, std::string_view workspace_id,
                                          std::string_view id);

// The same for a terminal's binding: the item of (origin, owner, tenant, workspace).
[[nodiscard]] core::Result<Profile> saved(platform::CredentialStore& store, std::string_view app_id,
                                          const Binding& binding, std::string_view id);

// ---- What a connection runs -------------------------------------------------------------

// The application's environment as (name, value) pairs, read from the process.
using Environment = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] Environment process_environment();

// A program path as configuration text: its bytes with invalid UTF-8 replaced by U+FFFD,
// every ' replaced by '\'' and the whole wrapped in single quotes.
[[nodiscard]] std::string shell_quote(std::string_view text);

// The configuration file for ssh ("-F"): the target block, for "aws_ssh" the Session Manager
// jump block, for "tailscale" the tunnel through the client's "nc" mode. `aws_client` is only
// written for "aws_ssh".
[[nodiscard]] core::Result<std::string> config_for_transport(
    const Profile& profile, const std::filesystem::path& aws_client,
    const std::optional<std::filesystem::path>& tailscale_client);

// The child's whole environment, in order: HOME, USER, LOGNAME, LANG, LC_ALL, TMPDIR and
// SSH_AUTH_SOCK copied when present, PATH, TERM=xterm-256color and an empty AWS_PAGER.
[[nodiscard]] Environment child_environment(const Environment& app);

// Where the AWS command-line client is looked for, first match wins: a manual install, the
// distribution's package, then the user's own (only when HOME is set).
[[nodiscard]] std::vector<std::filesystem::path> aws_candidates(const Environment& app);
// The first candidate that is a regular file (links followed), else
// "Install the official AWS CLI and Session Manager plugin first.".
[[nodiscard]] core::Result<std::filesystem::path> aws(
    const std::vector<std::filesystem::path>& candidates);

// Where generated configurations live, under the application-data folder.
inline constexpr std::string_view kConfigFolder = "remote-ssh";

// Removes the generated configurations ("<uuid>.conf" regular files) a crash left in the
// configuration folder under `data_folder`; anything else there stays. For start-up of the one
// running instance, when none can be in use. Returns how many were removed.
std::size_t remove_leftover_configs(const std::filesystem::path& data_folder);

// What `command` needs of the application; the defaults are the real ones, tests point the
// programs and folders elsewhere.
struct CommandSetup {
  // The application-data folder.
  std::function<core::Result<std::filesystem::path>()> data_folder;
  Environment environment = process_environment();
  std::filesystem::path ssh = "/usr/bin/ssh";
  // Empty: aws_candidates(environment).
  std::optional<std::vector<std::filesystem::path>> aws;
  secure_network::Tailscale tailscale;
};

// The real programs and this process's environment, with the application's data folder.
[[nodiscard]] CommandSetup setup_for(const platform::ApplicationHandle& app);

// What a remote terminal runs, and the lease on its generated configuration file (none for
// "ssm"). The session host keeps the lease for the terminal's whole life.
struct Connection {
  platform::pty::Command command;
  std::optional<ConfigLease> lease;
};

// Builds the child command for a saved profile: ssh with a freshly generated private
// configuration file ("ssh", "aws_ssh"), or the AWS client's Session Manager shell ("ssm").
// A "tailscale" profile is only built once its peer is confirmed online. Every failure after
// the file's name was chosen deletes the file again. Blocking.
[[nodiscard]] core::Result<Connection> command(const CommandSetup& setup, const Profile& profile);

}  // namespace terminal::remote
