#include "vault/everyday.h"

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "vault/container.h"
#include "vault/guard.h"
#include "vault/vault_files.h"

namespace hv {

namespace fs = std::filesystem;

OrderedJson to_json(const VaultStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["exists"] = s.exists;
  j["lockedFor"] = s.locked_for;
  j["failedAttempts"] = s.failed_attempts;
  j["hasBackup"] = s.has_backup;
  return j;
}

Task<AppResult<std::string>> read_vault_bytes(const fs::path& path) {
  auto read = [path]() { return read_vault_container(path); };
  auto result = co_await run_blocking(std::move(read));
  co_return std::move(result);
}

Task<AppResult<bool>> vault_exists(AppHandle& handle) {
  auto check = [&handle]() -> AppResult<bool> {
    HV_TRY(path, vault_file_path(handle));
    return metadata_readable(path);
  };
  auto result = co_await run_blocking(std::move(check));
  co_return std::move(result);
}

Task<AppResult<VaultStatus>> vault_status(AppHandle& handle) {
  auto look = [&handle]() -> AppResult<VaultStatus> {
    HV_TRY(path, vault_file_path(handle));
    Guard g = read_guard(handle);
    VaultStatus s;
    s.exists = metadata_readable(path);
    std::uint64_t now = unix_now();
    s.locked_for = g.locked_until > now ? g.locked_until - now : 0;
    s.failed_attempts = g.failed;
    s.has_backup = metadata_readable(vault_sibling(path, "enc.bak1"));
    return s;
  };
  auto result = co_await run_blocking(std::move(look));
  co_return std::move(result);
}

namespace {

struct Sealed {
  VaultKey key;
  Bytes container;
};

// A new key under a fresh salt and the document sealed with it.
Task<AppResult<Sealed>> seal_new(std::string_view password, const Json& document) {
  auto seal = [password, &document]() -> AppResult<Sealed> {
    HV_TRY(key, derive_vault_key_new_salt(password));
    HV_TRY(bytes, seal_vault(document, key));
    return Sealed{std::move(key), std::move(bytes)};
  };
  auto result = co_await run_blocking(std::move(seal));
  co_return std::move(result);
}

// Writes a freshly sealed vault and makes it the unlocked state, then resets the guard.
// `only_if_held`: write only while the vault is unlocked with exactly the given password.
// `place`: write at that place of the vault file's line or not at all (see the header).
Task<AppResult<void>> store_new_vault(AppHandle& handle, VaultState& state, std::string_view password,
                                      const Json& document, bool only_if_held = false,
                                      TicketLine::Place place = {}) {
  auto sealed = co_await seal_new(password, document);
  if (!sealed) co_return unexpected(std::move(sealed).error());
  // Before `unlocked`: the calls ahead of the place take it for their own work.
  co_await place.reached();
  auto held = co_await state.unlocked.lock();
  if (only_if_held) {
    if (!held->has_value()) co_return unexpected(AppError::vault("Vault is locked — sync not possible"));
    if (std::string_view((*held)->master_password) != password)
      co_return unexpected(AppError::vault(std::string(kPasswordChangedDuringSync)));
  }
  // A later call whose turn came waits for `unlocked` behind this write or has made its
  // change already; either way this write is not its to undo.
  if (place.overtaken()) co_return unexpected(AppError::vault(std::string(kVaultChangedDuringSync)));
  auto write = [&handle, &held, &sealed]() -> AppResult<void> {
    HV_TRY(path, vault_file_path(handle));
    return write_vault_file(held, path, sealed->container, true);
  };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return written;
  held->emplace(password, std::move(sealed->key));
  auto reset = [&handle]() { write_guard(handle, Guard{}); };
  co_await run_blocking(std::move(reset));
  co_return AppResult<void>{};
}

}  // namespace

Task<AppResult<void>> vault_create(AppHandle& handle, VaultState& state, std::string_view password,
                                   const Json& payload) {
  if (utf8_count(password) < kMinMasterPasswordChars)
    co_return unexpected(AppError::vault("Master password must be at least 8 characters"));
  auto result = co_await store_new_vault(handle, state, password, payload);
  co_return std::move(result);
}

Task<AppResult<void>> replace_local_vault(AppHandle& handle, VaultState& state, std::string_view password,
                                          const Json& document, TicketLine::Place place) {
  auto result = co_await store_new_vault(handle, state, password, document, false, std::move(place));
  co_return std::move(result);
}

Task<AppResult<void>> replace_unlocked_vault(AppHandle& handle, VaultState& state, std::string_view password,
                                             const Json& document, TicketLine::Place place) {
  auto result = co_await store_new_vault(handle, state, password, document, true, std::move(place));
  co_return std::move(result);
}

Task<AppResult<OrderedJson>> vault_unlock(AppHandle& handle, VaultState& state, std::string_view password) {
  // Finding and reading the file, the attempt and the parse are one step on the blocking
  // pool: every hand-off there and back is two thread wake-ups, which a busy machine makes
  // slow. Reading the file under `attempt_lock` only orders it behind a running attempt.
  auto attempt = co_await state.attempt_lock.lock();
  auto unlock = [&handle, password]() -> AppResult<OpenedVaultAnswer> {
    HV_TRY(path, vault_file_path(handle));
    auto bytes = read_vault_container(path);
    // The one Vault error of the read is the size refusal, which names the file itself.
    if (!bytes && bytes.error().kind() == AppError::Kind::Vault) return unexpected(std::move(bytes).error());
    if (!bytes) return unexpected(AppError::vault("Vault file not found"));
    return attempt_master_password(handle, true, [&] { return open_vault_answer(as_bytes(*bytes), password); });
  };
  auto opened = co_await run_blocking(std::move(unlock));
  attempt.release();
  if (!opened) co_return unexpected(std::move(opened).error());
  {
    auto held = co_await state.unlocked.lock();
    held->emplace(password, std::move(opened->key));
  }
  co_return std::move(opened->document);
}

Task<void> vault_lock(VaultState& state) {
  auto held = co_await state.unlocked.lock();
  held->reset();
}

Task<AppResult<void>> vault_save(AppHandle& handle, VaultState& state, const Json& payload) {
  auto held = co_await state.unlocked.lock();
  if (!held->has_value()) co_return unexpected(AppError::vault("Vault is locked"));
  auto save = [&handle, &held, &payload]() -> AppResult<void> {
    HV_TRY(path, vault_file_path(handle));
    HV_TRY(bytes, seal_vault(payload, (*held)->key));
    return write_vault_file(held, path, bytes, true);
  };
  auto result = co_await run_blocking(std::move(save));
  co_return std::move(result);
}

Task<std::optional<SecureString>> current_master_password(VaultState& state) {
  auto held = co_await state.unlocked.lock();
  if (!held->has_value()) co_return std::nullopt;
  co_return secure_copy((*held)->master_password);
}

}  // namespace hv
