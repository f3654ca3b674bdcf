#include "support/sftp_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <thread>

#include "lib/one_shot.h"

extern char** environ;

namespace hv::test {

struct ProcessTransport::Pipes {
  asio::posix::stream_descriptor rd;
  asio::posix::stream_descriptor wr;
  std::atomic<bool> closed{false};
  Pipes(asio::any_io_executor ex, int r, int w) : rd(ex, r), wr(ex, w) {}
};

AppResult<std::unique_ptr<ProcessTransport>> ProcessTransport::spawn(const std::vector<std::string>& argv) {
  // A child that dies must surface as an error on write, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hide
  // the end of the stream. The dup2 actions below give the child copies without the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return unexpected(AppError::io_errno(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return unexpected(AppError::io_errno(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // There is no PATH search here, so argv[0] must be a path and argv must not be empty.
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The child's ends are closed in the parent next. If from_child[1] stayed open here, reads would
  // never see the end after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return unexpected(AppError::io_errno(rc));
  }
  auto pipes = std::make_shared<Pipes>(Runtime::global().executor(), from_child[0], to_child[1]);
  return std::unique_ptr<ProcessTransport>(new ProcessTransport(std::move(pipes), pid));
}

// The wait blocks until the child has ended. Until then its pid cannot be reused, so the signals
// sent here and in close() reach the right process.
ProcessTransport::~ProcessTransport() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Ending the child ends both pipes from its side, so no descriptor is touched from a
// thread other than the one using it; the descriptors close with the transport.
void ProcessTransport::close() {
  // The exchange lets only the first close send the signal.
  if (!pipes_->closed.exchange(true)) ::kill(pid_, SIGKILL);
}

Task<AppResult<void>> ProcessTransport::write(std::vector<std::uint8_t> bytes) {
  boost::system::error_code ec;
  // `bytes` is a by-value parameter kept in the coroutine frame, so the buffer outlives the
  // suspension.
  co_await asio::async_write(pipes_->wr, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(AppError::io(ec.message()));
  co_return AppResult<void>();
}

Task<AppResult<std::vector<std::uint8_t>>> ProcessTransport::read_some() {
  std::vector<std::uint8_t> buf(256 * 1024);
  boost::system::error_code ec;
  auto n = co_await pipes_->rd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  // End of data is reported as an empty vector, not as an error.
  if (ec == asio::error::eof) co_return std::vector<std::uint8_t>();
  if (ec) co_return unexpected(AppError::io(ec.message()));
  buf.resize(n);
  co_return buf;
}

Task<AppResult<std::unique_ptr<SftpTransport>>> PipeSftpHost::open_sftp_stream(std::chrono::milliseconds) {
  {
    std::lock_guard lk(mu_);
    if (!fail_next_.empty()) {
      // Taken out as it is used, so only one open fails per call of fail_next_open.
      auto text = std::exchange(fail_next_, std::string());
      co_return unexpected(AppError::ssh(text));
    }
  }
  std::vector<std::string> argv;
  {
    std::lock_guard lk(mu_);
    // Copied, so the spawn runs without the lock and set_server affects later streams only.
    argv = server_;
  }
  auto t = ProcessTransport::spawn(argv);
  if (!t) co_return unexpected(AppError::ssh(t.error().message()));
  // Counted only after a successful spawn; refused opens leave the number as it was.
  ++streams_;
  {
    std::lock_guard lk(mu_);
    pids_.push_back((*t)->pid());
  }
  co_return std::unique_ptr<SftpTransport>(std::move(*t));
}

Task<AppResult<std::string>> PipeSftpHost::exec_with_timeout(std::string command, std::chrono::milliseconds) {
  ++execs_;
  if (exec_) co_return co_await exec_(std::move(command));
  // On a thread of its own: the command may block for as long as it likes.
  auto result = std::make_shared<OneShot<AppResult<std::string>>>();
  // The detached thread shares ownership of the result and has its own copy of the command, so
  // neither depends on this coroutine's frame.
  std::thread([result, command] { result->set(run_local_command(command)); }).detach();
  co_return std::move(**co_await result->wait());
}

std::vector<pid_t> PipeSftpHost::server_pids() const {
  std::lock_guard lk(mu_);
  return pids_;
}

void PipeSftpHost::set_server(std::vector<std::string> argv) {
  std::lock_guard lk(mu_);
  server_ = std::move(argv);
}

void PipeSftpHost::fail_next_open(std::string text) {
  std::lock_guard lk(mu_);
  fail_next_ = std::move(text);
}

AppResult<std::string> run_local_command(const std::string& command) {
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return unexpected(AppError::ssh("cannot start the command"));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  // The exit status is not passed on: a command that fails still yields whatever it printed.
  return out;
}

}  // namespace hv::test
