// A local OpenSSH sftp-server spoken to over pipes: the SFTP peer of the client's tests
// and benchmarks where no SSH transport is needed. Also a test double of the connection
// as the SFTP side sees it (`PipeSftpHost`), whose "server" is this machine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sftp/session.h"
#include "support/run_task.h"

namespace hv::test {

inline constexpr const char* kSftpServerPath = "/usr/lib/openssh/sftp-server";

// The stream to one child process: its standard input and output. Closing the stream
// closes both pipes; the child is reaped when the transport goes.
class ProcessTransport : public SftpTransport {
 public:
  // Starts `argv[0]` with the rest as arguments; its error output is dropped.
  static AppResult<std::unique_ptr<ProcessTransport>> spawn(const std::vector<std::string>& argv);
  ~ProcessTransport() override;

  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) override;
  Task<AppResult<std::vector<std::uint8_t>>> read_some() override;
  void close() override;

  pid_t pid() const { return pid_; }

 private:
  struct Pipes;
  ProcessTransport(std::shared_ptr<Pipes> p, pid_t pid) : pipes_(std::move(p)), pid_(pid) {}
  std::shared_ptr<Pipes> pipes_;
  pid_t pid_;
};

// A connection double: sessions are local sftp-server processes (their pids are kept so
// that a test can kill one), exec runs the command with /bin/sh on this machine unless
// the test supplies its own.
class PipeSftpHost : public SftpHost {
 public:
  using Exec = std::function<Task<AppResult<std::string>>(std::string)>;
  explicit PipeSftpHost(bool shell = true, Exec exec = {}) : shell_(shell), exec_(std::move(exec)) {}

  SftpSessionSlot& sftp_slot() override { return slot_; }
  OwnerNamesSlot& owner_names_slot() override { return names_; }
  bool has_shell() const override { return shell_; }
  Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_stream(std::chrono::milliseconds limit) override;
  Task<AppResult<std::string>> exec_with_timeout(std::string command, std::chrono::milliseconds limit) override;

  int streams_opened() const { return streams_; }
  int execs_run() const { return execs_; }
  std::vector<pid_t> server_pids() const;
  // Makes the next stream fail to open with this SSH error text.
  void fail_next_open(std::string text);
  // Runs this program instead of sftp-server for every later stream.
  void set_server(std::vector<std::string> argv);

 private:
  SftpSessionSlot slot_;
  OwnerNamesSlot names_;
  bool shell_;
  Exec exec_;
  std::atomic<int> streams_{0};
  std::atomic<int> execs_{0};
  mutable std::mutex mu_;
  std::vector<pid_t> pids_;
  std::string fail_next_;
  std::vector<std::string> server_{kSftpServerPath};
};

// Runs a command with /bin/sh -c and returns its standard output (on the blocking pool).
AppResult<std::string> run_local_command(const std::string& command);

// True while the host's session slot holds an open session.
inline bool slot_holds_session(SftpHost& host) {
  return run_task([&]() -> Task<bool> { co_return bool(*co_await host.sftp_slot().lock()); }());
}

}  // namespace hv::test
