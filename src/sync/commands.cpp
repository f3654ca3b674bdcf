// The five sync operations of the web UI. They take their tickets of one line of their
// own at dispatch, so they run one at a time in the order they arrived: two passes that
// both merged the same remote copy would otherwise each upload their own merge, and the
// later upload would drop what only the earlier one held. Sealing and opening derive a
// key (half a second or more, 64 MiB each) and run on the blocking pool.
//
// The three that replace the local vault (pull, adopt, bootstrap) also take a place on the
// vault file's line as they arrive: they write after every vault call that arrived before
// them, and not at all once a vault call that arrived after them has had its turn (a save,
// a lock, a password change or a restore sent while the download was under way), which
// they say (kVaultChangedDuringSync) instead of undoing it; the next pass merges it.
// Holding the vault file's line itself would hold every save, and the lock, behind the
// network for as long as a server takes to answer.
//
// What they store and send is what a vault file may hold: a document that is a JSON
// object, sealed into at most kVaultFileLimit bytes. Anything else is refused before
// anything is written or sent, and so is a larger remote blob.
#include "sync/commands.h"

#include <chrono>

#include "lib/app.h"
#include "sync/merge.h"
#include "sync/operations.h"
#include "sync/sync_outcome.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/vault_files.h"

namespace hv {

namespace {

constexpr std::string_view kSyncLine = "sync operations";
constexpr std::string_view kLocked = "Vault is locked — sync not possible";
constexpr std::string_view kPullMismatch =
    "The vault on the server was sealed with a different master              password, so this one cannot "
    "open it. Use \"Take over remote              vault\" and enter that password instead.";

// Wipes a password copy on every way out of the body, the short ones that live inside the
// string object included.
class WipeSecret {
 public:
  explicit WipeSecret(SecureString& s) : s_(s) {}
  ~WipeSecret() { wipe(s_); }
  WipeSecret(const WipeSecret&) = delete;
  WipeSecret& operator=(const WipeSecret&) = delete;

 private:
  SecureString& s_;
};

AppHandle& shell(CommandContext& ctx) { return ctx.app.handle(); }
VaultState& vault_state(CommandContext& ctx) { return ctx.app.state<VaultState>(); }

// The call's secrets, nested ones included, are wiped when the call is done with them
// (Args wipes every text); the copies below are wiped by their own types.
Expected<SyncConfig, std::string> read_config(CommandContext& ctx) {
  return ctx.args.get_with<SyncConfig>("config", read_sync_config);
}

Task<AppResult<std::vector<std::uint8_t>>> seal(const Json& document, std::string_view password) {
  auto job = [&document, password] { return seal_vault_with_password(document, password); };
  co_return co_await run_blocking(std::move(job));
}

Task<AppResult<Json>> open_blob(const std::vector<std::uint8_t>& blob, std::string_view password) {
  auto job = [&blob, password] { return open_remote_vault(blob, password); };
  co_return co_await run_blocking(std::move(job));
}

// The stored blob, refused when it is larger than a vault file may be.
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> download(const SyncConfig& config) {
  auto remote = co_await download_remote_vault(config);
  if (remote && *remote && (*remote)->size() > kVaultFileLimit)
    co_return unexpected(vault_too_large("The vault on the sync server", (*remote)->size(), "nothing was taken from it"));
  co_return remote;
}

// Seals the document and uploads it, unless it is no JSON object or too large for a vault.
Task<AppResult<void>> seal_and_upload(const SyncConfig& config, const Json& document, std::string_view password,
                                      bool first_upload = false) {
  if (!document.is_object()) co_return unexpected(AppError::other(std::string(kLocalNotObject)));
  auto blob = co_await seal(document, password);
  if (!blob) co_return unexpected(std::move(blob).error());
  if (blob->size() > kVaultFileLimit)
    co_return unexpected(vault_too_large("The sealed vault", blob->size(), "nothing was uploaded"));
  auto up = co_await upload_remote_vault(config, std::move(*blob), first_upload);
  co_return up;
}

// The remote document as one to store: a JSON object (null would read as "no vault").
AppResult<void> storable(const Json& document) {
  if (!document.is_object()) return unexpected(AppError::other(std::string(kRemoteNotObject)));
  return {};
}

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Task<CommandOutcome> now_command(CommandContext& ctx) {
  HV_CO_ARG(payload, Json, "payload");
  auto config = read_config(ctx);
  if (!config) co_return unexpected(std::move(config).error());
  if (config->provider.empty() || config->provider == "none")
    co_return to_json(SyncOutcome{"skipped", "No sync provider configured.", std::nullopt});
  auto password = co_await current_master_password(vault_state(ctx));
  if (!password) co_return answer_error(AppError::vault(std::string(kLocked)));
  WipeSecret wipe_password(*password);
  auto remote = co_await download(*config);
  if (!remote) co_return answer_error(remote.error());

  if (!*remote) {
    auto up = co_await seal_and_upload(*config, payload, *password, true);
    if (!up) co_return answer_error(up.error());
    co_return to_json(SyncOutcome{"uploaded", "Vault uploaded for the first time.", std::nullopt});
  }

  auto remote_doc = co_await open_blob(**remote, *password);
  if (!remote_doc) co_return answer_error(remote_doc.error());
  std::int64_t local_rev = doc_revision(payload), remote_rev = doc_revision(*remote_doc);
  if (local_rev == remote_rev && doc_updated_at(payload) == doc_updated_at(*remote_doc))
    co_return to_json(SyncOutcome{"up-to-date", "Already in sync.", std::nullopt});

  auto merged = merge_sync_documents(payload, *remote_doc, unix_now_ms());
  if (!merged) co_return answer_error(merged.error());
  auto up = co_await seal_and_upload(*config, *merged, *password);
  if (!up) co_return answer_error(up.error());
  std::string message =
      remote_rev > local_rev ? "Changes from the server applied and merged." : "Local and remote changes merged.";
  co_return to_json(SyncOutcome{"merged", std::move(message), std::move(*merged)});
}

Task<CommandOutcome> push_command(CommandContext& ctx) {
  HV_CO_ARG(payload, Json, "payload");
  auto config = read_config(ctx);
  if (!config) co_return unexpected(std::move(config).error());
  auto password = co_await current_master_password(vault_state(ctx));
  if (!password) co_return answer_error(AppError::vault(std::string(kLocked)));
  WipeSecret wipe_password(*password);
  auto up = co_await seal_and_upload(*config, payload, *password);
  co_return answer(std::move(up));
}

Task<CommandOutcome> pull_command(CommandContext& ctx) {
  auto config = read_config(ctx);
  if (!config) co_return unexpected(std::move(config).error());
  // The master password as the vault calls that arrived first left it (a lock, a change).
  co_await ctx.place.reached();
  auto password = co_await current_master_password(vault_state(ctx));
  if (!password) co_return answer_error(AppError::vault(std::string(kLocked)));
  WipeSecret wipe_password(*password);
  auto remote = co_await download(*config);
  if (!remote) co_return answer_error(remote.error());
  if (!*remote) co_return answer_error(AppError::vault("The sync server holds no vault to pull."));
  auto doc = co_await open_blob(**remote, *password);
  if (!doc) co_return answer_error(AppError::vault(std::string(kPullMismatch)));
  if (auto ok = storable(*doc); !ok) co_return answer_error(ok.error());
  auto stored = co_await replace_unlocked_vault(shell(ctx), vault_state(ctx), *password, *doc, ctx.place);
  if (!stored) co_return answer_error(stored.error());
  co_return to_ordered(std::move(*doc));
}

// Adopt and bootstrap: the remote copy under a password the caller gives, which becomes
// the master password.
Task<CommandOutcome> take_over(CommandContext& ctx, std::string_view password_key, bool empty_is_null) {
  auto config = read_config(ctx);
  if (!config) co_return unexpected(std::move(config).error());
  HV_CO_ARG(password, SecureString, password_key);
  WipeSecret wipe_password(password);
  auto remote = co_await download(*config);
  if (!remote) co_return answer_error(remote.error());
  if (!*remote) {
    if (empty_is_null) co_return OrderedJson(nullptr);
    co_return answer_error(AppError::vault("The sync server holds no vault to adopt."));
  }
  auto doc = co_await open_blob(**remote, password);
  if (!doc) co_return answer_error(doc.error());
  if (auto ok = storable(*doc); !ok) co_return answer_error(ok.error());
  auto stored = co_await replace_local_vault(shell(ctx), vault_state(ctx), password, *doc, ctx.place);
  if (!stored) co_return answer_error(stored.error());
  co_return to_ordered(std::move(*doc));
}

}  // namespace

void register_sync_commands(CommandRegistry& reg) {
  reg.add_async("sync_now", now_command, kSyncLine);
  reg.add_async("sync_push", push_command, kSyncLine);
  reg.add_async("sync_pull", pull_command, kSyncLine, kVaultFileName);
  reg.add_async("sync_adopt_remote", [](CommandContext& ctx) { return take_over(ctx, "remotePassword", false); },
                kSyncLine, kVaultFileName);
  reg.add_async("sync_bootstrap", [](CommandContext& ctx) { return take_over(ctx, "masterPassword", true); },
                kSyncLine, kVaultFileName);
}

}  // namespace hv
