// The serial terminal's commands: listing ports, opening one as a terminal, writing to it,
// a break request, its scrollback and closing it. The commands never touch a port: they
// queue bytes for its reader thread, raise its stop flag and read its Scrollback.
#include <fmt/format.h>

#include "serial/commands.h"
#include "lib/app.h"
#include "lib/encoding.h"
#include "logging/session_log.h"
#include "serial/port_list.h"
#include "serial/reader.h"
#include "serial/serial_state.h"

namespace hv {

Task<AppResult<std::shared_ptr<SerialConnection>>> lookup_serial_connection(SerialState& state,
                                                                           const std::string& connection_id) {
  auto map = co_await state.ports.read();
  auto it = map->find(connection_id);
  if (it == map->end()) co_return unexpected(AppError::other(std::string(kNoSuchSerialConnection)));
  co_return it->second;
}

namespace {

// How long serial_close waits for the reader to let go of the port. A pass lasts at most
// a read time-out or a break pulse, so this is only reached when the system stalls.
constexpr auto kReleaseWait = std::chrono::seconds(2);

Task<CommandOutcome> serial_list_ports(CommandContext&) {
  auto list = [] { return list_serial_ports(); };
  auto ports = co_await run_blocking(std::move(list));
  if (!ports) co_return answer_error(ports.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& p : *ports) out.push_back(to_json(p));
  co_return out;
}

Task<CommandOutcome> serial_open(CommandContext& ctx) {
  HV_CO_ARG(params, SerialParams, "params");
  auto open = [params] { return open_serial_port(params); };
  auto port = co_await run_blocking(std::move(open));
  if (!port) co_return answer_error(port.error());
  // A port without modem lines (a pseudo-terminal) still opens.
  (void)(*port)->set_dtr(true);
  (void)(*port)->set_rts(true);

  auto conn = std::make_shared<SerialConnection>();
  conn->port_name = params.port;
  conn->writes = std::make_shared<SerialWriteQueue>();
  conn->scrollback = make_scrollback();
  conn->stop = std::make_shared<std::atomic<bool>>(false);
  std::string connection_id = uuid_v4();

  SerialReaderParts parts{std::move(*port), conn->writes, conn->stop, conn->scrollback, connection_id,
                          ctx.app.shared_handle()};
  auto started = start_serial_reader(std::move(parts), params.port);
  if (!started) co_return answer_error(started.error());
  conn->released = std::move(*started);
  {
    auto map = co_await ctx.app.state<SerialState>().ports.write();
    (*map)[connection_id] = std::move(conn);
  }
  co_return OrderedJson(connection_id);
}

Task<CommandOutcome> serial_send(CommandContext& ctx, std::vector<std::uint8_t> message,
                                 const std::string& connection_id) {
  auto conn = co_await lookup_serial_connection(ctx.app.state<SerialState>(), connection_id);
  if (!conn) co_return answer_error(conn.error());
  if (!(*conn)->writes->send(std::move(message)))
    co_return answer_error(AppError::other(fmt::format("{} is closed", (*conn)->port_name)));
  co_return OrderedJson(nullptr);
}

Task<CommandOutcome> serial_write(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  HV_CO_ARG(data, jr::AnyText, "data");
  std::vector<std::uint8_t> message(data.begin(), data.end());
  co_return co_await serial_send(ctx, std::move(message), connection_id);
}

Task<CommandOutcome> serial_break(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  std::vector<std::uint8_t> marker(kSerialBreakMarker.begin(), kSerialBreakMarker.end());
  co_return co_await serial_send(ctx, std::move(marker), connection_id);
}

Task<CommandOutcome> serial_scrollback(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  auto conn = co_await lookup_serial_connection(ctx.app.state<SerialState>(), connection_id);
  if (!conn) co_return answer_error(conn.error());
  auto backlog = co_await terminal_backlog((*conn)->scrollback);
  co_return to_json(backlog);
}

Task<CommandOutcome> serial_close(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  close_session_log(connection_id);
  std::shared_ptr<SerialConnection> removed;
  {
    auto map = co_await ctx.app.state<SerialState>().ports.write();
    auto it = map->find(connection_id);
    if (it != map->end()) {
      removed = std::move(it->second);
      map->erase(it);
      removed->stop->store(true);
    }
  }
  if (removed) {
    removed->writes->wake();
    // Answer once the port is free again, so that it can be opened again at once.
    auto wait = [released = removed->released] {
      if (released.valid()) (void)released.wait_for(kReleaseWait);
    };
    co_await run_blocking(std::move(wait));
  }
  co_return OrderedJson(nullptr);
}

}  // namespace

void register_serial_commands(CommandRegistry& reg) {
  reg.add_async("serial_list_ports", serial_list_ports);
  reg.add_async("serial_open", serial_open);
  reg.add_async("serial_write", serial_write);
  reg.add_async("serial_break", serial_break);
  reg.add_async("serial_scrollback", serial_scrollback);
  reg.add_async("serial_close", serial_close);
}

}  // namespace hv
