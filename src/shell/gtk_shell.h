// The window shell on GTK 3 and WebKitGTK: the application's windows, the asset protocol
// `halvaran://localhost/`, the JavaScript bridge of every window and the plug-ins. It is the
// core's AppHandle; every AppHandle member may be called from any thread and is carried out
// on the GTK thread (inline when already there, else queued and waited for).
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/app_handle.h"
#include "shell/context.h"
#include "shell/plugin.h"

namespace hv {
class App;
}

namespace hv::shell {

constexpr std::string_view kScheme = "halvaran";
constexpr std::string_view kOrigin = "halvaran://localhost/";

struct ShellOptions {
  // Test builds only: a "halvaranTest" message handler through which a fixture page writes
  // report lines to standard output, takes a screenshot of the screen (to the file named by
  // HALVARAN_TEST_SCREENSHOT), emits an event to every window (from the GTK thread or
  // another) and closes windows; the page also finds $HALVARAN_TEST_PAGE_MODE in
  // window.__HALVARAN_TEST_MODE__.
  bool test_hooks = false;
};

class GtkShell : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(App& app, ShellOptions options);
  ~GtkShell() override;

  void add_plugin(std::unique_ptr<Plugin> plugin);

  // GTK thread, once: the protocol, the theme and the main window.
  Expected<void, std::string> start(const AppContext& context);
  // Runs the GTK loop until `exit` or the last window has gone; returns the exit code.
  int run_loop();

  // AppHandle.
  Expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override;
  bool has_window(std::string_view label) override;
  Expected<void, std::string> focus_window(std::string_view label) override;
  Expected<void, std::string> build_window(const WindowSpec& spec, std::function<void()> on_destroyed) override;
  Expected<void, std::string> destroy_window(std::string_view label) override;
  void exit(int code) override;
  // Spawning needs no GTK state, so this one runs on the calling thread.
  Expected<void, std::string> open_path(const std::filesystem::path& path,
                                        const std::optional<std::string>& program) override;
  std::filesystem::path app_data_dir() override { return platform_app_data_dir(); }
  std::filesystem::path temp_dir() override { return platform_temp_dir(); }

  // For plug-ins (GTK thread): the toplevel and web view of a window, or null.
  GtkWindow* gtk_window(std::string_view label);
  WebKitWebView* web_view(std::string_view label);
  App& app() { return app_; }

  // Queues `fn` onto the GTK thread; never runs it inline.
  void post(std::function<void()> fn);
  // Runs `fn` on the GTK thread: inline when already there.
  void run_on_gtk(std::function<void()> fn);
  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread_; }

 private:
  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<void()> on_destroyed;
  };
  struct MessageTarget;

  template <class F>
  auto on_gtk(F&& fn) -> decltype(fn());

  Expected<void, std::string> open_window(const WindowSpec& spec, std::function<void()> on_destroyed);
  void window_gone(const std::string& label);
  void handle_ipc(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_test_message(const std::string& label, JSCValue* value);
  void call_plugin(const std::string& label, std::string_view name, Json args,
                   std::function<void(bool, Json)> reply);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);

  App& app_;
  ShellOptions options_;
  std::thread::id gtk_thread_;
  const AppContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::atomic<bool> ended_{false};
  bool loop_running_ = false;
  int exit_code_ = 0;
};

// The labels whose windows may call plug-in commands: `main`, `term-*` and `ping-*`.
bool window_may_use_plugins(std::string_view label);
// Labels are made of letters, digits, '-', '/', ':' and '_'.
bool valid_window_label(std::string_view label);

}  // namespace hv::shell
