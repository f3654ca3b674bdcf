/*
 * Binds the sftp_* command names to coroutines that take the same route: read the arguments, get
 * the connection's session through session_of, run one operation on it and turn the result into
 * the command's answer. A failed lookup or session ends the command with that error before the
 * operation starts. The handlers keep no state between calls; what they have in common is the
 * session that session_of hands out.
 */
#include "sftp/file_commands.h"

#include "lib/app.h"
#include "sftp/file_ops.h"
#include "sftp/remote_delete.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace {

// The live connection's shared session. Arguments are read before this, so a call with a
// bad argument sends nothing.
Task<AppResult<std::shared_ptr<SftpSession>>> session_of(CommandContext& ctx, const std::string& connection_id) {
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  // A failed lookup and a session that cannot be opened reach the handler as the same kind of
  // result, so its one check covers both.
  if (!conn) co_return unexpected(std::move(conn).error());
  co_return co_await open_sftp_session(std::move(*conn));
}

}  // namespace

void register_remote_file_commands(CommandRegistry& reg) {
  reg.add_async("sftp_realpath", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    auto session = co_await session_of(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    // The operation takes a plain reference, so the local shared_ptr is what keeps the session
    // alive while this coroutine is suspended. "~/docs" is asked for as "docs".
    co_return answer(co_await resolve_remote_path(**session, std::move(path)));
  });
  reg.add_async("sftp_mkdir", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    auto session = co_await session_of(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    // No attributes: the folder gets the server's default permissions.
    co_return answer(co_await (*session)->mkdir(std::move(path), sftp::Attrs{}));
  });
  reg.add_async("sftp_rename", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(from, std::string, "from");
    HV_CO_ARG(to, std::string, "to");
    auto session = co_await session_of(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    // The plain RENAME: whether an existing `to` is replaced is the server's decision.
    co_return answer(co_await (*session)->rename(std::move(from), std::move(to)));
  });
  reg.add_async("sftp_chmod", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    HV_CO_ARG(mode, std::uint32_t, "mode");
    auto session = co_await session_of(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    // `mode` is a number, not octal text: 0755 arrives as 493. If the server reported 0100644,
    // 0100755 is sent back; bits of `mode` above the low twelve are dropped.
    co_return answer(co_await change_remote_mode(**session, std::move(path), mode));
  });
  reg.add_async("sftp_delete", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    HV_CO_ARG(is_dir, bool, "isDir");
    auto session = co_await session_of(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    co_return answer(co_await delete_remote_entry(**session, std::move(path), is_dir));
  });
  reg.add_async("sftp_delete_preview", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(paths, std::vector<std::string>, "paths");
    auto session = co_await session_of(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    // The summary becomes JSON directly, without the answer() step the other commands use.
    auto summary = co_await preview_delete(**session, std::move(paths));
    co_return to_json(summary);
  });
}

}  // namespace hv
