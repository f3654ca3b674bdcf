/*
 * Finds, reads and replaces the vault file and keeps two older versions beside it. A write with
 * backups first gives the current vault a second name, the stage, then renames the new bytes over
 * the vault, and last moves enc.bak1 to enc.bak2 and the stage to enc.bak1. A crash can stop this
 * between two steps, so the next write begins with recover_vault_folder, which finishes or drops
 * the old stage and removes temporaries of processes that are gone. Callers hold the unlocked lock
 * while writing, as stage and backup names are shared.
 */
#include "vault/vault_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "lib/secure_buffer.h"
#include "lib/unique_fd.h"

namespace hv {

namespace fs = std::filesystem;

namespace {

std::atomic<VaultWriteHook> g_hook{nullptr};

// An answer of 0 lets the step go on. Another value is returned as an errno before the vault is
// replaced, and skips the rename in the two rotation steps.
int hook(VaultWriteStep step) {
  auto h = g_hook.load();
  return h ? h(step) : 0;
}

// Uses lstat, so a link counts as present even when it leads nowhere; metadata_readable follows
// links instead. `st` is filled on success only.
bool present(const fs::path& p, struct stat* st = nullptr) {
  struct stat s {};
  bool ok = ::lstat(p.c_str(), &s) == 0;
  if (ok && st) *st = s;
  return ok;
}

void sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

bool same_content(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (!present(a, &sa) || !present(b, &sb)) return false;
  // One inode under two names, as a linked stage and its vault are until the replacing rename:
  // equal without reading.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  auto ra = read_vault_container(a);
  auto rb = read_vault_container(b);
  // A failed read counts as different, so recover_stage does not delete a stage on a guess.
  return ra && rb && *ra == *rb;
}

// Puts a stage left by an interrupted write where it belongs (see the header).
void recover_stage(const fs::path& target, const fs::path& stage, const fs::path& bak1, const fs::path& bak2) {
  struct stat st {};
  if (!present(stage, &st) || !S_ISREG(st.st_mode)) return;
  if (present(target)) {
    // Equal content means the write stopped before the vault was replaced, so the stage holds
    // nothing extra. Otherwise the new vault is in place and the rotation is finished here.
    if (same_content(stage, target)) {
      ::unlink(stage.c_str());
      return;
    }
    // With v1 in enc.bak1, v2 in the stage and v3 as the vault, this leaves v1 in enc.bak2 and v2
    // in enc.bak1. If enc.bak1 is absent, the first rename may already have happened, and enc.bak2
    // must not be touched.
    if (present(bak1)) ::rename(bak1.c_str(), bak2.c_str());
    ::rename(stage.c_str(), bak1.c_str());
  } else if (!present(bak1)) {
    ::rename(stage.c_str(), bak1.c_str());
  } else {
    ::unlink(stage.c_str());
  }
  sync_folder(target.parent_path());
}

// A stage that cannot change under us: the vault file is only ever replaced by a rename,
// never written in place, so a second name for its inode is a snapshot. The copy made where
// links are refused goes through the write's own temporary name.
bool make_stage(const fs::path& target, const fs::path& stage, const std::string& tmp_name) {
  ::unlink(stage.c_str());
  if (::link(target.c_str(), stage.c_str()) == 0) return true;
  auto bytes = read_vault_container(target);
  if (!bytes) return false;
  return atomic_replace_named(stage, tmp_name, as_bytes(*bytes), 0600).has_value();
}

// The process id in the name, as in vault.json.enc.tmp1234, lets a later clean-up tell whether the
// writer still runs.
std::string vault_temporary_name(const fs::path& target) {
  return vault_sibling(target, fmt::format("enc.tmp{}", ::getpid())).filename().string();
}

// The process id a temporary's name carries ("{prefix}{pid}" or "{prefix}{pid}.{more}").
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t digits = 0;
  std::int64_t pid = 0;
  // Ten digits at most keep the sum far inside 64 bits; an eleventh is then met where a dot or the
  // end is required, and the name is refused.
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9')
    pid = pid * 10 + (name[digits++] - '0');
  // Zero and negative ids must not reach kill, where they stand for groups of processes.
  if (digits == 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (digits < name.size() && name[digits] != '.') return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and just checks; EPERM means that the process exists but belongs to
// someone else.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void remove_dead_temporaries(const fs::path& vault, bool at_start) {
  const fs::path dir = vault.parent_path().empty() ? fs::path(".") : vault.parent_path();
  const std::string prefixes[] = {vault_sibling(vault, "enc.tmp").filename().string(),
                                  std::string(kGuardFileName) + ".tmp"};
  std::error_code ec;
  // Collected first and unlinked after the walk, so the folder does not change under the iterator.
  std::vector<fs::path> dead;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const auto& prefix : prefixes) {
      auto pid = temporary_owner(name, prefix);
      if (!pid) continue;
      // During a write, a temporary with our own id may be a guard being written on another
      // thread, so it stays. At start it can only come from an earlier process that had the same
      // id.
      bool ours = *pid == ::getpid();
      if (ours ? at_start : !process_runs(*pid)) dead.push_back(it->path());
    }
  }
  for (const auto& p : dead) ::unlink(p.c_str());
}

AppResult<void> ensure_private_dir(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks up to the first existing ancestor; the folders are then made in reverse, parents first.
  for (fs::path p = dir; !p.empty() && !present(p); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return unexpected(AppError::io_errno(errno));
  struct stat st {};
  // EEXIST was accepted above, and the name may be a file; stat follows links, so a link to a
  // folder passes.
  if (::stat(dir.c_str(), &st) != 0) return unexpected(AppError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(AppError::io_errno(ENOTDIR));
  return {};
}

}  // namespace

void set_vault_write_hook(VaultWriteHook h) { g_hook.store(h); }

void recover_vault_folder(const fs::path& vault, bool at_start) {
  recover_stage(vault, vault_sibling(vault, "enc.stage"), vault_sibling(vault, "enc.bak1"),
                vault_sibling(vault, "enc.bak2"));
  remove_dead_temporaries(vault, at_start);
}

void recover_vault_folder(AppHandle& handle) {
  auto path = vault_file_path(handle);
  if (path) recover_vault_folder(*path, true);
}

// The random part keeps two guard writes of one process apart, and the dot before it lets
// temporary_owner still read the id.
std::string guard_temporary_name() {
  std::uint8_t rnd[6];
  random_bytes(rnd);
  return fmt::format("{}.tmp{}.{}", kGuardFileName, ::getpid(), to_hex(rnd));
}

AppError vault_too_large(std::string_view what, std::uint64_t size, std::string_view outcome) {
  return AppError::vault(fmt::format("{} is {} bytes, more than the {} MiB a vault file may hold: {}.", what, size,
                                     kVaultFileLimit >> 20, outcome));
}

AppResult<std::string> read_vault_container(const fs::path& path) {
  auto too_large = [&path] {
    return unexpected(AppError::vault(fmt::format("{} is larger than {} MiB, too large for a vault file.",
                                                  path.string(), kVaultFileLimit >> 20)));
  };
  HV_TRY(file, open_regular_file(path, O_RDONLY));
  if (file.size > kVaultFileLimit) return too_large();
  HV_TRY(bytes, read_at_most(file, kVaultFileLimit));
  // The file may have grown after its size was taken, so what was read is measured again.
  if (bytes.size() > kVaultFileLimit) {
    wipe(bytes);  // a plain file to import holds credentials in clear
    return too_large();
  }
  return bytes;
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

AppResult<fs::path> app_data_dir(AppHandle& handle) {
  fs::path dir = handle.app_data_dir();
  if (dir.empty()) return unexpected(AppError::vault("App data directory not found: unknown path"));
  // Asking for a path may create folders, which is why coroutines look paths up on the blocking
  // pool.
  HV_TRY_VOID(ensure_private_dir(dir));
  return dir;
}

AppResult<fs::path> vault_file_path(AppHandle& handle) {
  HV_TRY(dir, app_data_dir(handle));
  return dir / kVaultFileName;
}

AppResult<fs::path> guard_file_path(AppHandle& handle) {
  HV_TRY(dir, app_data_dir(handle));
  return dir / kGuardFileName;
}

fs::path vault_sibling(const fs::path& vault, std::string_view extension) {
  fs::path p = vault;
  // Replaces the last extension only: vault.json.enc with "enc.bak1" gives vault.json.enc.bak1.
  p.replace_extension(fs::path(std::string(".") + std::string(extension)));
  return p;
}

// The unnamed first parameter is not used in the body; callers pass what they got from locking
// `unlocked`.
AppResult<void> write_vault_file(const UnlockedAccess&, const fs::path& target, std::span<const std::uint8_t> bytes,
                                 bool keep_backups) {
  // What could not be read back is not written: the vault before it stays the one that opens.
  if (bytes.size() > kVaultFileLimit)
    return unexpected(vault_too_large("The sealed vault", bytes.size(), "nothing was written"));
  const fs::path stage = vault_sibling(target, "enc.stage");
  const fs::path bak1 = vault_sibling(target, "enc.bak1");
  const fs::path bak2 = vault_sibling(target, "enc.bak2");
  const std::string tmp_name = vault_temporary_name(target);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();

  if (int err = hook(VaultWriteStep::Recover)) return unexpected(AppError::io_errno(err));
  // Must come before staging, since make_stage unlinks an old stage that may be the only copy of
  // the previous vault.
  recover_vault_folder(target);

  if (int err = hook(VaultWriteStep::Stage)) return unexpected(AppError::io_errno(err));
  // A vault file we cannot stage is replaced without rotation, as when there is none.
  bool staged = keep_backups && present(target) && make_stage(target, stage, tmp_name);

  auto written = [&]() -> AppResult<void> {
    if (int err = hook(VaultWriteStep::Write)) return unexpected(AppError::io_errno(err));
    // The rename gives the vault name a new inode, so a linked stage keeps the old bytes.
    return atomic_replace_named(target, tmp_name, bytes, 0600);
  }();
  if (!written) {
    ::unlink((dir / tmp_name).c_str());
    // The stage is a second name of the untouched vault file: nothing is lost with it.
    if (staged) ::unlink(stage.c_str());
    return written;
  }

  if (staged) {
    // enc.bak1 has to move away first, or the stage would replace it and a version would be lost.
    if (hook(VaultWriteStep::RotateFirst) == 0 && present(bak1)) ::rename(bak1.c_str(), bak2.c_str());
    // A stage whose rename fails stays: the next write moves it to the first backup.
    if (hook(VaultWriteStep::RotateSecond) == 0) ::rename(stage.c_str(), bak1.c_str());
    sync_folder(dir);
  }
  (void)hook(VaultWriteStep::Done);
  // The new vault is already in place, so trouble in the rotation is not reported as a failed
  // write.
  return {};
}

}  // namespace hv
