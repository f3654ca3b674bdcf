// The SFTP version 3 client: one session over a byte stream (the "sftp" subsystem of an
// SSH session channel, or a pipe to a local sftp-server in tests), shared by any number
// of tasks at once. Each request gets an id and a slot in the table of pending requests;
// one reader task hands every reply to the slot its id names, so callers overlap freely
// and a transfer keeps many reads or writes of one file in flight.
//
// Failures are `AppError::sftp` with the texts the rest of the program tests for: a
// server status reads "{status name}: {server message}"; a dead stream reads
// "Connection lost: ..." for every request, pending or new; the client's own conditions
// read "Unexpected packet", "Timeout", "Bad message: ...", "Limit exceeded: ..." and
// "Handle limit reached". A server that goes silent fails the waiting requests with
// "Timeout" and leaves the session open (its late replies are dropped).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sftp/packet.h"

namespace hv {

// The byte stream a session runs on. Reads come from one reader task only, and the client
// never has two writes outstanding; `close` may come from any thread at any time.
class SftpTransport {
 public:
  virtual ~SftpTransport() = default;
  // Sends every byte; waits while the peer cannot take more.
  virtual Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) = 0;
  // The next bytes received; an empty vector at the end of the stream.
  virtual Task<AppResult<std::vector<std::uint8_t>>> read_some() = 0;
  // The reader can do nothing with fewer than `bytes` more (the rest of a packet it has
  // begun): a transport may wait for them before read_some returns. A hint.
  virtual void expect_bytes(std::size_t /*bytes*/) {}
  // Ends the stream; a read in progress finishes (with an error or the end).
  virtual void close() = 0;
};

struct SftpOptions {
  // How long start-up (VERSION and the limits answer) may take.
  std::chrono::milliseconds startup_timeout{std::chrono::seconds(30)};
  // Waiting requests fail with "Timeout" once the server has sent nothing for this long
  // (a slow transfer that keeps receiving is never cut off). Zero waits for ever.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Requests kept in flight by one pipelined read or write of a file.
  std::size_t pipeline_depth = 64;
  // Request sizes when the server announces no limits; with limits the server's maximum
  // is used, capped at `max_chunk`.
  std::uint32_t default_chunk = 32 * 1024;
  std::uint32_t max_chunk = 255 * 1024;
  // Writes go in smaller requests than reads: sftp-server takes in a whole request before
  // it writes it out, so small requests overlap the network and the disk (measured on
  // loopback: 32 KiB about 15% faster than 255 KiB), and 64 of them still fill sshd's
  // 2 MiB channel window on a long path.
  std::uint32_t write_chunk = 32 * 1024;
};

namespace sftp {
class ClientCore;
}

class SftpSession {
 public:
  using Attrs = sftp::Attrs;
  using NameEntry = sftp::NameEntry;

  // Exchanges versions (and asks for the server's limits when it offers them). The
  // transport is given up on failure.
  static Task<AppResult<std::shared_ptr<SftpSession>>> start(std::unique_ptr<SftpTransport> transport,
                                                           SftpOptions options = {});
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  // False once the stream has ended or failed; every request then fails at once.
  bool alive() const;
  std::uint32_t server_version() const;
  bool has_extension(std::string_view name) const;
  std::optional<sftp::Limits> limits() const;
  // The request sizes pipelined transfers use.
  std::uint32_t read_chunk() const;
  std::uint32_t write_chunk() const;

  // The first name of the NAME reply; one without names fails with "no file".
  Task<AppResult<std::string>> realpath(std::string path);
  Task<AppResult<Attrs>> stat(std::string path);
  Task<AppResult<Attrs>> lstat(std::string path);
  Task<AppResult<Attrs>> fstat(std::string handle);
  Task<AppResult<void>> setstat(std::string path, Attrs attrs);
  Task<AppResult<void>> fsetstat(std::string handle, Attrs attrs);
  Task<AppResult<void>> mkdir(std::string path, Attrs attrs = {});
  Task<AppResult<void>> rmdir(std::string path);
  Task<AppResult<void>> remove(std::string path);
  Task<AppResult<void>> rename(std::string from, std::string to);
  // Replaces an existing target (needs "posix-rename@openssh.com").
  Task<AppResult<void>> posix_rename(std::string from, std::string to);
  Task<AppResult<std::string>> readlink(std::string path);
  Task<AppResult<void>> symlink(std::string link_path, std::string target);

  // Handles are the server's opaque bytes. Each open handle counts against the server's
  // announced handle limit until `close` answers.
  Task<AppResult<std::string>> open(std::string path, std::uint32_t pflags, Attrs attrs = {});
  Task<AppResult<std::string>> opendir(std::string path);
  Task<AppResult<void>> close(std::string handle);
  // Up to `len` bytes at `offset`; an empty vector at the end of the file.
  Task<AppResult<std::vector<std::uint8_t>>> read(std::string handle, std::uint64_t offset, std::uint32_t len);
  Task<AppResult<void>> write(std::string handle, std::uint64_t offset, std::span<const std::uint8_t> data);
  // One batch of entries; an empty vector at the end of the folder.
  Task<AppResult<std::vector<NameEntry>>> readdir(std::string handle);
  // Needs "fsync@openssh.com".
  Task<AppResult<void>> fsync(std::string handle);

  // The whole folder, in the server's order: open, read to the end, close.
  Task<AppResult<std::vector<NameEntry>>> read_dir(std::string path);

  // Reads an open file from `offset` to its end with many requests in flight. `sink`
  // receives every piece with its offset (pieces may arrive out of order when the server
  // answers a request short); an error from it ends the read. Returns the bytes read.
  using ReadSink = std::function<AppResult<void>(std::uint64_t offset, std::span<const std::uint8_t> data)>;
  Task<AppResult<std::uint64_t>> read_pipelined(std::string handle, std::uint64_t offset, ReadSink sink);

  // Writes to an open file from `offset` with many requests in flight. `source` fills
  // the buffer it is given (at most write_chunk() bytes) and returns how many bytes it put
  // there, 0 at the end. Returns the bytes written.
  using WriteSource = std::function<AppResult<std::size_t>(std::span<std::uint8_t> buffer)>;
  Task<AppResult<std::uint64_t>> write_pipelined(std::string handle, std::uint64_t offset, WriteSource source);

  // The same with a sink or source that may await (local file steps on the blocking pool).
  // Requests already sent stay in flight while it waits.
  using AsyncReadSink =
      std::function<Task<AppResult<void>>(std::uint64_t offset, std::span<const std::uint8_t> data)>;
  Task<AppResult<std::uint64_t>> read_pipelined_async(std::string handle, std::uint64_t offset, AsyncReadSink sink);
  using AsyncWriteSource = std::function<Task<AppResult<std::size_t>>(std::span<std::uint8_t> buffer)>;
  Task<AppResult<std::uint64_t>> write_pipelined_async(std::string handle, std::uint64_t offset,
                                                       AsyncWriteSource source);

 private:
  explicit SftpSession(std::shared_ptr<sftp::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<sftp::ClientCore> core_;
};

}  // namespace hv
