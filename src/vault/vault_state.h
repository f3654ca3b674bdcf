// VaultState: the vault's in-memory side, registered once at start-up in the locked state.
// `unlocked` holds the master password and the key derived from it while the vault is
// open; every write of the vault's files holds it, so there is one writer at a time.
// `attempt_lock` serialises master-password attempts from the guard read to the guard
// write. The only nesting allowed is `unlocked`, then `attempt_lock`, never the reverse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/runtime.h"
#include "lib/secure_buffer.h"

namespace hv {

// A 32-byte AES-256 key with the 16-byte salt it was derived with. The key bytes are
// overwritten with zeros when the value goes (and in the source of a move); the salt is
// not secret.
struct VaultKey {
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kSaltSize = 16;

  std::array<std::uint8_t, kKeySize> key{};
  std::array<std::uint8_t, kSaltSize> salt{};

  VaultKey() = default;
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  VaultKey(VaultKey&& o) noexcept : key(o.key), salt(o.salt) { o.clear(); }
  VaultKey& operator=(VaultKey&& o) noexcept {
    if (this != &o) {
      key = o.key;
      salt = o.salt;
      o.clear();
    }
    return *this;
  }
  ~VaultKey() { clear(); }
  void clear() { wipe(key.data(), key.size()); }
};

// The open vault: the password it was last unlocked, created or re-sealed with, and the
// key derived from it (its salt is the one in the stored vault file's header). Both are
// overwritten with zeros when the record is replaced or cleared.
struct UnlockedVault {
  SecureString master_password;
  VaultKey key;

  UnlockedVault(std::string_view password, VaultKey k) : master_password(secure_copy(password)), key(std::move(k)) {}
  UnlockedVault(const UnlockedVault&) = delete;
  UnlockedVault& operator=(const UnlockedVault&) = delete;
  UnlockedVault(UnlockedVault&&) = delete;
  UnlockedVault& operator=(UnlockedVault&&) = delete;
  ~UnlockedVault() { wipe(master_password); }
};

struct VaultState {
  Locked<std::optional<UnlockedVault>> unlocked;
  AsyncMutex attempt_lock;
};

// Held `unlocked`: what a writer of the vault's files shows it holds.
using UnlockedAccess = Locked<std::optional<UnlockedVault>>::Access;

}  // namespace hv
