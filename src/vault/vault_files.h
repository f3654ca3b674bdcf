// Where the vault lives and the one routine that replaces the vault file.
//
// Files in the application-data folder: "vault.json.enc" (the vault), "vault.json.enc.bak1"
// and ".bak2" (the two previous versions), "vault.json.enc.stage" (the version being moved
// to the first backup during a write), "vault.json.enc.tmp{pid}" (the new content before
// its rename), "vault.guard.json" (the lock-out guard) and "vault.guard.json.tmp{pid}.{random}"
// (its new content). Every temporary carries the id of the process writing it, so that one
// left by a process that was killed can be told from one being written. Everything is
// created owner-only: a vault others can read can be guessed at offline.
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

// No vault file, backup or file to import is larger than this (a real vault with 600
// sessions and 300 keys is 1.3 MiB); a larger one is refused before it is read.
inline constexpr std::uint64_t kVaultFileLimit = 32ull << 20;

// The refusal of a sealed vault larger than kVaultFileLimit, which no read would take back:
// "{what} is {size} bytes, more than the 32 MiB a vault file may hold: {outcome}." (Vault).
// Every write of the vault file and every sync transfer gives it before anything is done.
AppError vault_too_large(std::string_view what, std::uint64_t size, std::string_view outcome);

// Reads a vault file, a backup or a file to import whole: only a regular file, and one no
// larger than kVaultFileLimit, else "{path} is larger than 32 MiB, too large for a vault
// file." (Vault) before anything is read. A file that grows past the limit while it is
// read gets the same refusal, and what was read of it is wiped.
AppResult<std::string> read_vault_container(const std::filesystem::path& path);

// Whether a file's metadata can be read (it exists, links followed).
bool metadata_readable(const std::filesystem::path& p);

// The vault path with its extension "enc" replaced by `extension` ("enc.bak1", "enc.stage").
std::filesystem::path vault_sibling(const std::filesystem::path& vault, std::string_view extension);

// Replaces the vault file with `bytes`: the rename of the new content over the target is the
// commit point, so a failure at any step leaves the previous vault in place. More than
// kVaultFileLimit bytes are refused (vault_too_large) before any step. With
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

// Puts the vault's folder in order after a process that was cut short: a left-over stage
// goes where it belongs (as write_vault_file says) and the temporaries of processes that no
// longer run are removed (at start-up, `at_start`, this process's own as well: none of its
// writes has begun). write_vault_file does this first; the program does it at start-up,
// before any command can read a backup, and a reset before it sets the files aside.
void recover_vault_folder(const std::filesystem::path& vault, bool at_start = false);
void recover_vault_folder(AppHandle& handle);

// The temporary name of the guard's new content in this process (see above).
std::string guard_temporary_name();

// Test seam: called before each step of a write; a non-zero answer fails that step with
// that errno value. A test may also end the process here to cut a write short.
enum class VaultWriteStep { Recover, Stage, Write, RotateFirst, RotateSecond, Done };
using VaultWriteHook = int (*)(VaultWriteStep);
void set_vault_write_hook(VaultWriteHook hook);

}  // namespace hv
