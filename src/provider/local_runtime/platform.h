// The owned local model runtime at the operating-system level: the private, verified copy of the
// one pinned model, the file identity stamps and digests the whole runtime relies on, the
// runtime process itself (started, re-checked and stopped), the proof that one TCP connection
// is accepted by it, and the bounded runner of the socket listing tool.
//
// The runtime executable is verified by its pinned SHA-256, its owner and its mode and those of
// every folder above it (root or us, not writable by group or others unless a sticky folder of
// root's): Linux has no code signature to check. The pins are compiled in (runtime_config.h);
// an empty pin refuses every start. Test builds may pass other pins.
//
// Every failure but the port reservation is the one runtime-identity sentence; no detail of the
// failed step is shown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace terminal_provider::local_runtime::platform {

inline constexpr std::string_view kIdentity =
    "Owned local AI runtime identity is unavailable or changed. Start a new local review.";
inline constexpr std::string_view kPortTaken =
    "Local AI port 11435 is already occupied. The existing service was left running.";
inline constexpr std::string_view kAddress = "127.0.0.1:11435";
inline constexpr std::uint16_t kPort = 11435;
inline constexpr std::string_view kModelPath = "/library/qwen2.5/14b-instruct";
inline constexpr std::size_t kManifestLimit = 65'536;
inline constexpr std::size_t kToolOutputLimit = 65'536;

// What the runtime is pinned to.
struct Pins {
  std::string executable;         // absolute path of the runtime executable
  std::string executable_digest;  // its lowercase hexadecimal SHA-256
  std::string manifest_digest;    // SHA-256 of the model manifest's exact bytes
  std::string registry_host;      // folder under "manifests/" the runtime uses
  std::string lsof = "/usr/bin/lsof";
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

// ---- Tools ----------------------------------------------------------------------------------

// Runs a system tool with an empty environment in its own process group: its standard output
// (at most 65,536 bytes) when it exits 0 within 3 s; otherwise the group is killed and the run
// fails.
[[nodiscard]] core::Result<std::string> inspect(const std::string& program,
                                                const std::vector<std::string>& args);

// Whether the socket listing (`lsof -nP -a -p PID -iTCP -FpfnT` output) shows `pid` listening
// on 127.0.0.1:11435 and holding the established connection peer->local.
[[nodiscard]] bool listing_proves(std::string_view listing, std::uint32_t pid,
                                  std::string_view local, std::string_view peer);

// Retries the socket listing every 10 ms for up to 1 s until it proves the connection.
[[nodiscard]] core::Status prove_connection(const Pins& pins, std::uint32_t pid,
                                            std::string_view local, std::string_view peer);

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

// A removed-on-drop private folder.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
