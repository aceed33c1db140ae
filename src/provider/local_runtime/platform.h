// The owned local model runtime at the operating-system level: the private, verified copy of the
// one pinned model, the file identity stamps and digests the whole runtime relies on, the
// runtime process itself (started, re-checked and stopped), and the proof that one TCP connection
// is accepted by it, read from the kernel's socket tables and the process's descriptor table.
//
// The runtime executable is verified by its pinned SHA-256, its owner and its mode and those of
// every folder above it (root or us, not writable by group or others unless a sticky folder of
// root's): Linux has no code signature to check. The pins are compiled in (runtime_config.h);
// an empty pin refuses every start. Test builds may pass other pins.
//
// Every failure but the port reservation is the one runtime-identity sentence; no detail of the
// failed step is shown.
//
// The runtime dies with the application: it is started with a parent-death signal (SIGKILL),
// set in the child before exec and checked against a parent that ended before it was set. The
// signal follows the thread that forked the child, so every start forks on one thread that lives
// as long as the process. What that cannot reach (a process the runtime started of its own, which
// does not inherit the signal) is found by the next start: each private folder holds the record
// of its runtime (pid, start time, executable identity), and a folder no running instance holds
// locked is a leftover whose processes are ended when they are provably that runtime's, then
// removed. A process that cannot be proven ours is never touched.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace terminal_provider::local_runtime::platform {

inline constexpr std::string_view kIdentity =
    "Owned local AI runtime identity is unavailable or changed. Start a new local review.";
inline constexpr std::string_view kPortTaken =
    "Local AI port 11435 is already occupied. The existing service was left running.";
inline constexpr std::string_view kAddress = "127.0.0.1:11435";
inline constexpr std::uint16_t kPort = 11435;
inline constexpr std::string_view kModelPath = "/library/qwen2.5/14b-instruct";
// The folder under the application-data folder that holds the runtimes' private folders.
inline constexpr std::string_view kRuntimeFolder = "local-ai-runtime";
inline constexpr std::size_t kManifestLimit = 65'536;

// What the runtime is pinned to.
struct Pins {
  std::string executable;         // absolute path of the runtime executable
  std::string executable_digest;  // its lowercase hexadecimal SHA-256
  std::string manifest_digest;    // SHA-256 of the model manifest's exact bytes
  std::string registry_host;      // folder under "manifests/" the runtime uses
};
// The compiled-in pins.
[[nodiscard]] const Pins& compiled_pins();

// ---- Files --------------------------------------------------------------------------------

// One file or folder at one moment, from its own status (a final link is not followed).
struct Stamp {
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  std::uint64_t device = 0, inode = 0, size = 0;
  bool operator==(const Stamp&) const = default;
};
enum class Kind { file, folder };
using Stamped = std::vector<std::pair<std::filesystem::path, Stamp>>;

// A regular file with one link, or a folder, reached by its canonical path.
[[nodiscard]] core::Result<Stamp> stamp_kind(const std::filesystem::path& path, Kind kind);
// The file's SHA-256 in lowercase hexadecimal, read in 1 MiB pieces between two equal stamps.
[[nodiscard]] core::Result<std::string> digest_file(const std::filesystem::path& path);
// "sha256:<64 lowercase hex>" -> "sha256-<64 lowercase hex>".
[[nodiscard]] core::Result<std::string> blob_name(std::string_view digest);
// A copy-on-write clone (FICLONE; with QUILLSPAN_RUNTIME_KERNEL_COPY a kernel copy on a file
// system without clones, same volume only), mode 0400, with every size, stamp and digest check.
[[nodiscard]] core::Status clone_file(const std::filesystem::path& source,
                                      const std::filesystem::path& destination,
                                      std::string_view expected_digest,
                                      std::uint64_t expected_size);
// The model configuration blob: only the known keys, a "qwen2" gguf model.
[[nodiscard]] core::Status local_config(std::string_view bytes);
// One content-addressed file a manifest names, and the model's image manifest: the exact
// keys, schema version 2 and the manifest media type (the rest is checked by private_store).
struct Blob {
  std::string media_type;
  std::string digest;
  std::uint64_t size = 0;
};
struct Manifest {
  Blob config;
  std::vector<Blob> layers;
};
[[nodiscard]] std::optional<Manifest> read_manifest(std::string_view bytes);

// Clones the pinned model out of `source` (a model folder) into `{private}/models`.
[[nodiscard]] core::Result<Stamped> private_store(const std::filesystem::path& source,
                                                  const std::filesystem::path& private_folder,
                                                  const Pins& pins);
// The model folder and every folder under its two manifest roots (at most 16 in all).
[[nodiscard]] core::Result<Stamped> manifest_directories(const std::filesystem::path& models);

// ---- Connection proof -----------------------------------------------------------------------

// The most bytes read of one kernel socket table, and the most descriptors of the runtime
// examined; past either the attempt stays unproven.
inline constexpr std::size_t kSocketTableLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kDescriptorLimit = 65'536;

// Kernel TCP states as the socket tables print them.
inline constexpr std::uint8_t kEstablished = 0x01;
inline constexpr std::uint8_t kListening = 0x0A;

// One row of the kernel's TCP socket table (/proc/net/tcp, or /proc/net/tcp6 for `v6`).
struct TcpSocket {
  bool v6 = false;
  std::array<std::uint8_t, 16> local{}, remote{};  // network order; IPv4 uses the first four
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint8_t state = 0;
  std::uint64_t inode = 0;  // 0 while no process holds the socket (not yet accepted, closing)
  // "a.b.c.d:port", or "[v6]:port" (a v4-mapped address as "[::ffff:a.b.c.d]:port").
  std::string local_text() const;
  std::string remote_text() const;
  bool operator==(const TcpSocket&) const = default;
};

// One row of a table (without its line feed); nothing unless every field up to the inode has
// the kernel's form.
[[nodiscard]] std::optional<TcpSocket> read_tcp_row(std::string_view row, bool v6);
// A whole table: its heading line, then rows, each line ending in a line feed; nothing when
// any line is malformed.
[[nodiscard]] std::optional<std::vector<TcpSocket>> read_tcp_table(std::string_view text,
                                                                   bool v6);

// Whether the socket tables and the socket inodes a process holds prove that the process
// listens on `listening` ("a.b.c.d:port"), that no socket of anyone else listens where a
// connection to that address could land (the same or the wildcard IPv4 address, also
// v4-mapped), and that the process holds the established connection peer->local (its own end
// `peer`). Only IPv4 rows prove anything.
[[nodiscard]] bool sockets_prove(std::span<const TcpSocket> sockets,
                                 const std::set<std::uint64_t>& held, std::string_view listening,
                                 std::string_view local, std::string_view peer);

// A process's /proc folder, opened once: every later read through it is about this very
// process, never about another that reuses its pid once it is gone.
struct ProcessFolder {
  std::uint32_t pid = 0;
  core::UniqueFd folder;
};
[[nodiscard]] core::Result<ProcessFolder> open_process(std::uint32_t pid);

// The inodes of the sockets the process holds open; nothing unless its descriptor table was
// read whole (a descriptor closed during the read is skipped).
[[nodiscard]] std::optional<std::set<std::uint64_t>> socket_inodes(const ProcessFolder& process);

// One attempt: the process's sockets and this network namespace's two TCP tables, read now,
// prove the connection as `sockets_prove` says.
[[nodiscard]] bool connection_proven(const ProcessFolder& process, std::string_view listening,
                                     std::string_view local, std::string_view peer);

// Retries `connection_proven` with the runtime's address, at first every 1 ms and then every
// 10 ms, for up to 1 s.
[[nodiscard]] core::Status prove_connection(const ProcessFolder& process, std::string_view local,
                                            std::string_view peer);

// ---- The process ----------------------------------------------------------------------------

// The runtime's own child, in its own process group. Dropping it stops the group: SIGTERM, up
// to 2 s for the child to end, then SIGKILL, then the child is reaped.
class OwnedChild {
 public:
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  OwnedChild(OwnedChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), ended_(other.ended_) {}
  OwnedChild& operator=(OwnedChild&&) = delete;
  ~OwnedChild();
  pid_t pid() const { return pid_; }
  // False once the child has ended (or cannot be asked); never blocks.
  bool running();

 private:
  pid_t pid_;
  bool ended_ = false;
};

// A removed-on-drop private folder, held locked (an exclusive lock on the folder itself) from
// `hold` on: the mark of a folder a running instance owns.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateDirectory(PrivateDirectory&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory();
  const std::filesystem::path& path() const { return path_; }
  // Takes the lock; fails when the folder at the path is no longer the one made (a clean-up of
  // another instance removed it first) or the lock is taken.
  [[nodiscard]] core::Status hold();
  int fd() const { return lock_.get(); }

 private:
  std::filesystem::path path_;
  core::UniqueFd lock_;
};

// ---- What an earlier run left behind ---------------------------------------------------------

// The record of the runtime started in a private folder, kept there as "runtime.json":
// {"pid":…,"start_time":…,"executable":{"device":…,"inode":…}} with the start time the kernel
// gives the process (clock ticks after boot) and the identity of the file it runs.
inline constexpr std::string_view kRecordName = "runtime.json";
struct Record {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Record&) const = default;
};
[[nodiscard]] std::string record_text(const Record& record);
// Exactly the members above, each a whole number (the pid not 0); nothing otherwise.
[[nodiscard]] std::optional<Record> read_record(std::string_view text);

// What a process is now, read through its /proc folder: its start time, process group, and the
// device and inode of its executable; nothing when it cannot be read (or is gone).
struct ProcessFacts {
  std::uint64_t start_time = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
[[nodiscard]] std::optional<ProcessFacts> process_facts(const ProcessFolder& process);

struct Leftovers {
  std::size_t ended = 0;    // processes ended
  std::size_t removed = 0;  // private folders removed
};
// Deals with every private folder ("ollama-" and a UUID) under `runtime_folder` that no running
// instance holds: ends the processes of the runtime its record names, waits up to 2 s for them,
// and removes the folder through the descriptor it was checked by, following no link (its entry
// goes only while it still names that folder, so one put in its place stays). Only a real
// folder of ours with mode 0700 is looked into, and only a record that is a regular file of ours,
// not writable by group or others, is read (opened without following a link or waiting); any
// other folder stays as it is, for the user to look at. A process is ended only when it is
// provably that runtime: a member of the group the recorded process leads, running `executable`
// (the runtime the application is set to start, the same file as the record's) with this
// folder's model store in its environment, the leader with the recorded start time. A folder
// without a record goes without anything ended. Runs at start-up and before each start.
Leftovers remove_leftovers(const std::filesystem::path& runtime_folder,
                           const std::filesystem::path& executable);

#if QUILLSPAN_TEST_SEAMS
// Test builds only: while the object lives, `remove_leftovers` runs `between` with a folder's
// path once the folder has been checked and its processes dealt with, just before it is removed:
// where another process may put something else in its place.
class ScopedBeforeLeftoverRemoval {
 public:
  explicit ScopedBeforeLeftoverRemoval(std::function<void(const std::filesystem::path&)> between);
  ~ScopedBeforeLeftoverRemoval();
  ScopedBeforeLeftoverRemoval(const ScopedBeforeLeftoverRemoval&) = delete;
  ScopedBeforeLeftoverRemoval& operator=(const ScopedBeforeLeftoverRemoval&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};
#endif

// One started, verified runtime. Dropping it stops the child, then removes the private folder.
class Running {
 public:
  // Starts the runtime with the compiled-in pins; blocks for seconds.
  [[nodiscard]] static core::Result<Running> start(const std::filesystem::path& runtime_folder);
#if QUILLSPAN_TEST_SEAMS
  [[nodiscard]] static core::Result<Running> start(const std::filesystem::path& runtime_folder,
                                                   const Pins& pins);
#endif
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  ~Running();

  // The child still runs the pinned executable and no watched file or folder changed.
  [[nodiscard]] core::Status check();
  // The child's pid when peer is 127.0.0.1:11435, local a 127.x.y.z address, and check holds.
  [[nodiscard]] core::Result<std::uint32_t> connection_identity(std::string_view local,
                                                                std::string_view peer);
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  const std::filesystem::path& private_folder() const { return folder_.path(); }
  const Pins& pins() const { return pins_; }

 private:
  Running(PrivateDirectory folder, Stamped files, Stamped folders, OwnedChild child, Stamp exe,
          Pins pins)
      : folder_(std::move(folder)),
        files_(std::move(files)),
        folders_(std::move(folders)),
        child_(std::move(child)),
        executable_(exe),
        pins_(std::move(pins)) {}
  static core::Result<Running> start_pinned(const std::filesystem::path& runtime_folder,
                                            const Pins& pins);

  // Declared in drop order reversed: the child stops before the folder goes.
  PrivateDirectory folder_;
  Stamped files_;
  Stamped folders_;
  OwnedChild child_;
  Stamp executable_;
  Pins pins_;
};

}  // namespace terminal_provider::local_runtime::platform
