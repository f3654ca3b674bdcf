// Helpers of the host-key and transport tests: a temporary HOME, keys made by ssh-keygen
// and read as we read them, and OpenSSH's tools run as child processes.
#pragma once

#include "fixtures/subprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "ssh/known_hosts.h"

namespace hv::test {

namespace fs = std::filesystem;

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command; its standard output (and standard error with `merge`) and status.
struct RunResult {
  int status = -1;
  std::string out;
};
inline RunResult run(const std::string& cmd, bool merge = false) {
  RunResult r;
  FILE* p = ::popen((cmd + (merge ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}
inline void spit(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// A folder of its own for one test, removed afterwards.
inline fs::path fresh_dir(const std::string& tag) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path d = fs::temp_directory_path() /
               ("hv-" + tag + "-" + std::to_string(::getpid()) + "-" + (info ? std::string(info->name()) : "x"));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Points HOME at a temporary folder for the life of the object.
class TempHome {
 public:
  explicit TempHome(const std::string& tag = "home") : dir_(fresh_dir(tag)) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path known_hosts() const { return dir_ / ".ssh" / "known_hosts"; }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// A key made by ssh-keygen: its files and the public key as we read it.
struct GeneratedKey {
  fs::path private_path;
  std::string public_line;  // "type base64 comment"
  known_hosts::HostKey key;
};
inline GeneratedKey make_key(const fs::path& dir, const std::string& name, const std::string& type) {
  GeneratedKey g;
  g.private_path = dir / name;
  std::string bits = type == "rsa" ? " -b 2048" : type == "ecdsa384" ? " -b 384" : "";
  std::string t = type == "ecdsa384" ? "ecdsa" : type;
  auto r = run("ssh-keygen -q -t " + t + bits + " -N '' -C test -f " + shell_quote(g.private_path.string()));
  EXPECT_EQ(r.status, 0) << "ssh-keygen failed for " << type;
  g.public_line = slurp(g.private_path.string() + ".pub");
  std::istringstream in(g.public_line);
  std::string kt, b64;
  in >> kt >> b64;
  auto blob = base64_decode(b64);
  EXPECT_TRUE(blob.has_value());
  if (blob) {
    auto k = known_hosts::key_from_blob(*blob);
    EXPECT_TRUE(k.has_value());
    if (k) g.key = *k;
  }
  return g;
}

inline std::uint16_t free_port() { return static_cast<std::uint16_t>(free_tcp_port()); }

// Whether the last reference to what `weak` watches goes within `limit` (for a session
// actor: its destructor has closed the session and ends its thread).
template <class T>
bool released_within(const std::weak_ptr<T>& weak, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace hv::test
