// Apache httpd with mod_dav and mod_dav_fs on a free port of 127.0.0.1, from a private
// configuration: one WebDAV location behind Basic authentication (a user made with
// htpasswd), its folder owned by www-data, which the server runs as. The access log has
// one line per request: method, path, status.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "fixtures/subprocess.h"
#include "sync_config/sync_records.h"

namespace hv::test {

class ApacheDav {
 public:
  static constexpr const char* kUser = "syncuser";
  static constexpr const char* kPassword = "dav pass:word";

  ApacheDav() {
    namespace fs = std::filesystem;
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(tmp_ / "www");
    fs::create_directories(tmp_ / "lock");
    run_checked({"chown", "www-data:www-data", (tmp_ / "www").string(), (tmp_ / "lock").string()});
    run_checked({"htpasswd", "-cb", (tmp_ / "htpasswd").string(), kUser, kPassword});
    port_ = free_tcp_port();
    const std::string dir = tmp_.path().string();
    std::string mods = "/usr/lib/apache2/modules";
    std::string conf = fmt::format(
        R"(ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {dir}/httpd.pid
DefaultRuntimeDir {dir}
Mutex file:{dir} default
ErrorLog {dir}/error.log
LogFormat "%{{begin:usec}}t %m %U %>s" plain
CustomLog {dir}/access.log plain
User www-data
Group www-data
LoadModule mpm_event_module {mods}/mod_mpm_event.so
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule authn_core_module {mods}/mod_authn_core.so
LoadModule authn_file_module {mods}/mod_authn_file.so
LoadModule auth_basic_module {mods}/mod_auth_basic.so
LoadModule authz_user_module {mods}/mod_authz_user.so
LoadModule dav_module {mods}/mod_dav.so
LoadModule dav_fs_module {mods}/mod_dav_fs.so
DAVLockDB {dir}/lock/DAVLock
DocumentRoot {dir}/www
<Directory {dir}/www>
  Dav On
  AuthType Basic
  AuthName "sync"
  AuthUserFile {dir}/htpasswd
  Require valid-user
</Directory>
)",
        fmt::arg("port", port_), fmt::arg("dir", dir), fmt::arg("mods", mods));
    write_text_file(tmp_ / "httpd.conf", conf);
    daemon_ = spawn_daemon({"/usr/sbin/apache2", "-f", (tmp_ / "httpd.conf").string(), "-DFOREGROUND"},
                           tmp_ / "server.log");
    for (int i = 0; i < 400 && !port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(port_accepts(port_)) << read_text_file(tmp_ / "server.log") << log("error.log");
  }
  ~ApacheDav() { stop_daemon(daemon_); }
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  SyncConfig config(std::string_view path = "/sync") const {
    SyncConfig c;
    c.provider = "webdav";
    c.endpoint = url(path);
    c.username = kUser;
    c.password = SecureString(kPassword);
    return c;
  }
  std::filesystem::path served(std::string_view rel) const { return tmp_ / ("www/" + std::string(rel)); }
  // The access log's lines ("PUT /sync/halvaran-vault.enc 409") in the order the requests
  // began, once it has at least `count` of them: Apache writes a line after the answer has
  // gone, from whichever thread served it, so the client may have the answer first and the
  // lines may stand out of order. Waits at most 10 seconds.
  std::vector<std::string> access(std::size_t count) const {
    std::vector<std::pair<long long, std::string>> lines;
    for (int i = 0; i < 400; ++i) {
      lines.clear();
      std::istringstream in(log("access.log"));
      for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        if (space != std::string::npos) lines.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(std::move(l.second));
    return out;
  }

 private:
  std::string log(const char* name) const {
    std::error_code ec;
    return std::filesystem::exists(tmp_ / name, ec) ? read_text_file(tmp_ / name) : std::string();
  }
  TempDir tmp_{"halvaran-apache"};
  int port_ = 0;
  Daemon daemon_;
};

}  // namespace hv::test
