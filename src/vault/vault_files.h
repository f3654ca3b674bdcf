// Where the vault lives and the one routine that replaces the vault file.
//
// Files in the application-data folder: "vault.json.enc" (the vault), "vault.json.enc.bak1"
// and ".bak2" (the two previous versions), "vault.json.enc.stage" (the version being moved
// to the first backup during a write), "vault.json.enc.tmp{pid}" (the new content before
// its rename) and "vault.guard.json" (the lock-out guard). Everything is created owner-only:
// a vault others can read can be guessed at offline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "vault/vault_state.h"

namespace hv {

constexpr std::string_view kVaultFileName = "vault.json.enc";
constexpr std::string_view kGuardFileName = "vault.guard.json";

// The application-data folder, created (0700, with every missing parent) on every call.
// "App data directory not found: unknown path" (Vault) when the shell knows none; Io when
// it cannot be created.
AppResult<std::filesystem::path> app_data_dir(AppHandle& handle);
AppResult<std::filesystem::path> vault_file_path(AppHandle& handle);
AppResult<std::filesystem::path> guard_file_path(AppHandle& handle);

// Whether a file's metadata can be read (it exists, links followed).
bool metadata_readable(const std::filesystem::path& p);

// The vault path with its extension "enc" replaced by `extension` ("enc.bak1", "enc.stage").
std::filesystem::path vault_sibling(const std::filesystem::path& vault, std::string_view extension);

// Replaces the vault file with `bytes`: the rename of the new content over the target is the
// commit point, so a failure at any step leaves the previous vault in place. With
// `keep_backups`, the version it replaces becomes the first backup and the first backup the
// second. The caller holds `unlocked` (all writers share one temporary name).
//
// The version being replaced is never only in one place that a later step overwrites: it is
// staged as a hard link to the vault file (a flushed copy where links are refused), and a
// stage left by a write that was cut short is first put where it belongs: dropped when it
// equals the vault file (the write never committed), else moved to the first backup (the
// write committed but its rotation did not finish).
AppResult<void> write_vault_file(const UnlockedAccess& held, const std::filesystem::path& target,
                                 std::span<const std::uint8_t> bytes, bool keep_backups);

// Test seam: called before each step of a write; a non-zero answer fails that step with
// that errno value. A test may also end the process here to cut a write short.
enum class VaultWriteStep { Recover, Stage, Write, RotateFirst, RotateSecond, Done };
using VaultWriteHook = int (*)(VaultWriteStep);
void set_vault_write_hook(VaultWriteHook hook);

}  // namespace hv
