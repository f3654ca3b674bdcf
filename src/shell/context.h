// The generated application context: the program's settings, the main window, the content
// security policy every served page carries, the asset table and the plug-ins' installation
// settings. Built once at start-up on a thread of its own and read-only afterwards.
#pragma once

#include <span>
#include <string>

#include "lib/expected.h"
#include "shell/assets.h"

namespace hv::shell {

struct MainWindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Halvaran";
  int width = 1440;
  int height = 900;
  int min_width = 900;
  int min_height = 560;
  bool center = true;
  bool dark_theme = true;
};

struct AppContext {
  std::string product_name = "Halvaran";
  std::string version;
  std::string identifier;
  MainWindowConfig main_window;
  std::string content_security_policy;
  std::span<const AssetEntry> assets;
};

// The policy, directive by directive in its order.
std::string content_security_policy();

// Checks the asset table (sorted, holds the start page) and fills the settings.
Expected<AppContext, std::string> build_context();

}  // namespace hv::shell
