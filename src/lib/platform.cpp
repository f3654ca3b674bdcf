/*
 * Works out the user's home, data and temporary folders from the environment, with fallbacks when
 * a variable is unset or empty; it creates none of them.
 */
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "lib/app_handle.h"

namespace hv {

std::filesystem::path platform_home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path platform_app_data_dir() {
  std::filesystem::path base;
  // A relative value is ignored too, in favour of .local/share under the home folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') base = x;
  else base = platform_home_dir() / ".local" / "share";
  return base / std::string(kAppIdentifier);
}

std::filesystem::path platform_temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace hv
