// The window shell as the core sees it. The core never includes GTK or WebKit: it emits
// events, opens, finds and destroys windows and ends the application only through this
// interface. The real shell (src/shell) and the tests' recording double implement it.
// Every member may be called from any thread; the shell carries the request out on its
// own event-loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"

#include "lib/expected.h"

namespace hv {

struct WindowSpec {
  std::string label;
  std::string url;  // an address inside the web UI, such as "index.html?detached=7"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with a JSON payload to every window. Fails only when the shell has gone.
  virtual Expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Expected<void, std::string> focus_window(std::string_view label) = 0;
  // Builds and shows a window. `on_destroyed` runs once, on the shell's thread, when the
  // window has gone for whatever reason.
  virtual Expected<void, std::string> build_window(const WindowSpec& spec,
                                                   std::function<void()> on_destroyed) = 0;
  // Destroys a window at once, with no close request a page could refuse.
  virtual Expected<void, std::string> destroy_window(std::string_view label) = 0;

  // Ends the application's event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  // Opens a local file in another program: without `program` the desktop's default one for
  // the file's type (which needs the file to exist), else the program of that name, looked
  // up on PATH and started with the path as its one argument (never through a shell). The
  // error is the reason in words.
  virtual Expected<void, std::string> open_path(const std::filesystem::path& path,
                                                const std::optional<std::string>& program) = 0;

  // The per-user application-data folder (created on demand by its users) and the
  // system's temporary folder.
  virtual std::filesystem::path app_data_dir() = 0;
  virtual std::filesystem::path temp_dir() = 0;
};

// The folders of this platform: $XDG_DATA_HOME/io.quellmar.halvaran (default
// ~/.local/share/io.quellmar.halvaran) and $TMPDIR (default /tmp).
std::filesystem::path platform_app_data_dir();
std::filesystem::path platform_temp_dir();
std::filesystem::path platform_home_dir();

constexpr std::string_view kAppIdentifier = "io.quellmar.halvaran";

}  // namespace hv
