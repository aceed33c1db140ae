#include "provider/local_runtime/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/durable.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "platform/locks.h"
#include "provider/runtime_config.h"

extern char** environ;

namespace terminal_provider::local_runtime::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> identity() { return core::fail(std::string(kIdentity)); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool lower_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Who a file read whole may belong to: anyone (the user's model folder may hold files another
// account installed), or only us, not writable by group or others (what we wrote ourselves).
enum class Owner { anyone, us };

// Reads a whole small regular file, at most `limit` bytes, named relative to the folder `at`
// (AT_FDCWD for a path). The open neither follows a final link nor waits: a FIFO or a device put
// in the file's place would otherwise block it for ever. Anything but a regular file within the
// limit is refused, as is, for Owner::us, a file of another owner or writable by group or others.
std::optional<std::string> read_bounded(int at, const fs::path& name, std::size_t limit,
                                        Owner owner) {
  core::UniqueFd fd(
      ::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  if (owner == Owner::us && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// Root's or ours, and not writable by group or others (a sticky folder of root's may be).
bool trusted_entry(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
}

// The executable and every folder above it: what stands in for a code signature check.
bool trusted_executable(const fs::path& executable) {
  struct stat st {};
  if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted_entry(st) ||
      (st.st_mode & S_IXUSR) == 0)
    return false;
  for (fs::path folder = executable.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_entry(st))
      return false;
    if (folder == folder.root_path()) return true;
  }
}

core::Status make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return identity();
  return {};
}

}  // namespace

const Pins& compiled_pins() {
  static const Pins pins{.executable = QUILLSPAN_RUNTIME_EXECUTABLE,
                         .executable_digest = QUILLSPAN_RUNTIME_DIGEST,
                         .manifest_digest = QUILLSPAN_RUNTIME_MANIFEST_DIGEST,
                         .registry_host = QUILLSPAN_RUNTIME_REGISTRY_HOST};
  return pins;
}

// ---- Files ----------------------------------------------------------------------------------

namespace {

// Absolute and in its shortest form: no empty, "." or ".." component and no trailing slash.
// Such a path reached without following a link is its own canonical path.
bool normal_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  if (path.ends_with('/')) return false;
  for (std::string_view rest = path.substr(1);;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The status of the entry at `path` when it is its own canonical path: one lookup that refuses
// every link on the way, so the status is of the very entry the path names. A kernel without
// that lookup gets the status and the canonical path one after the other.
bool canonical_status(const fs::path& path, struct stat& st) {
  if (!normal_absolute(path.native())) return false;
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  core::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (fd) return ::fstat(fd.get(), &st) == 0;
  if (errno != ENOSYS && errno != EPERM) return false;
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return !ec && canonical == path;
}

}  // namespace

core::Result<Stamp> stamp_kind(const fs::path& path, Kind kind) {
  struct stat st {};
  if (!canonical_status(path, st)) return identity();
  // A link named by the last component is opened as itself, and is neither kind.
  if (kind == Kind::file ? !(S_ISREG(st.st_mode) && st.st_nlink == 1) : !S_ISDIR(st.st_mode))
    return identity();
  return Stamp{.mtime_sec = st.st_mtim.tv_sec,
               .mtime_nsec = st.st_mtim.tv_nsec,
               .ctime_sec = st.st_ctim.tv_sec,
               .ctime_nsec = st.st_ctim.tv_nsec,
               .device = st.st_dev,
               .inode = st.st_ino,
               .size = static_cast<std::uint64_t>(st.st_size)};
}

core::Result<std::string> digest_file(const fs::path& path) {
  const Stamp before = QS_TRY(stamp_kind(path, Kind::file));
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return identity();
  core::Sha256Stream hash;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return identity();
    if (n == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (QS_TRY(stamp_kind(path, Kind::file)) != before) return identity();
  return hex(hash.finish());
}

core::Result<std::string> blob_name(std::string_view digest) {
  if (!digest.starts_with("sha256:") || !lower_hex64(digest.substr(7))) return identity();
  return "sha256-" + std::string(digest.substr(7));
}

core::Status clone_file(const fs::path& source, const fs::path& destination,
                        std::string_view expected_digest, std::uint64_t expected_size) {
  const Stamp before = QS_TRY(stamp_kind(source, Kind::file));
  if (before.size != expected_size) return identity();
  {
    core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return identity();
    core::UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return identity();
    struct stat target {};
    if (::fstat(out.get(), &target) != 0 || target.st_dev != before.device) return identity();
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
#if QUILLSPAN_RUNTIME_KERNEL_COPY
      // No clones on this file system (ext4): the kernel copies in place of the clone; every
      // check below still runs on the copy.
      std::uint64_t left = expected_size;
      while (left > 0) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                            std::min<std::uint64_t>(left, 1 << 30), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return identity();
        left -= static_cast<std::uint64_t>(n);
      }
#else
      return identity();
#endif
    }
    if (::fchmod(out.get(), 0400) != 0 || ::fsync(out.get()) != 0) return identity();
  }
  if (QS_TRY(stamp_kind(source, Kind::file)) != before) return identity();
  if (QS_TRY(digest_file(destination)) != expected_digest) return identity();
  return {};
}

core::Status local_config(std::string_view bytes) {
  static constexpr std::array<std::string_view, 8> allowed = {
      "os",           "rootfs",       "file_type",    "model_type",
      "model_format", "model_family", "architecture", "model_families"};
  auto parsed = core::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return identity();
  const core::json::Value& v = *parsed;
  for (const auto& [key, value] : v.items())
    if (std::ranges::find(allowed, key) == allowed.end()) return identity();
  const auto is = [&](const char* key, const core::json::Value& expected) {
    return v.contains(key) && core::json::equal(v.at(key), expected);
  };
  if (!is("model_format", "gguf") || !is("model_family", "qwen2") ||
      !is("model_families", core::json::Value::array({"qwen2"})))
    return identity();
  if (!v.contains("rootfs") || !v.at("rootfs").is_object() ||
      !v.at("rootfs").contains("type") || !core::json::equal(v.at("rootfs").at("type"), "layers"))
    return identity();
  return {};
}

namespace {

constexpr std::string_view kConfigType = "application/vnd.docker.container.image.v1+json";
constexpr std::string_view kModelType = "application/vnd.ollama.image.model";
constexpr std::array<std::string_view, 4> kLayerTypes = {
    kModelType, "application/vnd.ollama.image.system", "application/vnd.ollama.image.license",
    "application/vnd.ollama.image.template"};

bool only_keys(const core::json::Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  return std::ranges::all_of(keys, [&](std::string_view k) { return v.contains(k); });
}

std::optional<Blob> read_blob(const core::json::Value& v) {
  if (!only_keys(v, {"mediaType", "digest", "size"})) return std::nullopt;
  const auto& type = v.at("mediaType");
  const auto& digest = v.at("digest");
  const auto& size = v.at("size");
  if (!type.is_string() || !digest.is_string() || !size.is_number_unsigned()) return std::nullopt;
  return Blob{type.get<std::string>(), digest.get<std::string>(), size.get<std::uint64_t>()};
}

}  // namespace

std::optional<Manifest> read_manifest(std::string_view bytes) {
  auto parsed = core::json::parse(bytes);
  if (!parsed || !only_keys(*parsed, {"schemaVersion", "mediaType", "config", "layers"}))
    return std::nullopt;
  const auto& v = *parsed;
  if (!v.at("schemaVersion").is_number_unsigned() || v.at("schemaVersion").get<std::uint64_t>() != 2 ||
      v.at("mediaType") != "application/vnd.docker.distribution.manifest.v2+json" ||
      !v.at("layers").is_array())
    return std::nullopt;
  Manifest m;
  auto config = read_blob(v.at("config"));
  if (!config) return std::nullopt;
  m.config = std::move(*config);
  for (const auto& layer : v.at("layers")) {
    auto blob = read_blob(layer);
    if (!blob) return std::nullopt;
    m.layers.push_back(std::move(*blob));
  }
  return m;
}

core::Result<Stamped> private_store(const fs::path& source, const fs::path& private_folder,
                                    const Pins& pins) {
  const std::string location = "manifests/" + pins.registry_host + std::string(kModelPath);
  const fs::path manifest_path = source / location;
  const Stamp first = QS_TRY(stamp_kind(manifest_path, Kind::file));
  if (first.size > kManifestLimit) return identity();
  const auto bytes = read_bounded(AT_FDCWD, manifest_path, kManifestLimit, Owner::anyone);
  if (!bytes) return identity();
  const std::string digest = core::sha256_hex(*bytes);
  const auto manifest = read_manifest(*bytes);
  if (!manifest) return identity();
  if (!lower_hex64(pins.manifest_digest) || digest != pins.manifest_digest) return identity();
  const Manifest& m = *manifest;
  if (m.config.media_type != kConfigType || m.config.size > kManifestLimit ||
      m.layers.empty() || m.layers.size() > 16 ||
      std::ranges::count(m.layers, kModelType, &Blob::media_type) != 1 ||
      !std::ranges::all_of(m.layers, [](const Blob& b) {
        return std::ranges::find(kLayerTypes, b.media_type) != kLayerTypes.end();
      }))
    return identity();
  QS_TRY(blob_name(m.config.digest));
  for (const Blob& layer : m.layers) QS_TRY(blob_name(layer.digest));

  const fs::path models = private_folder / "models";
  for (const char* name : {"", "blobs", "metadata", "manifests-v2"})
    QS_TRY(make_folder(*name ? models / name : models));
  fs::path walk = models;
  for (const auto& part : fs::path(location).parent_path()) {
    walk /= part;
    std::error_code ec;
    if (!fs::is_directory(walk, ec)) QS_TRY(make_folder(walk));
  }

  std::vector<fs::path> placed;
  std::vector<const Blob*> blobs{&m.config};
  for (const Blob& layer : m.layers) blobs.push_back(&layer);
  for (const Blob* blob : blobs) {
    const std::string name = QS_TRY(blob_name(blob->digest));
    const fs::path target = models / "blobs" / name;
    QS_TRY(clone_file(source / "blobs" / name, target, blob->digest.substr(7), blob->size));
    if (blob->media_type == kConfigType) {
      const auto config = read_bounded(AT_FDCWD, target, kManifestLimit, Owner::us);
      if (!config) return identity();
      QS_TRY(local_config(*config));
    }
    placed.push_back(target);
  }
  const fs::path copy = models / location;
  {
    core::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return identity();
    for (std::size_t done = 0; done < bytes->size();) {
      const ssize_t n = ::write(out.get(), bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return identity();
      done += static_cast<std::size_t>(n);
    }
    if (::fchmod(out.get(), 0400) != 0 || ::fsync(out.get()) != 0) return identity();
  }
  placed.push_back(copy);
  if (QS_TRY(stamp_kind(manifest_path, Kind::file)) != first) return identity();
  Stamped out;
  for (const fs::path& p : placed) out.emplace_back(p, QS_TRY(stamp_kind(p, Kind::file)));
  return out;
}

core::Result<Stamped> manifest_directories(const fs::path& models) {
  Stamped out;
  out.emplace_back(models, QS_TRY(stamp_kind(models, Kind::folder)));
  std::vector<fs::path> stack{models / "manifests", models / "manifests-v2"};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    out.emplace_back(folder, QS_TRY(stamp_kind(folder, Kind::folder)));
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) return identity();
      if (fs::is_directory(status)) stack.push_back(it->path());
    }
    if (ec) return identity();
    if (out.size() > 16) return identity();
  }
  return out;
}

namespace {

// The thread every runtime is forked on. The parent-death signal is sent when the thread that
// forked the child ends, not the process, and pool threads retire when idle: this one never
// ends before the process does. It is never freed, so no exit-time destructor races its wait.
class LastingThread {
 public:
  static LastingThread& get() {
    static auto* const thread = new LastingThread;
    return *thread;
  }
  // Runs `work` there and waits for it.
  void run(std::function<void()> work) {
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  LastingThread() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::unique_lock lock(mu_);
          wake_.wait(lock, [this] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
};

// What the forked child reads, built before the fork.
struct Launch {
  const char* path;
  char* const* argv;
  char* const* envp;
  pid_t parent;
  int report;  // write end of a close-on-exec pipe: an errno, or nothing once exec succeeded
};

// In the child: async-signal-safe calls only. The parent-death signal first, then the check
// that the parent did not end before it was set (the child would then belong to another); a
// process group of its own; default signal handling (SIGPIPE is ignored in this process), nothing
// blocked; the null device on 0 to 2 and nothing else open across the exec.
[[noreturn]] void launch_child(const Launch& l) {
  int error = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
  if (error == 0 && ::getppid() != l.parent) error = ESRCH;
  if (error == 0 && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
      error = errno;
  }
  if (error == 0) {
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(l.path, l.argv, l.envp);
    error = errno;
  }
  (void)!::write(l.report, &error, sizeof error);
  ::_exit(127);
}

// Forks and execs the runtime on the lasting thread; the child's pid once it runs the program,
// or -1.
pid_t spawn_runtime(const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp) {
  pid_t pid = -1;
  const auto fork_and_exec = [&] {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const Launch launch{path.c_str(), argv.data(), envp.data(), ::getpid(), report[1]};
    const pid_t child = ::fork();
    if (child == 0) launch_child(launch);
    ::close(report[1]);
    if (child < 0) {
      ::close(report[0]);
      return;
    }
    int error = 0;
    ssize_t n;
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == 0) {
      pid = child;
      return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    LastingThread::get().run(fork_and_exec);
  } catch (...) {  // the thread could not be started
    return -1;
  }
  return pid;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---- Connection proof -----------------------------------------------------------------------

namespace {

std::optional<std::uint64_t> hex_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool hex_pair(std::string_view text) {  // "HEX:HEX", as the queue and timer fields print
  const auto colon = text.find(':');
  return colon != std::string_view::npos && hex_number(text.substr(0, colon), 16) &&
         hex_number(text.substr(colon + 1), 16);
}

// "HHHHHHHH:PPPP" (IPv4) or 32 hexadecimal digits then ":PPPP" (IPv6). The kernel prints each
// 32-bit word of the address as the number it is in memory, so the bytes of a word come back
// by storing the number the same way; the port is printed as a plain number.
bool read_endpoint(std::string_view text, bool v6, std::array<std::uint8_t, 16>& address,
                   std::uint16_t& port) {
  const std::size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  if (!std::ranges::all_of(text, [](char c) { return c == ':' || std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  address = {};
  for (std::size_t word = 0; word < digits / 8; ++word) {
    const auto value = hex_number(text.substr(word * 8, 8), 8);
    if (!value) return false;
    const auto stored = static_cast<std::uint32_t>(*value);
    std::memcpy(address.data() + word * 4, &stored, 4);
  }
  const auto p = hex_number(text.substr(digits + 1), 4);
  if (!p) return false;
  port = static_cast<std::uint16_t>(*p);
  return true;
}

std::string endpoint_text(bool v6, const std::array<std::uint8_t, 16>& address,
                          std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
  const std::string port_text = ":" + std::to_string(port);
  return v6 ? "[" + std::string(text) + "]" + port_text : std::string(text) + port_text;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// Reads a whole /proc file of at most `limit` bytes relative to `folder`.
std::optional<std::string> read_proc_file(int folder, const char* path, std::size_t limit) {
  core::UniqueFd fd(::openat(folder, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  auto bytes = core::read_up_to(fd.get(), limit + 1);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// This process's view of its network namespace: the one the connection was made in.
std::optional<std::vector<TcpSocket>> read_table(const char* name, bool v6) {
  core::UniqueFd net(::open("/proc/self/net", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!net) return std::nullopt;
  // Without IPv6 in the kernel there is no IPv6 table, and no IPv6 socket either.
  if (v6 && ::faccessat(net.get(), name, F_OK, 0) != 0 && errno == ENOENT)
    return std::vector<TcpSocket>{};
  const auto text = read_proc_file(net.get(), name, kSocketTableLimit);
  if (!text) return std::nullopt;
  return read_tcp_table(*text, v6);
}

// The listening sockets a connection to the IPv4 `address` could reach: that address, the
// wildcard, and both as v4-mapped IPv6 addresses. (An IPv6 wildcard listener could not share
// the port with the runtime's own listener unless both asked to, and the runtime does not.)
bool reaches(const TcpSocket& s, const std::array<std::uint8_t, 4>& address) {
  const auto tail = [&](std::size_t from) {
    return std::span(s.local).subspan(from, 4);
  };
  const auto any_or = [&](std::span<const std::uint8_t> ipv4) {
    return std::ranges::equal(ipv4, address) ||
           std::ranges::all_of(ipv4, [](std::uint8_t b) { return b == 0; });
  };
  if (!s.v6) return any_or(tail(0));
  static constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::ranges::equal(std::span(s.local).first(12), mapped) && any_or(tail(12));
}

}  // namespace

std::string TcpSocket::local_text() const { return endpoint_text(v6, local, local_port); }
std::string TcpSocket::remote_text() const { return endpoint_text(v6, remote, remote_port); }

std::optional<TcpSocket> read_tcp_row(std::string_view row, bool v6) {
  // sl local remote st tx:rx tr:when retrnsmt uid timeout inode [more, which vary by kernel]
  const auto f = fields(row);
  if (f.size() < 10) return std::nullopt;
  if (!f[0].ends_with(':') || !decimal(f[0].substr(0, f[0].size() - 1))) return std::nullopt;
  TcpSocket s{.v6 = v6};
  if (!read_endpoint(f[1], v6, s.local, s.local_port) ||
      !read_endpoint(f[2], v6, s.remote, s.remote_port))
    return std::nullopt;
  const auto state = f[3].size() == 2 ? hex_number(f[3], 2) : std::nullopt;
  if (!state) return std::nullopt;
  s.state = static_cast<std::uint8_t>(*state);
  std::string_view timeout = f[8];
  if (timeout.starts_with('-')) timeout.remove_prefix(1);
  if (!hex_pair(f[4]) || !hex_pair(f[5]) || !hex_number(f[6], 16) || !decimal(f[7]) ||
      !decimal(timeout))
    return std::nullopt;
  const auto inode = decimal(f[9]);
  if (!inode) return std::nullopt;
  s.inode = *inode;
  return s;
}

std::optional<std::vector<TcpSocket>> read_tcp_table(std::string_view text, bool v6) {
  const auto heading_end = text.find('\n');
  if (heading_end == std::string_view::npos) return std::nullopt;
  const auto heading = fields(text.substr(0, heading_end));
  if (heading.empty() || heading[0] != "sl") return std::nullopt;
  text.remove_prefix(heading_end + 1);
  std::vector<TcpSocket> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a cut last row
    auto row = read_tcp_row(text.substr(0, end), v6);
    if (!row) return std::nullopt;
    out.push_back(*row);
    text.remove_prefix(end + 1);
  }
  return out;
}

bool sockets_prove(std::span<const TcpSocket> sockets, const std::set<std::uint64_t>& held,
                   std::string_view listening, std::string_view local, std::string_view peer) {
  const auto colon = listening.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(listening.substr(0, colon));
  std::array<std::uint8_t, 4> address{};
  const auto port = decimal(listening.substr(colon + 1));
  if (::inet_pton(AF_INET, host.c_str(), address.data()) != 1 || !port || *port == 0 ||
      *port > 65'535)
    return false;
  bool listens = false, established = false;
  for (const TcpSocket& s : sockets) {
    const bool ours = s.inode != 0 && held.contains(s.inode);
    if (s.state == kListening && s.local_port == *port && reaches(s, address)) {
      if (!ours) return false;  // another process could be handed connections meant for it
      if (!s.v6 && s.local_text() == listening) listens = true;
    }
    if (ours && !s.v6 && s.state == kEstablished && s.local_text() == peer &&
        s.remote_text() == local)
      established = true;
  }
  return listens && established;
}

core::Result<ProcessFolder> open_process(std::uint32_t pid) {
  if (pid == 0) return identity();
  const std::string path = "/proc/" + std::to_string(pid);
  core::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder) return identity();
  return ProcessFolder{pid, std::move(folder)};
}

std::optional<std::set<std::uint64_t>> socket_inodes(const ProcessFolder& process) {
  const int fd = ::openat(process.folder.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
  std::set<std::uint64_t> out;
  std::size_t seen = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kDescriptorLimit || name.size() > 10 ||
        name.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    // "socket:[<inode>]" for a socket; files, pipes and the rest are no concern here.
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
    if (n < 0 && errno == ENOENT) continue;  // closed since the listing was read
    if (n <= 0) return std::nullopt;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[")) continue;
    if (!link.ends_with(']')) return std::nullopt;
    const auto inode = decimal(link.substr(8, link.size() - 9));
    if (!inode || *inode == 0) return std::nullopt;
    out.insert(*inode);
  }
}

bool connection_proven(const ProcessFolder& process, std::string_view listening,
                       std::string_view local, std::string_view peer) {
  const auto held = socket_inodes(process);
  if (!held || held->empty()) return false;
  auto sockets = read_table("tcp", false);
  const auto v6 = read_table("tcp6", true);
  if (!sockets || !v6) return false;
  sockets->insert(sockets->end(), v6->begin(), v6->end());
  return sockets_prove(*sockets, *held, listening, local, peer);
}

core::Status prove_connection(const ProcessFolder& process, std::string_view local,
                              std::string_view peer) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  // The runtime accepts a moment after the connection is made: the first retries come soon.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (connection_proven(process, kAddress, local, peer)) return {};
    if (Clock::now() >= deadline) return identity();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// ---- The process ----------------------------------------------------------------------------

bool OwnedChild::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  ended_ = true;  // ended (now reaped) or cannot be asked
  return false;
}

OwnedChild::~OwnedChild() {
  if (pid_ <= 0) return;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is left of the group goes, the child included; then the child is reaped.
  ::kill(-pid_, SIGKILL);
  if (!ended_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

PrivateDirectory::~PrivateDirectory() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

core::Status PrivateDirectory::hold() {
  lock_ = ::platform::lock_owned_folder(path_);
  if (!lock_) return identity();
  return {};
}

// ---- What an earlier run left behind ---------------------------------------------------------

std::string record_text(const Record& record) {
  core::json::Value value = core::json::Value::object();
  value["pid"] = record.pid;
  value["start_time"] = record.start_time;
  value["executable"] = core::json::Value::object();
  value["executable"]["device"] = record.device;
  value["executable"]["inode"] = record.inode;
  return core::json::write(value);
}

std::optional<Record> read_record(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !only_keys(*parsed, {"pid", "start_time", "executable"})) return std::nullopt;
  const auto& v = *parsed;
  const auto& exe = v.at("executable");
  if (!only_keys(exe, {"device", "inode"})) return std::nullopt;
  for (const auto* n : {&v.at("pid"), &v.at("start_time"), &exe.at("device"), &exe.at("inode")})
    if (!n->is_number_unsigned()) return std::nullopt;
  const std::uint64_t pid = v.at("pid").get<std::uint64_t>();
  if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return Record{.pid = static_cast<std::uint32_t>(pid),
                .start_time = v.at("start_time").get<std::uint64_t>(),
                .device = exe.at("device").get<std::uint64_t>(),
                .inode = exe.at("inode").get<std::uint64_t>()};
}

std::optional<ProcessFacts> process_facts(const ProcessFolder& process) {
  core::UniqueFd stat_file(::openat(process.folder.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!stat_file) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do n = ::read(stat_file.get(), buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  // "pid (name) state ppid pgrp …": the name may hold anything, so the fields start after the
  // last ')'. The group is the third of them, the start time the twentieth.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = fields(text.substr(close + 1));
  if (f.size() < 20) return std::nullopt;
  const auto group = decimal(f[2]);
  const auto start = decimal(f[19]);
  struct stat exe {};
  if (!group || !start || *group > 0x7fffffff ||
      ::fstatat(process.folder.get(), "exe", &exe, 0) != 0)
    return std::nullopt;
  return ProcessFacts{.start_time = *start,
                      .group = static_cast<std::uint32_t>(*group),
                      .device = exe.st_dev,
                      .inode = exe.st_ino};
}

namespace {

constexpr std::string_view kFolderPrefix = "ollama-";
constexpr std::size_t kEnvironLimit = 65'536;

// Whether the process's environment names the model store of `folder` (as the runtime's own
// environment does, and that of every process it forks).
bool names_store(const ProcessFolder& process, const fs::path& folder) {
  core::UniqueFd file(::openat(process.folder.get(), "environ", O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kEnvironLimit) return false;
  }
  const std::string wanted = "OLLAMA_MODELS=" + (folder / "models").string();
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\0', at), text.size());
    if (std::string_view(text).substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

// The process behind `pid`, pinned by a process descriptor, when it provably belongs to the
// runtime `record` names (started in `folder` from the executable `runtime`); nothing otherwise.
// Every process of it, leader included, runs that very executable (the record's identity is
// the runtime's as it is now) and has the folder's model store in its environment; the leader
// has the recorded start time, and no member started before it.
core::UniqueFd provably_ours(std::uint32_t pid, const Record& record, const fs::path& folder,
                             const Stamp& runtime) {
  if (record.device != runtime.device || record.inode != runtime.inode) return {};
  core::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) return {};
  auto process = open_process(pid);
  if (!process) return {};
  const auto facts = process_facts(*process);
  if (!facts || facts->group != record.pid || facts->device != runtime.device ||
      facts->inode != runtime.inode || facts->start_time < record.start_time)
    return {};
  if (pid == record.pid && facts->start_time != record.start_time) return {};
  if (!names_store(*process, folder)) return {};
  // Still running now, so the folder read above was this very process (a pid is only reused
  // once its process is gone).
  pollfd ended{handle.get(), POLLIN, 0};
  if (::poll(&ended, 1, 0) != 0) return {};
  return handle;
}

// Ends the processes of the runtime recorded in `folder`; how many were sent the signal.
std::size_t end_recorded(const fs::path& folder, const Record& record, const Stamp& runtime) {
  std::vector<core::UniqueFd> ours;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 10 ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto pid = decimal(name);
    if (!pid || *pid == 0 || *pid > 0x7fffffff) continue;
    if (auto handle = provably_ours(static_cast<std::uint32_t>(*pid), record, folder, runtime))
      ours.push_back(std::move(handle));
  }
  std::size_t ended = 0;
  for (const auto& handle : ours)
    ended += ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0;
  // The port and the files are released as each one ends (another process reaps them).
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (const auto& handle : ours) {
    pollfd gone{handle.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    (void)::poll(&gone, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  }
  return ended;
}

#if QUILLSPAN_TEST_SEAMS
std::function<void(const fs::path&)>& before_removal() {
  static std::function<void(const fs::path&)> between;
  return between;
}
#endif

}  // namespace

#if QUILLSPAN_TEST_SEAMS
ScopedBeforeLeftoverRemoval::ScopedBeforeLeftoverRemoval(
    std::function<void(const fs::path&)> between)
    : previous_(std::exchange(before_removal(), std::move(between))) {}
ScopedBeforeLeftoverRemoval::~ScopedBeforeLeftoverRemoval() {
  before_removal() = std::move(previous_);
}
#endif

Leftovers remove_leftovers(const fs::path& runtime_folder, const fs::path& executable) {
  Leftovers done;
  std::error_code ec;
  const fs::path base = fs::canonical(runtime_folder, ec);
  if (ec) return done;
  const core::UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return done;
  // The runtime as it is now: a record naming any other file names no process of ours.
  const auto runtime = stamp_kind(executable, Kind::file);
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix) || !core::is_uuid(name.substr(kFolderPrefix.size())))
      continue;
    // Held while the folder's processes end and it goes, so no instance can take it meanwhile.
    // Only a real folder of ours, made 0700 as a start makes it, is looked into; anything else
    // stays for the user to look at.
    const core::UniqueFd lock = ::platform::lock_owned_folder(it->path());
    struct stat folder {};
    if (!lock || ::fstat(lock.get(), &folder) != 0 || (folder.st_mode & 07777) != 0700) continue;
    const std::string record_name(kRecordName);
    struct stat entry {};
    if (::fstatat(lock.get(), record_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
      const auto text = read_bounded(lock.get(), record_name, kManifestLimit, Owner::us);
      if (!text) continue;
      if (const auto record = read_record(*text); record && runtime)
        done.ended += end_recorded(it->path(), *record, *runtime);
    } else if (errno != ENOENT) {
      continue;
    }
#if QUILLSPAN_TEST_SEAMS
    if (before_removal()) before_removal()(it->path());
#endif
    // Through the descriptor that was checked, never by path: a folder put in its place after
    // the checks is not the one looked at, and stays.
    done.removed += ::platform::remove_held_folder(parent.get(), name, lock.get());
  }
  return done;
}

Running::~Running() = default;

core::Result<Running> Running::start(const fs::path& runtime_folder) {
  return start_pinned(runtime_folder, compiled_pins());
}
#if QUILLSPAN_TEST_SEAMS
core::Result<Running> Running::start(const fs::path& runtime_folder, const Pins& pins) {
  return start_pinned(runtime_folder, pins);
}
#endif

namespace {

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_in runtime_address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One connection attempt to the runtime with a 100 ms connect limit.
core::UniqueFd connect_probe() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  const sockaddr_in a = runtime_address();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 100) != 1) return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  return fd;
}

}  // namespace

core::Result<Running> Running::start_pinned(const fs::path& runtime_folder, const Pins& pins) {
  // 0. What an earlier run left behind (a runtime that outlived a crash keeps the port).
  (void)remove_leftovers(runtime_folder, pins.executable);

  // 1. Reserve the port; the listener stays open until just before the launch.
  // SO_REUSEADDR only lets the bind past connections of an earlier run still in TIME_WAIT; a
  // socket listening on the port still refuses it.
  core::UniqueFd reserve(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = runtime_address();
  const int on = 1;
  if (!reserve || ::setsockopt(reserve.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(reserve.get(), reinterpret_cast<const sockaddr*>(&address),
                         sizeof address) != 0 ||
      ::listen(reserve.get(), 1) != 0)
    return core::fail(std::string(kPortTaken));

  // 2-5. The executable: stamp, owner and mode checks, pinned digest, same stamp.
  const fs::path executable = pins.executable;
  const Stamp exe = QS_TRY(stamp_kind(executable, Kind::file));
  if (!trusted_executable(executable)) return identity();
  const std::string digest = QS_TRY(digest_file(executable));
  if (!lower_hex64(pins.executable_digest) || digest != pins.executable_digest) return identity();
  if (QS_TRY(stamp_kind(executable, Kind::file)) != exe) return identity();

  // 6-7. The runtime folder and the private folder in it, made 0700 by mkdir.
  std::error_code ec;
  fs::create_directories(runtime_folder, ec);
  const fs::path folder_path = fs::canonical(runtime_folder, ec);
  if (ec) return identity();
  const fs::path private_path = folder_path / ("ollama-" + core::new_uuid_v4());
  if (::mkdir(private_path.c_str(), 0700) != 0) return identity();
  PrivateDirectory folder(private_path);
  if (::chmod(private_path.c_str(), 0700) != 0) return identity();
  QS_TRY(folder.hold());

  // 8-11. The private model store, the watched folders, home and tmp.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return identity();
  const fs::path source = fs::canonical(fs::path(home) / ".ollama/models", ec);
  if (ec) return identity();
  Stamped files = QS_TRY(private_store(source, private_path, pins));
  Stamped folders = QS_TRY(manifest_directories(private_path / "models"));
  QS_TRY(make_folder(private_path / "home"));
  QS_TRY(make_folder(private_path / "tmp"));
  if (QS_TRY(stamp_kind(executable, Kind::file)) != exe) return identity();

  // 12-13. Launch with exactly these variables, in the child's own process group.
  reserve.reset();
  std::vector<std::string> env{
      "HOME=" + (private_path / "home").string(),
      "TMPDIR=" + (private_path / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "OLLAMA_HOST=" + std::string(kAddress),
      "OLLAMA_NO_CLOUD=1",
      "OLLAMA_MODELS=" + (private_path / "models").string(),
      "OLLAMA_NOPRUNE=1",
      "OLLAMA_NUM_PARALLEL=1",
      "OLLAMA_MAX_LOADED_MODELS=1",
      "OLLAMA_KEEP_ALIVE=0",
      "OLLAMA_CONTEXT_LENGTH=8192"};
  std::vector<std::string> argv{pins.executable, "serve"};
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  const pid_t pid = spawn_runtime(pins.executable, argv_p, env_p);
  if (pid < 0) return identity();

  // 14. From here on every failure drops the Running: the group stops, the folder goes.
  Running running(std::move(folder), std::move(files), std::move(folders), OwnedChild(pid), exe,
                  pins);
  // The record a later start needs to find this runtime should the application end without
  // stopping it.
  {
    const ProcessFolder process = QS_TRY(open_process(running.pid()));
    const auto facts = process_facts(process);
    if (!facts) return identity();
    const std::string text = record_text({.pid = running.pid(),
                                          .start_time = facts->start_time,
                                          .device = exe.device,
                                          .inode = exe.inode});
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!core::durable::commit({.fd = running.folder_.fd(), .path = private_path.string()}, bytes,
                               {.pending = std::string(kRecordName) + ".pending",
                                .current = std::string(kRecordName)}))
      return identity();
  }

  // 15. Readiness: a connection proven to be accepted by the child, within 10 s.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    QS_TRY(running.check());
    if (core::UniqueFd probe = connect_probe()) {
      sockaddr_in local{}, peer{};
      socklen_t a = sizeof local, b = sizeof peer;
      if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
          ::getpeername(probe.get(), reinterpret_cast<sockaddr*>(&peer), &b) != 0)
        return identity();
      const ProcessFolder process = QS_TRY(open_process(running.pid()));
      if (prove_connection(process, address_text(local), address_text(peer))) return running;
    }
    if (Clock::now() >= deadline) return identity();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

core::Status Running::check() {
  if (!child_.running()) return identity();
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/" + std::to_string(child_.pid()) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() ||
      std::string_view(buffer.data(), static_cast<std::size_t>(n)) != pins_.executable)
    return identity();
  if (QS_TRY(stamp_kind(pins_.executable, Kind::file)) != executable_) return identity();
  for (const auto& [path, stamp] : files_)
    if (QS_TRY(stamp_kind(path, Kind::file)) != stamp) return identity();
  for (const auto& [path, stamp] : folders_)
    if (QS_TRY(stamp_kind(path, Kind::folder)) != stamp) return identity();
  return {};
}

core::Result<std::uint32_t> Running::connection_identity(std::string_view local,
                                                         std::string_view peer) {
  if (peer != kAddress || !local.starts_with("127.")) return identity();
  in_addr parsed{};
  const std::string host(local.substr(0, local.rfind(':')));
  if (local.rfind(':') == std::string_view::npos || ::inet_pton(AF_INET, host.c_str(), &parsed) != 1)
    return identity();
  QS_TRY(check());
  return pid();
}

}  // namespace terminal_provider::local_runtime::platform
