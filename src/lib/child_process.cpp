#include "lib/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "lib/unique_fd.h"

extern char** environ;

namespace hv {

struct ChildProcess::Shared {
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid where the kernel has no pidfd: the wait then polls
  std::mutex mu;
  std::optional<ChildExit> outcome;  // set once reaped
  bool waiting = false;
};

namespace {

using namespace std::chrono_literals;

// The interval of the polling wait, used only without a pidfd.
constexpr auto kPollInterval = 50ms;

ChildExit decode(const siginfo_t& info) {
  ChildExit e;
  if (info.si_code == CLD_EXITED) e.code = info.si_status;
  else e.signal = info.si_status;
  return e;
}

// Reaps the child if it has ended. Nothing while it runs; the errno when it cannot be
// waited for (ECHILD when something else reaped it). The caller holds `mu`.
Expected<std::optional<ChildExit>, int> reap_if_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return std::optional<ChildExit>{};
      return std::optional<ChildExit>(decode(info));
    }
    if (errno != EINTR) return unexpected(errno);
  }
}

// Everything runs with default signal handling and an empty mask, whatever this process
// set for itself (the runtime may ignore SIGPIPE); the child leads a new process group.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // Descriptors this process holds open (sockets, files, pipes of other children) are
    // none of the program's business, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
  return fmt::format("signal {}", sig);
}

Expected<ChildProcess, int> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return unexpected(ENOENT);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnAttributes setup;
  pid_t pid = -1;
  // glibc reports a program that cannot be executed here, not as an exit status later.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return unexpected(rc);

  auto s = std::make_shared<Shared>();
  s->pid = pid;
  // Our unreaped child: its pid cannot name anyone else yet.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) s->pidfd.reset(static_cast<int>(fd));
  return ChildProcess(std::move(s));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

pid_t ChildProcess::pid() const { return s_ ? s_->pid : -1; }

bool ChildProcess::running() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return !s_->outcome;
}

bool ChildProcess::signal_group(int sig) {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->outcome) return false;
  return ::kill(-s_->pid, sig) == 0;
}

Task<Expected<ChildExit, int>> ChildProcess::wait() {
  auto s = s_;
  if (!s) co_return unexpected(ECHILD);
  {
    std::lock_guard lk(s->mu);
    if (s->outcome) co_return *s->outcome;
    s->waiting = true;
  }
  auto ex = co_await asio::this_coro::executor;
  if (s->pidfd) {
    // A pidfd turns readable when the process ends; the runtime's reactor watches it.
    int fd = ::fcntl(s->pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      asio::posix::stream_descriptor watch(ex, fd);
      boost::system::error_code ec;
      co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (s->outcome) co_return *s->outcome;
      auto r = reap_if_ended(s->pid);
      if (!r) {
        s->waiting = false;
        co_return unexpected(r.error());
      }
      if (*r) {
        s->outcome = **r;
        s->waiting = false;
        co_return **r;
      }
    }
    // Only without a pidfd (or should it wake early): look again a little later.
    co_await sleep_for(kPollInterval);
  }
}

void ChildProcess::release() {
  auto s = std::move(s_);
  if (!s) return;
  std::lock_guard lk(s->mu);
  if (s->outcome) return;
  ::kill(-s->pid, SIGKILL);
  // A wait in progress reaps it; otherwise a blocking thread does, so that no zombie stays.
  if (s->waiting) return;
  Runtime::global().blocking().submit([s] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    std::lock_guard lk2(s->mu);
    s->outcome = decode(info);
  });
}

}  // namespace hv
