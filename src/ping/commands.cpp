// The ping window's commands. The window is asked of the shell through AppHandle; a probe
// is a task of its own, so several may run at once.
#include "ping/commands.h"

#include <fmt/format.h>

#include "lib/app.h"
#include "ping/ping.h"

namespace hv {

namespace {

Task<CommandOutcome> open_ping_window(CommandContext& ctx) {
  HV_CO_ARG(host, std::string, "host");
  HV_CO_ARG(title, std::string, "title");
  HV_CO_ARG(timeout_secs, std::uint64_t, "timeoutSecs");
  HV_CO_ARG(port, std::uint16_t, "port");

  auto handle = ctx.app.shared_handle();
  std::string label = ping::ping_window_name(host);
  // The shell carries window requests out on its own thread and this waits for it, so the
  // wait is spent on the blocking pool rather than on a runtime worker.
  auto request = [&]() -> Expected<void, std::string> {
    if (handle->has_window(label)) {
      (void)handle->focus_window(label);  // the window is there; a refused focus changes nothing
      return {};
    }
    WindowSpec spec;
    spec.label = label;
    spec.url = ping::ping_window_address(host, title, timeout_secs, port);
    spec.title = fmt::format("Ping \u2014 {}", title);
    spec.width = 460;
    spec.height = 420;
    spec.min_width = 320;
    spec.min_height = 240;
    // Nothing runs between probes, so nothing needs to hear of the window's end.
    return handle->build_window(spec, [] {});
  };
  auto result = co_await run_blocking(std::move(request));
  if (!result) co_return answer_error(AppError::other(fmt::format("Could not open the ping window: {}", result.error())));
  co_return Json(nullptr);
}

Task<CommandOutcome> ping_once(CommandContext& ctx) {
  HV_CO_ARG(host, std::string, "host");
  HV_CO_ARG(timeout_secs, std::uint64_t, "timeoutSecs");
  HV_CO_ARG(mode, std::optional<ping::Mode>, "mode");
  HV_CO_ARG(port, std::optional<std::uint16_t>, "port");
  auto probe = ping::ping_once(std::move(host), timeout_secs, mode.value_or(ping::Mode::Icmp),
                               port.value_or(ping::kDefaultPort));
  auto result = co_await std::move(probe);
  co_return ping::to_json(result);
}

}  // namespace

void register_ping_commands(CommandRegistry& reg) {
  reg.add_async("open_ping_window", open_ping_window);
  reg.add_async("ping_once", ping_once);
}

}  // namespace hv
