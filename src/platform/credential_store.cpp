#include "platform/credential_store.h"

#include <cstring>

#include "core/utf8.h"

namespace platform {
namespace {

std::unexpected<CredentialError> unavailable(std::string reason) {
  return std::unexpected(CredentialError{CredentialFault::unavailable, std::move(reason)});
}

// Strict UTF-8 without NUL: D-Bus refuses anything else in a string, and an item name should
// not depend on how a bad byte is mended.
bool valid_utf8(std::string_view s) {
  return s.find('\0') == std::string_view::npos && core::utf8::is_valid(s);
}

}  // namespace

std::expected<void, CredentialError> check_credential_key(const CredentialKey& key) {
  if (key.service.empty() || key.account.empty()) return unavailable("empty service or account");
  if (!valid_utf8(key.service) || !valid_utf8(key.account))
    return unavailable("service or account is not valid UTF-8");
  return {};
}

std::expected<CredentialEntry, CredentialError> CredentialEntry::open(CredentialStore& store,
                                                                      CredentialKey key) {
  if (auto r = store.check(key); !r) return std::unexpected(std::move(r).error());
  return CredentialEntry(store, std::move(key));
}

void MemoryCredentialStore::fail_next(int count, std::string reason) {
  std::lock_guard lock(mu_);
  fail_any_ = count;
  fail_reason_ = std::move(reason);
}

void MemoryCredentialStore::fail_next(Op op, int count, std::string reason) {
  std::lock_guard lock(mu_);
  fail_op_[static_cast<int>(op)] = count;
  fail_reason_ = std::move(reason);
}

void MemoryCredentialStore::set_locked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}

void MemoryCredentialStore::on_set(
    std::function<void(MemoryCredentialStore&, const CredentialKey&)> hook) {
  std::lock_guard lock(mu_);
  on_set_ = std::move(hook);
}

void MemoryCredentialStore::put(const CredentialKey& key, std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(key, core::secret_bytes(secret));
}

void MemoryCredentialStore::erase(const CredentialKey& key) {
  std::lock_guard lock(mu_);
  items_.erase(key);
}

std::optional<core::SecretBytes> MemoryCredentialStore::peek(const CredentialKey& key) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

int MemoryCredentialStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<int>(op)];
}

std::optional<CredentialError> MemoryCredentialStore::admit(Op op) {
  ++calls_[static_cast<int>(op)];
  if (locked_) return CredentialError{CredentialFault::unavailable, "collection is locked"};
  if (fail_any_ > 0) {
    --fail_any_;
    return CredentialError{CredentialFault::unavailable, fail_reason_};
  }
  if (int& n = fail_op_[static_cast<int>(op)]; n > 0) {
    --n;
    return CredentialError{CredentialFault::unavailable, fail_reason_};
  }
  return std::nullopt;
}

std::expected<void, CredentialError> MemoryCredentialStore::check(const CredentialKey& key) {
  std::lock_guard lock(mu_);
  if (auto e = admit(Op::check)) return std::unexpected(std::move(*e));
  return check_credential_key(key);
}

std::expected<core::SecretBytes, CredentialError> MemoryCredentialStore::get(
    const CredentialKey& key) {
  std::lock_guard lock(mu_);
  if (auto e = admit(Op::get)) return std::unexpected(std::move(*e));
  if (auto r = check_credential_key(key); !r) return std::unexpected(std::move(r).error());
  auto it = items_.find(key);
  if (it == items_.end())
    return std::unexpected(CredentialError{CredentialFault::missing, "no such item"});
  return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::set(
    const CredentialKey& key, std::span<const std::uint8_t> secret) {
  std::function<void(MemoryCredentialStore&, const CredentialKey&)> hook;
  {
    std::lock_guard lock(mu_);
    if (auto e = admit(Op::set)) return std::unexpected(std::move(*e));
    if (auto r = check_credential_key(key); !r) return std::unexpected(std::move(r).error());
    items_.insert_or_assign(key, core::secret_bytes(secret));
    hook = on_set_;
  }
  if (hook) hook(*this, key);
  return {};
}

std::expected<Removal, CredentialError> MemoryCredentialStore::remove(const CredentialKey& key) {
  std::lock_guard lock(mu_);
  if (auto e = admit(Op::remove)) return std::unexpected(std::move(*e));
  if (auto r = check_credential_key(key); !r) return std::unexpected(std::move(r).error());
  return items_.erase(key) ? Removal::removed : Removal::absent;
}

CredentialStore& default_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace platform
