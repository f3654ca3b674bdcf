// What the benchmarks against OpenSSH's client over a master connection share: running a
// program without a shell, the `ssh` command line for the sshd fixture, and the figures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

extern char** environ;

namespace hv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// Runs a program (no shell in between) and waits for it; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `ssh` with the fixture's key, no configuration file and no host key check, through the
// master connection at `control`.
inline std::vector<std::string> ssh_argv(const hv::test::SshdFixture& s, const fs::path& control,
                                  std::vector<std::string> tail) {
  std::vector<std::string> argv = {"ssh",
                                   "-F",
                                   "/dev/null",
                                   "-i",
                                   s.private_key_path().string(),
                                   "-p",
                                   std::to_string(s.port()),
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-o",
                                   "ControlPath=" + control.string()};
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value below which `q` of the samples lie (nearest rank).
inline double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// Both sides of such a benchmark: a scratch HOME, the sshd fixture, OpenSSH's master
// connection to it (up before any clock runs) and our own connection without a shell, like
// the master.
class ClientPair {
 public:
  ClientPair() {
    home_ = fs::temp_directory_path() / fmt::format("hv-bench-home-{}", ::getpid());
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    control_ = home_ / "master.sock";
    server_ = std::make_unique<hv::test::SshdFixture>();
    target_ = fmt::format("{}@{}", server_->user(), server_->host());
    if (run(ssh_argv(*server_, control_,
                     {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-N", "-f", target_})) != 0)
      die("the OpenSSH master connection did not start");
    app_.set_handle(shell_);
    hv::Json params = hv::test::key_login_params(*server_);
    params["shell"] = false;
    auto a = hv::test::invoke(app_, "ssh_connect", {{"params", params}});
    if (!a.ok) die("ssh_connect failed: " + a.error());
    id_ = a.value.at("connectionId").get<std::string>();
  }
  ~ClientPair() {
    hv::test::invoke(app_, "ssh_disconnect", {{"connectionId", id_}});
    run(ssh_argv(*server_, control_, {"-O", "exit", target_}));
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  ClientPair(const ClientPair&) = delete;
  ClientPair& operator=(const ClientPair&) = delete;

  // `ssh host COMMAND` through the master.
  std::vector<std::string> openssh_command(const std::string& command) const {
    return ssh_argv(*server_, control_, {"-o", "ControlMaster=no", target_, command});
  }
  hv::Application& app() { return app_; }
  const std::string& connection_id() const { return id_; }
  const hv::test::SshdFixture& server() const { return *server_; }

 private:
  fs::path home_, control_;
  std::unique_ptr<hv::test::SshdFixture> server_;
  std::string target_;
  std::shared_ptr<hv::test::RecordingShell> shell_ = std::make_shared<hv::test::RecordingShell>();
  hv::Application app_;
  std::string id_;
};

}  // namespace hv::bench
