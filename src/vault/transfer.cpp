#include "vault/transfer.h"

#include <fcntl.h>

#include "lib/fs_util.h"
#include "lib/json_reader.h"
#include "lib/json_secure.h"
#include "lib/secure_buffer.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/guard.h"
#include "vault/vault_files.h"

namespace hv {

namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

Task<AppResult<Json>> vault_import(AppHandle& handle, VaultState& state, std::string_view source_path,
                                   std::optional<std::string_view> password) {
  const fs::path source(source_path);
  // Our own files are refused before anything is read, and so nothing is counted.
  auto own = [&handle, &source]() -> AppResult<void> {
    HV_TRY(vault, vault_file_path(handle));
    bool is_own = same_file(source, vault) || same_file(source, vault_sibling(vault, "enc.bak1")) ||
                  same_file(source, vault_sibling(vault, "enc.bak2")) ||
                  source.filename().string().find(".enc.unreadable-") != std::string::npos;
    if (is_own) return unexpected(AppError::vault("The app's own vault file cannot be imported."));
    return {};
  };
  auto refused = co_await run_blocking(std::move(own));
  if (!refused) co_return unexpected(std::move(refused).error());

  // Not a regular file (a pipe, a device) or far too large: refused before reading.
  auto read = [&source]() { return read_vault_container(source); };
  auto bytes = co_await run_blocking(std::move(read));
  if (!bytes) co_return unexpected(std::move(bytes).error());
  // A plain source holds every credential in clear.
  WipeOnExit wipe_bytes(*bytes);

  if (password) {
    auto opened = co_await try_master_password(handle, state, as_bytes(*bytes), *password, false);
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return std::move(opened->document);
  }
  auto parsed = jr::parse(*bytes);
  if (!parsed)
    co_return unexpected(AppError::vault("File is neither valid JSON nor an unencrypted vault: " + parsed.error()));
  co_return std::move(*parsed);
}

Task<AppResult<void>> vault_export(AppHandle& handle, VaultState& state, std::string_view target_path,
                                   std::string_view master_password, std::optional<std::string_view> password) {
  const fs::path target(target_path);
  // A target that is no regular file is refused before the password is tried, so that
  // nothing is counted for it.
  auto locate = [&handle, &target]() -> AppResult<fs::path> {
    HV_TRY_VOID(resolve_regular_target(target));
    return vault_file_path(handle);
  };
  auto path = co_await run_blocking(std::move(locate));
  if (!path) co_return unexpected(std::move(path).error());
  auto bytes = co_await read_vault_bytes(*path);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto opened = co_await try_master_password(handle, state, as_bytes(*bytes), master_password);
  if (!opened) co_return unexpected(std::move(opened).error());
  opened->key.clear();

  auto write = [&opened, &target, password]() -> AppResult<void> {
    // Resolved again where it is written: a link is written where it leads, so the rename
    // never swaps a link, FIFO or device for a plain file of credentials.
    HV_TRY(real, resolve_regular_target(target));
    if (password) {
      HV_TRY(sealed, seal_vault_with_password(opened->document, *password));
      return atomic_replace(real, sealed, 0600);
    }
    HV_TRY(text, dump_secure(opened->document, 2));
    auto written = atomic_replace(real, std::string_view(text.data(), text.size()), 0600);
    wipe(text);
    return written;
  };
  auto result = co_await run_blocking(std::move(write));
  co_return std::move(result);
}

}  // namespace hv
