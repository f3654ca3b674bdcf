// The vault commands of the web UI. Bodies read their arguments and hand over to the
// operations; password arguments are wiped, in the call's arguments and in the copies read
// from them, when the body ends.
#include "vault/commands.h"
#include "lib/app.h"
#include "vault/everyday.h"
#include "vault/maintenance.h"
#include "vault/transfer.h"
#include "vault/vault_files.h"

namespace hv {

namespace {

// Wipes the named text arguments at the end of a body. Declared first, so that it also
// runs when reading a later argument fails.
class SecretArgs {
 public:
  SecretArgs(Args& args, std::initializer_list<std::string_view> keys) : args_(args), keys_(keys) {}
  ~SecretArgs() {
    for (auto k : keys_) args_.wipe_text(k);
  }
  SecretArgs(const SecretArgs&) = delete;
  SecretArgs& operator=(const SecretArgs&) = delete;

 private:
  Args& args_;
  std::vector<std::string_view> keys_;
};

// Wipes a copy read from the arguments; declared right after the copy, so it runs first.
class WipeCopy {
 public:
  explicit WipeCopy(std::string& s) : s_(&s) {}
  explicit WipeCopy(std::optional<std::string>& s) : s_(s ? &*s : nullptr) {}
  ~WipeCopy() {
    if (s_) wipe(*s_);
  }
  WipeCopy(const WipeCopy&) = delete;
  WipeCopy& operator=(const WipeCopy&) = delete;

 private:
  std::string* s_;
};

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

AppHandle& shell(CommandContext& ctx) { return ctx.app.handle(); }
VaultState& vault_state(CommandContext& ctx) { return ctx.app.state<VaultState>(); }

Task<CommandOutcome> exists_command(CommandContext& ctx) {
  auto result = co_await vault_exists(shell(ctx));
  co_return answer(std::move(result));
}

Task<CommandOutcome> status_command(CommandContext& ctx) {
  auto s = co_await vault_status(shell(ctx));
  if (!s) co_return answer_error(s.error());
  co_return to_json(*s);
}

Task<CommandOutcome> create_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"masterPassword"});
  HV_CO_ARG(password, std::string, "masterPassword");
  WipeCopy wipe_password(password);
  HV_CO_ARG(payload, Json, "payload");
  auto result = co_await vault_create(shell(ctx), vault_state(ctx), password, payload);
  co_return answer(std::move(result));
}

Task<CommandOutcome> unlock_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"masterPassword"});
  HV_CO_ARG(password, std::string, "masterPassword");
  WipeCopy wipe_password(password);
  auto doc = co_await vault_unlock(shell(ctx), vault_state(ctx), password);
  co_return answer(std::move(doc));
}

Task<CommandOutcome> lock_command(CommandContext& ctx) {
  co_await vault_lock(vault_state(ctx));
  co_return OrderedJson(nullptr);
}

Task<CommandOutcome> save_command(CommandContext& ctx) {
  HV_CO_ARG(payload, Json, "payload");
  auto result = co_await vault_save(shell(ctx), vault_state(ctx), payload);
  co_return answer(std::move(result));
}

Task<CommandOutcome> verify_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"password"});
  HV_CO_ARG(password, std::string, "password");
  WipeCopy wipe_password(password);
  auto result = co_await vault_verify_master(shell(ctx), vault_state(ctx), password);
  co_return answer(std::move(result));
}

Task<CommandOutcome> change_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"oldPassword", "newPassword"});
  HV_CO_ARG(old_password, std::string, "oldPassword");
  WipeCopy wipe_old_password(old_password);
  HV_CO_ARG(new_password, std::string, "newPassword");
  WipeCopy wipe_new_password(new_password);
  auto result = co_await vault_change_password(shell(ctx), vault_state(ctx), old_password, new_password);
  co_return answer(std::move(result));
}

Task<CommandOutcome> restore_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"masterPassword"});
  HV_CO_ARG(password, std::string, "masterPassword");
  WipeCopy wipe_password(password);
  auto doc = co_await vault_restore_backup(shell(ctx), vault_state(ctx), password);
  if (!doc) co_return answer_error(doc.error());
  co_return to_ordered(std::move(*doc));
}

Task<CommandOutcome> reset_command(CommandContext& ctx) {
  auto result = co_await vault_reset(shell(ctx), vault_state(ctx));
  co_return answer(std::move(result));
}

Task<CommandOutcome> import_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"password"});
  HV_CO_ARG(source, std::string, "sourcePath");
  HV_CO_ARG(password, std::optional<std::string>, "password");
  WipeCopy wipe_password(password);
  auto doc = co_await vault_import(shell(ctx), vault_state(ctx), source, view(password));
  if (!doc) co_return answer_error(doc.error());
  co_return to_ordered(std::move(*doc));
}

Task<CommandOutcome> export_command(CommandContext& ctx) {
  SecretArgs secrets(ctx.args, {"masterPassword", "password"});
  HV_CO_ARG(target, std::string, "targetPath");
  HV_CO_ARG(master_password, std::string, "masterPassword");
  WipeCopy wipe_master_password(master_password);
  HV_CO_ARG(password, std::optional<std::string>, "password");
  WipeCopy wipe_password(password);
  auto result = co_await vault_export(shell(ctx), vault_state(ctx), target, master_password,
                                         view(password));
  co_return answer(std::move(result));
}

}  // namespace

void register_vault_commands(CommandRegistry& reg) {
  reg.add_async("vault_exists", exists_command);
  reg.add_async("vault_status", status_command);
  // Everything that writes the vault's files (the guard's among them) or changes whether
  // it is unlocked is applied in the order the calls arrived: a web UI that saves on every
  // change without awaiting each answer must end with its last edit.
  const std::string_view line = kVaultFileName;
  reg.add_async("vault_create", create_command, line);
  reg.add_async("vault_unlock", unlock_command, line);
  reg.add_async("vault_lock", lock_command, line);
  reg.add_async("vault_save", save_command, line);
  reg.add_async("vault_verify_master", verify_command, line);
  reg.add_async("vault_change_password", change_command, line);
  reg.add_async("vault_restore_backup", restore_command, line);
  reg.add_async("vault_reset", reset_command, line);
  reg.add_async("vault_import", import_command, line);
  reg.add_async("vault_export", export_command, line);
}

}  // namespace hv
