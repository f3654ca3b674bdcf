// The vault's everyday operations behind the commands vault_exists, vault_status,
// vault_create, vault_unlock, vault_lock and vault_save, and the two services configuration
// sync uses: current_master_password and replace_local_vault.
//
// Everything that writes the vault file holds `unlocked` across the write and the state
// update after it, so there is one writer at a time and no lock or save slips between
// them. Key derivations and file work run on the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "lib/secure_buffer.h"
#include "lib/ticket_line.h"
#include "vault/vault_state.h"

namespace hv {

struct VaultStatus {
  bool exists = false;
  std::uint64_t locked_for = 0;  // seconds left of a running lock-out
  std::uint32_t failed_attempts = 0;
  bool has_backup = false;  // the first backup exists
};
OrderedJson to_json(const VaultStatus& s);

// Master passwords are counted in Unicode scalar values, not bytes.
inline constexpr std::size_t kMinMasterPasswordChars = 8;

Task<AppResult<bool>> vault_exists(AppHandle& handle);
Task<AppResult<VaultStatus>> vault_status(AppHandle& handle);
Task<AppResult<void>> vault_create(AppHandle& handle, VaultState& state, std::string_view password, const Json& payload);
// The document comes as the command answers it (members in byte order).
Task<AppResult<OrderedJson>> vault_unlock(AppHandle& handle, VaultState& state, std::string_view password);
Task<void> vault_lock(VaultState& state);
Task<AppResult<void>> vault_save(AppHandle& handle, VaultState& state, const Json& payload);

// A copy of the master password, or none while locked.
Task<std::optional<SecureString>> current_master_password(VaultState& state);
// Makes `document` the local vault under `password` (which becomes the master password) and
// resets the guard; needs no unlocked vault and counts no attempt.
//
// `place`: the caller's place on the vault file's line (a sync command's, taken when it
// arrived). The write waits until every call that arrived before it is done, and is made
// only if no call of that line that arrived after it has had its turn, checked holding
// `unlocked`: a save, lock, password change or restore sent while the sync was waiting on
// the network is never undone. Otherwise nothing is written and it fails with
// kVaultChangedDuringSync (the next sync merges what that call wrote).
Task<AppResult<void>> replace_local_vault(AppHandle& handle, VaultState& state, std::string_view password,
                                          const Json& document, TicketLine::Place place = {});

// The same, for a sync that took `password` as the master password earlier: goes on only
// while the vault is still unlocked with that password, checked holding `unlocked`, so a
// lock or a password change that came meanwhile is not undone. Otherwise writes nothing and
// fails with "Vault is locked — sync not possible" or kPasswordChangedDuringSync.
Task<AppResult<void>> replace_unlocked_vault(AppHandle& handle, VaultState& state, std::string_view password,
                                             const Json& document, TicketLine::Place place = {});
constexpr std::string_view kPasswordChangedDuringSync =
    "The master password was changed during the sync; nothing was written.";
constexpr std::string_view kVaultChangedDuringSync = "The vault was changed during the sync; nothing was written.";

// Reads the whole vault file (or any file the vault keeps), on the blocking pool, bounded
// as read_vault_container says.
Task<AppResult<std::string>> read_vault_bytes(const std::filesystem::path& path);

}  // namespace hv
