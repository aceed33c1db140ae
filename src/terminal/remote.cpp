/*
 * Keeps a user's saved remote connections in one credential-store item and turns a stored profile
 * into the command a terminal runs. On the way in, the item's JSON is parsed, shape-checked by
 * Profile::read and content-checked by Profile::validate; changes are made to a copy in memory and
 * written back whole under store_lock. On the way out, command validates the profile again, then
 * builds either the AWS client's arguments or a one-off ssh configuration whose lifetime a
 * ConfigLease controls. Failures the code decides on itself are reported as the fixed sentences
 * defined at the top.
 */
#include "terminal/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/sync.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "platform/private_files.h"
#include "terminal/capture/capture_keys.h"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace terminal::remote {
namespace {

// The refusals of Profile::validate, in the order it makes its checks.
constexpr std::string_view kInvalidId = "Invalid connection ID.";
constexpr std::string_view kInvalidLabel = "Use a connection name of 1–80 characters.";
constexpr std::string_view kInvalidMode = "Unsupported connection route.";
constexpr std::string_view kInvalidAws = "Enter an AWS profile, region and EC2 instance ID.";
constexpr std::string_view kInvalidDevice =
    "Enter a valid device hostname/IP, SSH username and port.";
constexpr std::string_view kInvalidJumpUser = "Enter the jump host SSH username.";
constexpr std::string_view kInvalidTransport =
    "Choose a supported encrypted route. Tailscale requires a direct SSH peer.";

// Used when reading the item fails for a reason other than absence, so that failure is not
// mistaken for an empty list.
constexpr std::string_view kStoreLocked = "Connection store locked or unavailable.";
constexpr std::string_view kStoreTooLarge = "Connection store exceeds limit.";
constexpr std::string_view kStoreInvalid = "Connection store invalid.";
constexpr std::string_view kStoreFull = "Connection limit reached.";
constexpr std::string_view kNotSaved = "Saved connection unavailable. Configure it first.";
constexpr std::string_view kMissingId = "Connection ID missing.";
constexpr std::string_view kMaximum = "Maximum 50 connections per workspace.";
constexpr std::string_view kAccountChanged = "Account changed.";

constexpr std::string_view kAwsMissing =
    "Install the official AWS CLI and Session Manager plugin first.";
constexpr std::string_view kTailscaleRoute = "Tailscale requires a direct SSH route.";
constexpr std::string_view kTailscaleMissing =
    "Official Tailscale CLI unavailable. Required tunnel has no public fallback.";
constexpr std::string_view kSshMissing = "OpenSSH client unavailable.";
constexpr std::string_view kNoDataFolder = "Connection directory unavailable.";
constexpr std::string_view kConfigUnavailable = "SSH configuration unavailable.";
constexpr std::string_view kConfigNotSaved = "SSH configuration could not be saved.";

// The member names Profile::read accepts. Their order is that of the fields in Profile, which the
// positional array form depends on, so the two must change together.
constexpr std::string_view kMembers[] = {
    "id",   "label", "mode", "aws_profile", "region",  "instance_id", "jump_user",
    "host", "user",  "port", "transport",   "tailnet", "peer_id"};

// ---- The store lock ------------------------------------------------------------------------

// Guards no data: it only keeps read-modify-writes of profile items apart. A holder that
// unwinds with an exception breaks it, and every later holder is refused.
core::Mutex<>& store_lock() {
  // Built on the first call; the language makes that initialization thread-safe, and all callers
  // then share this one object.
  static core::Mutex<> lock;
  return lock;
}

// ---- Text rules ----------------------------------------------------------------------------

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  // valid_label tests is_control first, so tab to carriage return (0x09 to 0x0d) and 0x85 are
  // refused there before they could count as space to trim.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The second range starts at 0x7f, so DEL is refused along with the C1 controls.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// At least one character once surrounding white space is removed, at most 80 bytes so
// trimmed, and no C0 or C1 control character anywhere.
bool valid_label(std::string_view label) {
  std::size_t first = std::string_view::npos;  // byte offset of the first non-space
  std::size_t end = 0;                         // byte offset after the last non-space
  // There is no increment here because next_code_point moves i past the character it decodes. For
  // " db 1 " the first non-space is at byte 1 and end finishes at 5, so the trimmed length is 4
  // and the inner space counts.
  for (std::size_t i = 0; i < label.size();) {
    std::size_t at = i;
    auto cp = core::utf8::next_code_point(label, i);
    if (!cp || is_control(*cp)) return false;
    if (!is_unicode_space(*cp)) {
      if (first == std::string_view::npos) first = at;
      end = i;
    }
  }
  // The npos test must come first: for an empty or all-space label, 0 - npos wraps round to 1 and
  // would pass the length test.
  return first != std::string_view::npos && end - first <= 80;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool valid_instance_id(std::string_view id) {
  // "i-" followed by 8 or 17 hex digits, the short and long forms of an EC2 instance ID. Hex
  // digits of either case are accepted.
  if (id.size() != 10 && id.size() != 19) return false;
  if (!id.starts_with("i-")) return false;
  for (char c : id.substr(2)) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// Dotted-decimal IPv4 or textual IPv6, as the C library's strict parser reads them: no
// brackets, no zone, no shortened IPv4 forms.
bool is_ip_address(std::string_view text) {
  // The longest textual IPv6 address has 45 characters, so the limit turns no valid address away.
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  // Sixteen bytes, enough for either family's result. Only the success of the parse matters; the
  // address itself is dropped.
  in6_addr out{};
  return ::inet_pton(AF_INET, s.c_str(), &out) == 1 || ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

bool regular_file_at(const std::filesystem::path& path) {
  // stat follows links, so a link to a regular file counts. A missing or unreachable path gives
  // false, just as a directory does.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_text(const std::filesystem::path& path) {
  return core::utf8::replace_invalid(path.native());
}

// Returns the first match as a pointer into env, good only while env is alive and unchanged. A
// variable that is set but empty still gives a non-null pointer; null means it is absent.
const std::string* find(const Environment& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

bool atom(std::string_view text, std::size_t max) {
  // The empty test also protects the call to front() below, which is undefined on an empty view.
  if (text.empty() || text.size() > max) return false;
  // Spelled-out ASCII ranges keep the answer independent of the locale and of whether char is
  // signed.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  // No space, quote or line break gets through, and config_for_transport relies on that when it
  // writes these values without quotes.
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string encrypted_transport() { return "encrypted"; }

// ---- Profile -------------------------------------------------------------------------------

core::Result<Profile> Profile::read(const Value& value) {
  using core::record::as_string;
  // Only the shape is checked here; whether the values make a usable route is left to validate.
  // Problems with single members surface in finish, so p counts for nothing until that call
  // succeeds.
  core::record::Reader r(value, "struct Profile", kMembers);
  Profile p;
  p.id = r.string("id");
  p.label = r.string("label");
  p.mode = r.string("mode");
  p.aws_profile = r.string("aws_profile");
  p.region = r.string("region");
  p.instance_id = r.string("instance_id");
  p.jump_user = r.string("jump_user");
  p.host = r.string("host");
  p.user = r.string("user");
  p.port = r.required("port", core::record::as_u16);
  p.transport = r.defaulted("transport", as_string, encrypted_transport());
  p.tailnet = r.defaulted("tailnet", as_string, std::string());
  p.peer_id = r.defaulted("peer_id", as_string, std::string());
  return r.finish(std::move(p));
}

Value Profile::to_json() const {
  // All 13 members are written, defaults included, so reading a saved profile back does not depend
  // on what the defaults are at that time.
  Value v = Value::object();
  v["id"] = id;
  v["label"] = label;
  v["mode"] = mode;
  v["aws_profile"] = aws_profile;
  v["region"] = region;
  v["instance_id"] = instance_id;
  v["jump_user"] = jump_user;
  v["host"] = host;
  v["user"] = user;
  v["port"] = port;
  v["transport"] = transport;
  v["tailnet"] = tailnet;
  v["peer_id"] = peer_id;
  return v;
}

core::Status Profile::validate() const {
  if (!core::is_uuid(id)) return core::fail(std::string(kInvalidId));
  if (!valid_label(label)) return core::fail(std::string(kInvalidLabel));
  if (mode != "ssh" && mode != "ssm" && mode != "aws_ssh")
    return core::fail(std::string(kInvalidMode));
  // With the mode known to be one of three, each flag needs only one comparison. "aws_ssh" sets
  // both, so it must pass the AWS checks as well as the device checks.
  const bool aws_route = mode != "ssh";
  const bool ssh_route = mode != "ssm";
  if (aws_route && !(atom(aws_profile, 128) && atom(region, 32) && valid_instance_id(instance_id)))
    return core::fail(std::string(kInvalidAws));
  if (ssh_route && !(atom(user, 64) && port != 0 && (atom(host, 253) || is_ip_address(host))))
    return core::fail(std::string(kInvalidDevice));
  if (mode == "aws_ssh" && !atom(jump_user, 64)) return core::fail(std::string(kInvalidJumpUser));
  // "encrypted" goes with each of the modes. "tailscale" is accepted only for "ssh", and then
  // needs a tailnet and a peer; the tailnet is held only to a length because it is not written
  // into the ssh configuration.
  if (transport == "encrypted") return {};
  if (transport == "tailscale" && mode == "ssh" && !tailnet.empty() && tailnet.size() <= 253 &&
      atom(peer_id, 128))
    return {};
  return core::fail(std::string(kInvalidTransport));
}

std::string Profile::description() const {
  const std::string dot = " \u00b7 ";
  // Answered first because "ssm" uses no host, user or port, and validate leaves those unchecked
  // for it.
  if (mode == "ssm")
    return "AWS Session Manager shell on " + instance_id + dot + region + dot + "profile " +
           aws_profile;
  std::string target = "SSH " + user + "@" + host + ":" + std::to_string(port);
  if (mode == "aws_ssh")
    return target + " through AWS " + instance_id + dot + region + dot + "profile " + aws_profile +
           dot + "jump user " + jump_user;
  return target;
}

std::string serialize(const std::vector<Profile>& profiles) {
  Value list = Value::array();
  // The list order is kept, which is how the most recently saved profile stays last.
  for (const auto& p : profiles) list.push_back(p.to_json());
  return core::json::write(list);
}

// ---- The store -----------------------------------------------------------------------------

std::string service_name(std::string_view app_id) {
  return std::string(app_id) + std::string(kServiceSuffix);
}

std::string account_name(std::string_view origin, std::string_view user_id,
                         std::string_view tenant_id, std::string_view workspace_id) {
  // Quoting each part keeps the boundaries distinct: the parts "a" and "b,c" give a different text
  // from "a,b" and "c". The text must stay byte for byte the same, since even an added space would
  // change the hash and leave existing profiles under a name no longer looked up.
  std::string text = "[";
  core::json::append_quoted(text, origin);
  text += ',';
  core::json::append_quoted(text, user_id);
  text += ',';
  core::json::append_quoted(text, tenant_id);
  text += ',';
  core::json::append_quoted(text, workspace_id);
  text += ']';
  return core::sha256_hex(text);
}

core::Result<platform::CredentialEntry> entry(platform::CredentialStore& store,
                                              std::string_view app_id, std::string_view origin,
                                              std::string_view user_id, std::string_view tenant_id,
                                              std::string_view workspace_id) {
  auto item = platform::CredentialEntry::open(
      store, {service_name(app_id), account_name(origin, user_id, tenant_id, workspace_id)});
  // The store's own error is replaced by the fixed sentence.
  if (!item) return core::fail(std::string(kStoreUnavailable));
  return std::move(*item);
}

core::Result<std::vector<Profile>> read(const platform::CredentialEntry& item) {
  auto secret = item.get();
  if (!secret) {
    // No item yet is the normal state before the first save, so it counts as an empty list and not
    // as a failure.
    if (secret.error().missing()) return std::vector<Profile>{};
    return core::fail(std::string(kStoreLocked));
  }
  // Checked before parsing, so an oversized item costs no parse.
  if (secret->size() > kMaxStoredBytes) return core::fail(std::string(kStoreTooLarge));
  std::string_view text(reinterpret_cast<const char*>(secret->data()), secret->size());
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_array()) return core::fail(std::string(kStoreInvalid));
  std::vector<Profile> profiles;
  profiles.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto profile = Profile::read(element);
    // One malformed element refuses the whole list. Skipping it would let the next save write the
    // list back without it.
    if (!profile) return core::fail(std::string(kStoreInvalid));
    profiles.push_back(std::move(*profile));
  }
  if (profiles.size() > kMaxProfiles) return core::fail(std::string(kStoreFull));
  // Shape errors all became kStoreInvalid above, but here the failing profile's own sentence is
  // passed on. Because of this check, callers may take each profile in the returned list as valid.
  for (const auto& profile : profiles) QS_TRY(profile.validate());
  return profiles;
}

std::optional<Operation> parse_operation(std::string_view text) {
  if (text == "list") return Operation::list;
  if (text == "save") return Operation::save;
  if (text == "remove") return Operation::remove;
  return std::nullopt;
}

core::Result<std::vector<Profile>> store_operation(const platform::CredentialEntry& item,
                                                   Operation operation,
                                                   const std::optional<Profile>& profile,
                                                   const std::optional<std::string>& id,
                                                   const std::atomic<std::uint64_t>& generation,
                                                   std::uint64_t seen) {
  // Held until the function returns, so it covers the write at the end as well as the read. Taking
  // it later would let two saves start from the same list and one of them be lost.
  auto guard = QS_TRY(store_lock().lock(kStoreUnavailable));
  std::vector<Profile> list = QS_TRY(read(item));
  switch (operation) {
    case Operation::save: {
      if (!profile) return core::fail(std::string(kMissingProfile));
      // Erasing comes before counting, so replacing one of 50 profiles leaves 49 and succeeds,
      // while a new id on top of 50 is refused.
      std::erase_if(list, [&](const Profile& p) { return p.id == profile->id; });
      if (list.size() >= kMaxProfiles) return core::fail(std::string(kMaximum));
      list.push_back(*profile);
      break;
    }
    case Operation::remove: {
      if (!id) return core::fail(std::string(kMissingId));
      // An id that matches nothing leaves the list as it was, and the item is still written again
      // below.
      std::erase_if(list, [&](const Profile& p) { return p.id == *id; });
      break;
    }
    case Operation::list:
      break;
  }
  // Compared after the slow read and as late as possible before the write. It applies to "list"
  // too, so profiles read for an account that has since changed are not returned. Until here only
  // the local copy has been altered, so failing leaves the item untouched.
  if (generation.load() != seen) return core::fail(std::string(kAccountChanged));
  if (operation == Operation::list) return list;
  std::string text = serialize(list);
  // A view of text's bytes without a copy, so text must stay alive until set returns.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!item.set(bytes)) return core::fail(std::string(kStoreUnavailable));
  return list;
}

core::Result<Profile> saved(platform::CredentialStore& store, std::string_view app_id,
                            std::string_view origin, std::string_view owner_id,
                            std::string_view tenant_id, std::string_view workspace_id,
                            std::string_view id) {
  // The same lock as store_operation, so the read cannot fall in the middle of a change to the
  // item.
  auto guard = QS_TRY(store_lock().lock(kStoreUnavailable));
  auto item = QS_TRY(entry(store, app_id, origin, owner_id, tenant_id, workspace_id));
  auto list = QS_TRY(read(item));
  // An item that does not exist reads as an empty list, so it ends in the same kNotSaved as an
  // unknown id. The match can be moved out because the list belongs to this call.
  for (auto& profile : list) {
    if (profile.id == id) return std::move(profile);
  }
  return core::fail(std::string(kNotSaved));
}

core::Result<Profile> saved(platform::CredentialStore& store, std::string_view app_id,
                            const Binding& binding, std::string_view id) {
  // The binding's owner stands in the user's place in the account name.
  return saved(store, app_id, binding.origin, binding.owner_id, binding.tenant_id,
               binding.workspace_id, id);
}

// ---- What a connection runs ----------------------------------------------------------------

Environment process_environment() {
  Environment env;
  // environ itself can be null, for instance after clearenv, hence the first test.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first '=', so "A=b=c" gives "A" and "b=c". Entries without '=' are dropped.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::string shell_quote(std::string_view text) {
  std::string valid = core::utf8::replace_invalid(text);
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. This matters because ssh hands a
  // ProxyCommand to a shell.
  std::string out = "'";
  for (char c : valid) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

core::Result<std::string> config_for_transport(
    const Profile& profile, const std::filesystem::path& aws_client,
    const std::optional<std::filesystem::path>& tailscale_client) {
  // Written into each Host block, since settings in one block do not reach a host that matches
  // only the other. With strict checking, ssh refuses a host whose key is unknown or has changed
  // instead of asking. Three unanswered probes 30 seconds apart end a dead connection after about
  // 90 seconds.
  const std::string options =
      "  StrictHostKeyChecking yes\n"
      "  ForwardAgent no\n"
      "  PermitLocalCommand no\n"
      "  ClearAllForwardings yes\n"
      "  ControlMaster no\n"
      "  ServerAliveInterval 30\n"
      "  ServerAliveCountMax 3\n"
      "  ConnectTimeout 15\n";
  const std::string port = std::to_string(profile.port);
  std::string text = "Host quillspan-target\n  HostName " + profile.host + "\n  User " +
                     profile.user + "\n  Port " + port + "\n" + options;
  if (profile.mode == "aws_ssh") {
    // Must be added before the next Host line, because a setting belongs to the block it follows.
    // ssh runs a second ssh with the same file for the jump, which is how the alias finds its
    // block below.
    text += "  ProxyJump quillspan-jump\n";
    // An instance ID is not a network name, so the host key is looked up under an alias made from
    // region and instance, such as ssm-eu-west-1-i-0abc1234.
    text += "Host quillspan-jump\n  HostName " + profile.instance_id + "\n  HostKeyAlias ssm-" +
            profile.region + "-" + profile.instance_id + "\n  User " + profile.jump_user + "\n" +
            options;
    // ssh talks to the instance through this command's input and output instead of a socket. Port
    // 22 is the jump host's; the profile's own port belongs to the target block. Only the program
    // path needs quoting, as the other values passed atom or the instance ID check.
    text += "  ProxyCommand " + shell_quote(aws_client.native()) + " ssm start-session --profile " +
            profile.aws_profile + " --region " + profile.region + " --target " +
            profile.instance_id +
            " --document-name AWS-StartSSHSession --parameters portNumber=22\n";
  }
  if (profile.transport == "tailscale") {
    // validate refuses this pairing too, but this function can be called without it. The line
    // added below belongs to the last Host block, which is the target's only when no jump block
    // was written.
    if (profile.mode != "ssh") return core::fail(std::string(kTailscaleRoute));
    if (!tailscale_client) return core::fail(std::string(kTailscaleMissing));
    text += "  ProxyCommand " + shell_quote(tailscale_client->native()) + " nc " +
            shell_quote(profile.host) + " " + port + "\n";
  }
  return text;
}

Environment child_environment(const Environment& app) {
  // Starts empty, so a variable not named here does not reach the child: an AWS_PROFILE set for
  // the application, for example, has no effect on it.
  Environment env;
  for (std::string_view name :
       {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR", "SSH_AUTH_SOCK"}) {
    if (const auto* value = find(app, name)) env.emplace_back(std::string(name), *value);
  }
  // A fixed search path, not the application's. With HOME=/home/u it becomes
  // /usr/local/bin:/usr/bin:/bin:/home/u/.local/bin, so system folders win over the user's own.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (const auto* home = find(app, "HOME"))
    path += ":" + path_text(std::filesystem::path(*home) / ".local/bin");
  env.emplace_back("PATH", std::move(path));
  env.emplace_back("TERM", "xterm-256color");
  env.emplace_back("AWS_PAGER", "");
  return env;
}

std::vector<std::filesystem::path> aws_candidates(const Environment& app) {
  std::vector<std::filesystem::path> candidates = {"/usr/local/bin/aws", "/usr/bin/aws"};
  if (const auto* home = find(app, "HOME"))
    candidates.push_back(std::filesystem::path(*home) / ".local/bin/aws");
  return candidates;
}

core::Result<std::filesystem::path> aws(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    if (regular_file_at(candidate)) return candidate;
  }
  return core::fail(std::string(kAwsMissing));
}

CommandSetup setup_for(const platform::ApplicationHandle& app) {
  CommandSetup setup;
  // The handle is captured by copy, so the setup may outlive the reference passed in. The folder
  // is not asked for until command needs it.
  setup.data_folder = [app] { return app.application_data_folder(); };
  return setup;
}

core::Result<Connection> command(const CommandSetup& setup, const Profile& profile) {
  // A profile may come from somewhere other than read, and all that follows relies on these
  // checks, above all the values written unquoted into the configuration.
  QS_TRY(profile.validate());
  const bool tailscale = profile.transport == "tailscale";
  // Done before any file is created, so an unconfirmed peer leaves nothing to clean up.
  if (tailscale)
    QS_TRY(secure_network::require_peer(profile.tailnet, profile.peer_id, profile.host,
                                        setup.tailscale));

  const auto aws_list = setup.aws ? *setup.aws : aws_candidates(setup.environment);
  // Only "ssm" runs the AWS client directly; "aws_ssh" runs ssh, which starts the client through
  // its configuration.
  std::filesystem::path program = profile.mode == "ssm" ? QS_TRY(aws(aws_list)) : setup.ssh;
  // For "ssm" the path has just passed this same test inside aws, so in practice the ssh sentence
  // concerns ssh.
  if (!regular_file_at(program)) return core::fail(std::string(kSshMissing));

  Connection connection;
  connection.command.program = program.string();
  connection.command.env = child_environment(setup.environment);
  if (const auto* home = find(setup.environment, "HOME")) connection.command.cwd = *home;

  // This route needs no configuration file, so it returns before the data folder is required and
  // leaves the lease empty.
  if (profile.mode == "ssm") {
    connection.command.args = {"ssm",      "start-session", "--profile", profile.aws_profile,
                               "--region", profile.region,  "--target",  profile.instance_id};
    return connection;
  }

  // Calling an empty std::function would throw, so a setup without a folder source is turned into
  // an ordinary failure.
  if (!setup.data_folder) return core::fail(std::string(kNoDataFolder));
  auto data = setup.data_folder();
  if (!data) return core::fail(std::string(kNoDataFolder));
  const std::filesystem::path folder = *data / kConfigFolder;
  QS_TRY(capture_keys::ensure_private_directory(folder.string()));

  // From here on the lease owns the name: every failure below deletes whatever was created.
  const std::filesystem::path path = folder / (core::new_uuid_v4() + ".conf");
  ConfigLease lease(path);

  std::filesystem::path aws_client = "/usr/bin/false";  // never written for "ssh"
  if (profile.mode == "aws_ssh") aws_client = QS_TRY(aws(aws_list));

  auto file = platform::open_owned_file(path.string(), platform::Access::write_only,
                                        platform::Creation::create_new);
  if (!file) return core::fail(std::string(kConfigUnavailable));

  std::optional<std::filesystem::path> tailscale_client;
  if (tailscale) {
    tailscale_client = secure_network::binary(setup.tailscale);
    if (!tailscale_client) return core::fail(std::string(kTailscaleMissing));
  }
  const std::string text = QS_TRY(config_for_transport(profile, aws_client, tailscale_client));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Both the write and the sync must succeed before the path is handed on, so ssh is not started
  // on a partly written configuration.
  if (!core::write_all(file->get(), bytes) || !core::sync_retrying(file->get()))
    return core::fail(std::string(kConfigNotSaved));
  // The descriptor is no longer needed: ssh opens the file itself, by path.
  file->reset();

  // "quillspan-target" must match the Host line written by config_for_transport, or none of its
  // settings apply. With -F, ssh also ignores the system-wide configuration, and -tt forces a
  // terminal on the remote side.
  connection.command.args = {"-F", path.string(), "-tt", "quillspan-target"};
  // ssh reads the file only after this function has returned, so the duty to delete it moves to
  // the connection.
  connection.lease.emplace(std::move(lease));
  return connection;
}

std::size_t remove_leftover_configs(const std::filesystem::path& data_folder) {
  const std::filesystem::path folder = data_folder / kConfigFolder;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that does not exist or cannot be opened counts as nothing to remove.
  if (ec) return 0;
  std::size_t removed = 0;
  // increment reports an error through ec instead of throwing; the sweep then stops and returns
  // the count so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Matches the names command generates, a UUID plus the 5 characters of ".conf". The suffix
    // test comes first so that size() - 5 cannot wrap on a shorter name.
    if (!name.ends_with(".conf") || !core::is_uuid(name.substr(0, name.size() - 5))) continue;
    std::error_code kind_error;
    // The entry itself, never what a link points at.
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
    std::error_code gone;
    // remove gives false both on an error and when the file is already gone, so only files deleted
    // here are counted, and one failure does not stop the sweep.
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace terminal::remote
