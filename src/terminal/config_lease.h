// The generated connection configuration file of a remote terminal. The lease owns the path:
// releasing it deletes the file (a missing file or a failed delete is ignored). The session
// host keeps it for the session's whole life.
#pragma once

#include <filesystem>
#include <utility>

namespace terminal::remote {

class ConfigLease {
 public:
  explicit ConfigLease(std::filesystem::path path) : path_(std::move(path)) {}
  ConfigLease(ConfigLease&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ConfigLease& operator=(ConfigLease&& other) noexcept;
  ConfigLease(const ConfigLease&) = delete;
  ConfigLease& operator=(const ConfigLease&) = delete;
  ~ConfigLease() { release(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void release() noexcept;

  std::filesystem::path path_;
};

}  // namespace terminal::remote
