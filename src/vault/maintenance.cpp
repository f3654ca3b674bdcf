/*
 * Checks, changes, restores and resets the stored vault, doing file work and key derivation on the
 * blocking pool. Change and restore write the new file first and put the matching password and key
 * into the unlocked state only after that succeeded, so memory does not run ahead of the disk;
 * reset likewise clears the state last. Where both locks are needed, unlocked is taken before
 * attempt_lock, and new code must keep that order or two operations could wait for each other.
 * Files moved out of the way go through set_aside, which tries numbered names instead of replacing
 * anything.
 */
#include "vault/maintenance.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/guard.h"
#include "vault/vault_files.h"

namespace hv {

namespace fs = std::filesystem;

namespace {

// A second name for a file without moving it: a hard link, or a flushed copy made only
// under a name nobody holds.
bool second_name(const fs::path& from, const fs::path& to, int& err) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  err = errno;
  // A taken name goes back to set_aside, which tries the next number; copying is for other
  // failures, such as a file system without hard links.
  if (err == EEXIST) return false;
  // If this read fails, err still holds the error of the link.
  auto bytes = read_vault_container(from);
  if (!bytes) return false;
  // O_EXCL refuses a name taken since the link was tried, so the copy cannot overwrite another
  // file.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  const char* p = bytes->data();
  std::size_t left = bytes->size();
  bool ok = true;
  while (left && ok) {
    ssize_t w = ::write(fd, p, left);
    // Interrupted before anything was written: the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) {
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close and unlink, which may change it.
  err = ok ? 0 : errno;
  ::close(fd);
  // A copy cut short must not pass for a kept vault.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// rename(2) replaces silently; this refuses a taken name.
bool move_no_replace(const fs::path& from, const fs::path& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  // Just these two errors mean that the flag is not supported; others, EEXIST among them, go to
  // the caller.
  if (err != EINVAL && err != ENOSYS) return false;
  // A file system without the flag: a link also refuses a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

fs::path set_aside_name(const fs::path& vault, std::string_view extension, std::uint64_t now) {
  return vault_sibling(vault, fmt::format("{}.unreadable-{}", extension, now));
}

AppResult<fs::path> set_aside(const fs::path& from, const fs::path& name, bool keep_original) {
  // Tries the bare name, then .1 up to .999, and gives up with EEXIST.
  for (int k = 0; k < 1000; ++k) {
    fs::path to = k == 0 ? name : fs::path(name.string() + "." + std::to_string(k));
    int err = 0;
    bool done = keep_original ? second_name(from, to, err) : move_no_replace(from, to, err);
    if (done) {
      // The new name lives in the folder, so the folder is flushed too; a failure here does not
      // undo the move.
      int dfd = ::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
      return to;
    }
    if (err != EEXIST) return unexpected(AppError::io_errno(err));
  }
  return unexpected(AppError::io_errno(EEXIST));
}

Task<AppResult<void>> vault_verify_master(AppHandle& handle, VaultState& state, std::string_view password) {
  auto locate = [&handle]() { return vault_file_path(handle); };
  auto path = co_await run_blocking(std::move(locate));
  if (!path) co_return unexpected(std::move(path).error());
  auto bytes = co_await read_vault_bytes(*path);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  // The opened vault is dropped and the unlocked state stays as it was, but a right password still
  // resets the guard, as reset_on_success defaults to true.
  auto opened = co_await try_master_password(handle, state, as_bytes(*bytes), password);
  if (!opened) co_return unexpected(std::move(opened).error());
  co_return AppResult<void>{};
}

Task<AppResult<void>> vault_change_password(AppHandle& handle, VaultState& state, std::string_view old_password,
                                            std::string_view new_password) {
  // Checked before any file is read, so a short new password costs no attempt.
  if (utf8_count(new_password) < kMinMasterPasswordChars)
    co_return unexpected(AppError::vault("New master password must be at least 8 characters"));
  auto locate = [&handle]() { return vault_file_path(handle); };
  auto path = co_await run_blocking(std::move(locate));
  if (!path) co_return unexpected(std::move(path).error());
  // Held from the read to the state update: a save landing in between would be reverted by
  // the re-seal of what was read.
  auto held = co_await state.unlocked.lock();
  auto bytes = co_await read_vault_bytes(*path);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  // Takes attempt_lock inside unlocked, the same order as in vault_restore_backup.
  auto opened = co_await try_master_password(handle, state, as_bytes(*bytes), old_password);
  if (!opened) co_return unexpected(std::move(opened).error());
  // The old key is of no more use: the re-seal derives one from the new password and a new salt.
  opened->key.clear();
  auto reseal = [&held, &path, &opened, new_password]() -> AppResult<VaultKey> {
    HV_TRY(key, derive_vault_key_new_salt(new_password));
    HV_TRY(sealed, seal_vault(opened->document, key));
    // Backups are rotated, so the first one normally becomes the vault sealed under the old
    // password, and opens with that one.
    HV_TRY_VOID(write_vault_file(held, *path, sealed, true));
    return key;
  };
  auto key = co_await run_blocking(std::move(reseal));
  if (!key) co_return unexpected(std::move(key).error());
  held->emplace(new_password, std::move(*key));
  co_return AppResult<void>{};
}

Task<AppResult<Json>> vault_restore_backup(AppHandle& handle, VaultState& state, std::string_view password) {
  auto locate = [&handle]() { return vault_file_path(handle); };
  auto path = co_await run_blocking(std::move(locate));
  if (!path) co_return unexpected(std::move(path).error());
  auto held = co_await state.unlocked.lock();
  // try_master_password takes this lock itself, so it cannot be called below; the closure does its
  // own check and count.
  auto attempt = co_await state.attempt_lock.lock();
  auto restore = [&handle, &held, &path, password]() -> AppResult<OpenedVault> {
    Guard g = read_guard(handle);
    if (auto refused = lockout_refusal(g, unix_now())) return unexpected(std::move(*refused));
    // Newest first, as rotation puts the latest replaced vault in enc.bak1.
    for (auto ext : {"enc.bak1", "enc.bak2"}) {
      fs::path backup = vault_sibling(*path, ext);
      if (!metadata_readable(backup)) continue;
      HV_TRY(bytes, read_vault_container(backup));
      auto opened = open_vault(as_bytes(bytes), password);
      if (!opened) continue;
      // The vault it replaces is kept under the name a reset would give it, unless it is
      // the same as the backup already.
      std::optional<fs::path> kept;
      if (metadata_readable(*path)) {
        auto current = read_vault_container(*path);
        // A current vault that cannot be read counts as different, and so is kept as well.
        if (!current || *current != bytes) {
          HV_TRY(name, set_aside(*path, set_aside_name(*path, "enc", unix_now()), true));
          kept = name;
        }
      }
      // Written without rotation, which would put the vault being replaced into enc.bak1 and push
      // the good backup down, or drop it when it came from enc.bak2.
      auto written = write_vault_file(held, *path, as_bytes(bytes), false);
      if (!written) {
        if (kept) ::unlink(kept->c_str());  // a second name of the vault file, still in place
        return unexpected(std::move(written).error());
      }
      write_guard(handle, Guard{});
      return opened;
    }
    // One call counts as one failure, however many backups were tried; g is still current because
    // attempt_lock has been held since it was read.
    write_guard(handle, count_failure(g, unix_now()));
    return unexpected(AppError::vault("No backup could be opened with this password"));
  };
  auto restored = co_await run_blocking(std::move(restore));
  attempt.release();
  if (!restored) co_return unexpected(std::move(restored).error());
  held->emplace(password, std::move(restored->key));
  co_return std::move(restored->document);
}

Task<AppResult<std::string>> vault_reset(AppHandle& handle, VaultState& state) {
  auto held = co_await state.unlocked.lock();
  auto reset = [&handle]() -> AppResult<std::string> {
    HV_TRY(path, vault_file_path(handle));
    // A stage left by a write cut short is a backup: set aside with them, not left for the
    // next vault's first write to take as its own backup.
    recover_vault_folder(path);
    // Read once, so that the vault and its backups carry the same number in their names.
    const std::uint64_t now = unix_now();
    fs::path aside = set_aside_name(path, "enc", now);
    if (metadata_readable(path)) {
      // A failure here ends the reset with the guard and the unlocked state untouched.
      HV_TRY(used, set_aside(path, aside, false));
      aside = used;
    }
    for (auto ext : {"enc.bak1", "enc.bak2"}) {
      fs::path backup = vault_sibling(path, ext);
      // A backup that cannot be moved does not fail the reset, as the vault itself is already out
      // of the way.
      if (metadata_readable(backup)) (void)set_aside(backup, set_aside_name(path, ext, now), false);
    }
    write_guard(handle, Guard{});
    return utf8_lossy(aside.string());
  };
  auto result = co_await run_blocking(std::move(reset));
  if (result) held->reset();
  co_return std::move(result);
}

}  // namespace hv
