// How fast a busy terminal reaches the web UI: a remote `cat` of a 256 MiB text file in the
// interactive shell of an ssh_connect session, delivered as "ssh://data" events, against
// OpenSSH's `ssh -tt host cat file > /dev/null` (also through a terminal) on the same
// server in the same run. Also the time from ssh_connect to the first prompt byte against
// `ssh -tt host exit`.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fixtures/sshd_fixture.h"
#include "app/application.h"
#include "bench_mode.h"
#include "lib/encoding.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the terminal's bytes instead of keeping them, and notices the end marker. Output is
// emitted from runtime workers while the main thread resets and reads the count (the prompt
// may still be arriving then), so the count and the tail are kept under a lock; the times
// are written before the flag that publishes them.
class CountingShell : public hv::test::RecordingShell {
 public:
  explicit CountingShell(std::string marker) : marker_(std::move(marker)) {}
  hv::Expected<void, std::string> emit(std::string_view event, const hv::OrderedJson& payload) override {
    if (event != "ssh://data") return {};
    auto bytes = hv::base64_decode(payload.at("data").get_ref<const std::string&>());
    if (!bytes) return {};
    std::lock_guard lk(mu_);
    if (!first_) first_at_ = Clock::now(), first_ = true;
    bytes_ += bytes->size();
    tail_.append(bytes->begin(), bytes->end());
    if (tail_.find(marker_) != std::string::npos && !done_) {
      done_at_ = Clock::now();
      done_ = true;
    }
    if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    return {};
  }
  void reset() {
    std::lock_guard lk(mu_);
    bytes_ = 0;
    done_ = false;
    tail_.clear();
  }
  std::size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  std::atomic<bool> first_{false}, done_{false};
  Clock::time_point first_at_, done_at_;

 private:
  std::mutex mu_;
  std::size_t bytes_ = 0;
  std::string marker_;
  std::string tail_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ssh_command(const hv::test::SshdFixture& s, const std::string& remote) {
  return fmt::format(
      "ssh -tt -F /dev/null -i {} -p {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o LogLevel=ERROR {}@{} {} > /dev/null 2>&1 < /dev/null",
      s.private_key_path().string(), s.port(), s.user(), s.host(), remote);
}

}  // namespace

int main() {
  const std::size_t kFileBytes = hv::bench::bench_bytes(256u * 1024 * 1024);
  auto home = fs::temp_directory_path() / fmt::format("hv-bench-home-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  // A text file the test account can read.
  auto file = fs::temp_directory_path() / fmt::format("hv-bench-{}.txt", ::getpid());
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    for (std::size_t n = 0; n < kFileBytes; n += block.size()) out.write(block.data(), block.size());
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  hv::test::SshdFixture server;

  // OpenSSH.
  auto t0 = Clock::now();
  int rc = std::system(ssh_command(server, "exit").c_str());
  double openssh_connect = seconds(Clock::now() - t0);
  t0 = Clock::now();
  rc |= std::system(ssh_command(server, "cat " + file.string()).c_str());
  double openssh_cat = seconds(Clock::now() - t0);
  if (rc != 0) std::fprintf(stderr, "warning: ssh exited with a failure status\n");

  // Ours.
  auto shell = std::make_shared<CountingShell>("done-42");
  hv::Application app;
  app.set_handle(shell);
  hv::Json params = hv::test::key_login_params(server);
  params["cols"] = 200;
  params["rows"] = 50;
  t0 = Clock::now();
  auto a = hv::test::invoke(app, "ssh_connect", {{"params", params}});
  if (!a.ok) {
    std::fprintf(stderr, "ssh_connect failed: %s\n", a.error().c_str());
    return 1;
  }
  auto id = a.value.at("connectionId").get<std::string>();
  while (!shell->first_ && Clock::now() - t0 < 30s) std::this_thread::sleep_for(100us);
  double ours_connect = seconds(shell->first_at_ - t0);
  std::this_thread::sleep_for(300ms);  // let the prompt settle

  shell->reset();
  t0 = Clock::now();
  hv::test::invoke(app, "ssh_write", {{"connectionId", id}, {"data", "cat " + file.string() + "; echo done-$((6*7))\n"}});
  while (!shell->done_ && Clock::now() - t0 < 600s) std::this_thread::sleep_for(1ms);
  double ours_cat = seconds(shell->done_at_ - t0);
  std::size_t delivered = shell->bytes();
  hv::test::invoke(app, "ssh_disconnect", {{"connectionId", id}});

  std::error_code ec;
  fs::remove(file, ec);
  fs::remove_all(home, ec);

  const double mb = kFileBytes / 1e6;
  std::printf("delivered %zu bytes for a %zu-byte file\n", delivered, kFileBytes);
  std::printf("connect_to_first_prompt_byte: ours %.3f s, openssh (ssh -tt host exit) %.3f s, ratio %.2f\n",
              ours_connect, openssh_connect, openssh_connect / ours_connect);
  std::printf("terminal_throughput: ours %.1f MB/s, openssh %.1f MB/s, ratio %.2f\n", mb / ours_cat, mb / openssh_cat,
              (mb / ours_cat) / (mb / openssh_cat));
  return 0;
}
