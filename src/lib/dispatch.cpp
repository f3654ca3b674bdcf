/*
 * Routes a named command call to the body a module registered for it. A name's position in the
 * sorted table is also its index into the parallel arrays of CommandRegistry, which hold the body,
 * the line and the place. A synchronous body runs and answers inside dispatch_command; an
 * asynchronous one becomes a task on the runtime, after its ticket and place are taken on the
 * calling thread. A standard exception from a body becomes a rejection text. Tasks keep a
 * reference to the App and a pointer into its registry, so both must outlive them.
 */
#include "lib/dispatch.h"

#include <algorithm>

#include "lib/app.h"

namespace hv {

// Sorted by bytes; `find_command` relies on it.
const std::array<CommandInfo, 91> kCommandTable{{
    {"detach_terminal", false},
    {"import_read_file", false},
    {"key_generate", false},
    {"key_import", false},
    {"key_inspect", false},
    {"log_check_dir", true},
    {"log_start", true},
    {"log_statuses", true},
    {"log_stop", true},
    {"log_suggest_path", true},
    {"mcp_decide", false},
    {"mcp_expose", false},
    {"mcp_generate_token", false},
    {"mcp_start", false},
    {"mcp_status", false},
    {"mcp_stop", false},
    {"mcp_withdraw", false},
    {"open_ping_window", false},
    {"ping_once", false},
    {"quit_app", true},
    {"rdp_close", false},
    {"rdp_launch", false},
    {"reattach_terminal", false},
    {"serial_break", false},
    {"serial_close", false},
    {"serial_list_ports", false},
    {"serial_open", false},
    {"serial_scrollback", false},
    {"serial_write", false},
    {"sessions_export", true},
    {"sessions_import", true},
    {"sftp_cancel_transfer", true},
    {"sftp_chmod", false},
    {"sftp_delete", false},
    {"sftp_delete_preview", false},
    {"sftp_download_batch", false},
    {"sftp_list", false},
    {"sftp_mkdir", false},
    {"sftp_open_external", false},
    {"sftp_read_text", false},
    {"sftp_realpath", false},
    {"sftp_rename", false},
    {"sftp_stage_for_drag", false},
    {"sftp_stop_external", false},
    {"sftp_upload_batch", false},
    {"sftp_write_text", false},
    {"ssh_connect", false},
    {"ssh_disconnect", false},
    {"ssh_exec", false},
    {"ssh_forget_host_key_conflict", true},
    {"ssh_host_key_conflict", true},
    {"ssh_install_public_key", false},
    {"ssh_resize", false},
    {"ssh_scrollback", false},
    {"ssh_trust_host_key", true},
    {"ssh_write", false},
    {"stats_sample", false},
    {"stats_start", false},
    {"stats_stop", false},
    {"sync_adopt_remote", false},
    {"sync_bootstrap", false},
    {"sync_config_get", false},
    {"sync_config_set", false},
    {"sync_now", false},
    {"sync_pull", false},
    {"sync_push", false},
    {"sync_setup_code_create", false},
    {"sync_setup_code_parse", false},
    {"tunnel_start", false},
    {"tunnel_stop", false},
    {"update_install_kind", true},
    {"vault_change_password", false},
    {"vault_create", false},
    {"vault_exists", false},
    {"vault_export", false},
    {"vault_import", false},
    {"vault_lock", false},
    {"vault_reset", false},
    {"vault_restore_backup", false},
    {"vault_save", false},
    {"vault_status", false},
    {"vault_unlock", false},
    {"vault_verify_master", false},
    {"wg_clear_dns_cache", false},
    {"wg_connect", false},
    {"wg_disconnect", false},
    {"wg_import_file", false},
    {"wg_parse_config", false},
    {"wg_public_key", false},
    {"wg_status", false},
    {"wg_validate_config", false},
}};

std::optional<std::size_t> find_command(std::string_view name) {
  auto it = std::lower_bound(kCommandTable.begin(), kCommandTable.end(), name,
                             [](const CommandInfo& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name not below the wanted one, which need not be equal: "ssh_open"
  // lands on "ssh_resize" and is refused here.
  if (it == kCommandTable.end() || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - kCommandTable.begin());
}

void CommandRegistry::add_sync(std::string_view name, SyncBody body) {
  auto i = find_command(name);
  // The table decides which kind a command is, and only this assert compares the registration with
  // it. A second body for the same name replaces the first.
  assert(i && kCommandTable[*i].sync && "not a synchronous command of the table");
  if (i) sync_[*i] = std::move(body);
}

void CommandRegistry::add_async(std::string_view name, AsyncBody body, std::string_view line,
                                std::string_view place) {
  auto i = find_command(name);
  assert(i && !kCommandTable[*i].sync && "not an asynchronous command of the table");
  if (i) {
    async_[*i] = std::move(body);
    // Both texts are kept as views and not copied, so they must outlive the registry; a string
    // literal does.
    lines_[*i] = line;
    places_[*i] = place;
  }
}

bool CommandRegistry::has_body(std::string_view name) const {
  auto i = find_command(name);
  return i && (sync_[*i] || async_[*i]);
}

// An empty function comes back as null, which lets the dispatcher tell the kinds apart by pointer.
// The index is not checked, so it must come from find_command.
const SyncBody* CommandRegistry::sync_body(std::size_t i) const { return sync_[i] ? &sync_[i] : nullptr; }
const AsyncBody* CommandRegistry::async_body(std::size_t i) const { return async_[i] ? &async_[i] : nullptr; }

Expected<CommandMessage, std::string> read_command_message(std::string_view text) {
  auto parsed = jr::parse(text, /*keep_duplicates=*/true);
  if (!parsed) return unexpected(std::move(parsed).error());
  Json& m = *parsed;
  auto cmd = m.is_object() ? m.find("cmd") : m.end();
  if (!m.is_object() || cmd == m.end() || !cmd->is_string())
    return unexpected(std::string("not a JSON object with a \"cmd\" text"));
  CommandMessage out;
  out.name = cmd->get<std::string>();
  // Taken whatever its JSON type is: Args finds no key in a value that is not an object, so the
  // body then reports a missing key.
  if (auto args = m.find("args"); args != m.end()) out.args = std::move(*args);
  // Only the JSON value true counts; 1 or "true" leaves it false.
  if (auto bytes = m.find("bytes"); bytes != m.end()) out.bytes_payload = bytes->is_boolean() && bytes->get<bool>();
  if (auto id = m.find("id"); id != m.end()) out.id = jr::without_duplicate_marks(std::move(*id));
  return out;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {
// By now the arguments have been moved out of the call and only its reply is used. The error text
// goes out as a JSON string.
void deliver(CommandCall& call, CommandOutcome&& out) {
  if (out) call.reply(true, std::move(*out));
  else call.reply(false, OrderedJson(std::move(out).error()));
}
}  // namespace

// False covers both an unknown name and a known one without a body. Nothing has been moved out of
// the call at either point, so the caller can still answer through it.
bool dispatch_command(App& app, CommandCall&& call) {
  auto index = find_command(call.name);
  if (!index) return false;
  const CommandRegistry& reg = app.commands();
  if (const SyncBody* body = reg.sync_body(*index)) {
    CommandContext ctx{app, Args(kCommandTable[*index].name, std::move(call.args), call.bytes_payload), {}};
    // Only the body runs inside the try. The reply comes after it, so an exception from the reply
    // cannot lead to a second answer.
    CommandOutcome out = [&]() -> CommandOutcome {
      try {
        return (*body)(ctx);
      } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
      }
    }();
    deliver(call, std::move(out));
    return true;
  }
  const AsyncBody* body = reg.async_body(*index);
  if (!body) return false;
  // The table's name lives as long as the program, while call.name is about to move into the task
  // with the call.
  auto name = kCommandTable[*index].name;
  // Taken here, on the thread that delivers the calls: once the task is spawned, workers
  // start calls in no particular order.
  TicketLine::Ticket ticket;
  if (auto line = reg.line_of(*index); !line.empty()) ticket = app.line(line).take();
  TicketLine::Place place;
  if (auto line = reg.place_of(*index); !line.empty()) place = app.line(line).place();
  // A coroutine lambda reads its captures from the closure object and not from the coroutine's
  // frame, so the closure has to stay alive until the task ends.
  app.runtime().spawn([&app, body, name, call = std::move(call), ticket = std::move(ticket),
                       place = std::move(place)]() mutable -> Task<> {
    co_await ticket.turn();
    CommandContext ctx{app, Args(name, std::move(call.args), call.bytes_payload), std::move(place)};
    CommandOutcome out = unexpected(std::string());
    try {
      out = co_await (*body)(ctx);
    } catch (const std::exception& e) {
      // A failure inside one task ends only that task; the caller still gets an answer.
      out = unexpected(std::string(e.what()));
    }
    // Answered before the ticket is released, so the next writer on the line starts only after
    // this call's answer has gone out.
    deliver(call, std::move(out));
    ticket.release();
  });
  return true;
}

}  // namespace hv
