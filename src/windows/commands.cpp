// Detached terminal windows: `detach_terminal` opens (or brings forward) the window of one
// terminal tab and `reattach_terminal` destroys it again. The window's label "term-{tabId}"
// is the only link between tab and window; whatever ends the window, its listener tells
// every window with "terminal://reattach" so that the main window takes the tab back.
// Reached through the command table; windows are asked of the shell through AppHandle.
#include <fmt/format.h>

#include "lib/app.h"
#include "windows/commands.h"
#include "windows/window_address.h"

namespace hv {

std::string detached_window_label(std::string_view tab_id) { return fmt::format("term-{}", tab_id); }

std::string detached_window_address(std::string_view tab_id, std::string_view connection_id,
                                    std::string_view kind) {
  return fmt::format("index.html?detached={}&conn={}&kind={}", percent_encode_query_value(tab_id),
                     percent_encode_query_value(connection_id), percent_encode_query_value(kind));
}

namespace {

Task<CommandOutcome> detach_terminal(CommandContext& ctx) {
  HV_CO_ARG(tab_id, std::string, "tabId");
  HV_CO_ARG(connection_id, std::string, "connectionId");
  HV_CO_ARG(title, std::string, "title");
  HV_CO_ARG(kind, std::optional<std::string>, "kind");

  auto handle = ctx.app.shared_handle();
  std::string label = detached_window_label(tab_id);
  // The shell carries window requests out on its own thread and this waits for it, so the
  // wait is spent on the blocking pool rather than on a runtime worker.
  auto result = co_await run_blocking([&]() -> Expected<void, std::string> {
    if (handle->has_window(label)) {
      (void)handle->focus_window(label);  // a refused focus still counts as brought forward
      return {};
    }
    WindowSpec spec;
    spec.label = label;
    spec.url = detached_window_address(tab_id, connection_id, kind.value_or("ssh"));
    spec.title = title;
    spec.width = 900;
    spec.height = 560;
    spec.min_width = 360;
    spec.min_height = 180;
    // The listener must not keep the shell alive on its own: the shell owns its windows.
    std::weak_ptr<AppHandle> weak = handle;
    return handle->build_window(spec, [weak, tab_id]() {
      if (auto h = weak.lock()) (void)h->emit("terminal://reattach", Json{{"tabId", tab_id}});
    });
  });
  if (!result) co_return answer_error(AppError::other(fmt::format("Could not open window: {}", result.error())));
  co_return Json(nullptr);
}

Task<CommandOutcome> reattach_terminal(CommandContext& ctx) {
  HV_CO_ARG(tab_id, std::string, "tabId");
  auto handle = ctx.app.shared_handle();
  std::string label = detached_window_label(tab_id);
  auto result = co_await run_blocking([&]() -> Expected<void, std::string> {
    if (!handle->has_window(label)) return {};
    return handle->destroy_window(label);
  });
  if (!result) co_return answer_error(AppError::other(fmt::format("Could not close window: {}", result.error())));
  co_return Json(nullptr);
}

}  // namespace

void register_windows_commands(CommandRegistry& reg) {
  reg.add_async("detach_terminal", detach_terminal);
  reg.add_async("reattach_terminal", reattach_terminal);
}

}  // namespace hv
