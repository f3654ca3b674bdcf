// Master-password maintenance behind vault_verify_master, vault_change_password,
// vault_restore_backup and vault_reset. Each works on the vault file as stored on disk.
//
// Locks: change, restore and reset hold `unlocked` across all their file work and the state
// update after it; restore also holds `attempt_lock` (taken second) from its lock-out check
// through the trials to the count or the success, so restores started together cannot all
// pass the check.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "vault/vault_state.h"

namespace hv {

Task<AppResult<void>> vault_verify_master(AppHandle& handle, VaultState& state, std::string_view password);
Task<AppResult<void>> vault_change_password(AppHandle& handle, VaultState& state, std::string_view old_password,
                                            std::string_view new_password);
Task<AppResult<Json>> vault_restore_backup(AppHandle& handle, VaultState& state, std::string_view password);
// Answers the path the vault file was (or would have been) set aside under.
Task<AppResult<std::string>> vault_reset(AppHandle& handle, VaultState& state);

// Gives `from` the name `name`, or `name` with ".1", ".2", ... appended when that is taken:
// an earlier set-aside file is never replaced. With `keep_original` the file stays where it
// is as well (a second name for it). Answers the name used.
AppResult<std::filesystem::path> set_aside(const std::filesystem::path& from, const std::filesystem::path& name,
                                           bool keep_original);
// "vault.json.enc.unreadable-{now}" beside the vault, and the same for a backup's extension.
std::filesystem::path set_aside_name(const std::filesystem::path& vault, std::string_view extension,
                                     std::uint64_t now);

}  // namespace hv
