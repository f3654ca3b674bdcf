// Session logs: local files into which everything a terminal connection shows is copied
// while the log is open, raw (the bytes as sent) or clean (plain text lines, optionally time
// stamped). The open logs live in one process-wide registry keyed by connectionId behind a
// blocking mutex. The web UI starts and stops logs through the log_* commands; the SSH
// session loops, the serial readers and the assistant's echo feed them through
// append_session_log, and closing a connection ends its log through close_session_log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/json_reader.h"
#include "logging/line_cleaner.h"

namespace hv {

// Copies one chunk of terminal output into the connection's open log; does nothing when the
// connection has no open log. Never fails.
void append_session_log(const std::string& connection_id, std::span<const std::uint8_t> chunk);
// Writes the unfinished line and the footer, closes the file and forgets the log; does
// nothing when the connection has no open log. Never fails.
void close_session_log(const std::string& connection_id);

// A file writer with an 8,192-byte buffer that owns its descriptor. Every append to a log
// ends with a flush, so the buffer only gathers the pieces of one append.
class LogWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit LogWriter(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter();

  // Both return the errno of a failed write (0 on success). Data that could not be written
  // is dropped, so a failing disk never makes the buffer grow or replays old output later.
  int write(std::string_view data);
  int flush();

 private:
  int write_fd(std::string_view data);
  int fd_;
  std::string buf_;
};

struct LogEntry {
  std::unique_ptr<LogWriter> writer;
  std::filesystem::path path;
  std::optional<LineCleaner> clean;  // absent in raw mode
  std::uint64_t bytes = 0;           // handed to the writer since the start, header included
  std::int64_t started_at = 0;       // Unix milliseconds
  bool timestamps = false;
};

// What the web UI sees of one log.
struct LogStatus {
  std::string path;
  std::uint64_t bytes = 0;
  std::int64_t started_at = 0;
  bool raw = false;
};
OrderedJson to_json(const LogStatus& s);

// The open logs of the process. An operation aborted by a fault while it holds the lock
// marks the registry broken for good: its entries may be half-updated, so it is no longer
// used (appends and closes do nothing, statuses are empty, starts fail).
class LogRegistry {
 public:
  static LogRegistry& global();

  // Inserts an entry, closing (without footer) any entry of the connection. Fails when the
  // registry is broken; the entry is then dropped and its file closed.
  AppResult<LogStatus> insert(const std::string& connection_id, LogEntry entry);
  void append(const std::string& connection_id, std::span<const std::uint8_t> chunk);
  void close(const std::string& connection_id);
  std::map<std::string, LogStatus> statuses();
  bool broken();

  // Marks the registry broken; tests use it to check what a broken registry does.
  void mark_broken_for_test();
  // Drops every entry and clears the broken mark; tests only.
  void reset_for_test();

 private:
  template <class F>
  void locked(F&& f);
  std::mutex mu_;
  bool broken_ = false;
  std::map<std::string, LogEntry> entries_;
};

constexpr std::string_view kLogRegistryUnusable = "The log registry is unusable.";

// The header and footer lines, for the given local date and time text.
std::string log_header(std::string_view title, std::string_view local_time);
std::string log_footer(std::string_view local_time);
// Local time of a Unix instant in seconds, formatted with strftime.
std::string format_local_time(std::int64_t unix_seconds, const char* format);

// The bodies of the log commands (the command layer reads the arguments).
AppResult<LogStatus> log_start(const std::string& connection_id, const std::string& path, bool raw, bool timestamps,
                               const std::string& title);
void log_stop(const std::string& connection_id);
AppResult<void> log_check_dir(const std::string& dir);
AppResult<std::string> log_suggest_path(const std::string& dir, const std::string& name, const std::string& stamp);

// One part of a log file name: Windows-unsafe characters replaced, blanks trimmed, dots at
// the end removed, at most 64 characters; "session" when nothing usable is left.
std::string clean_log_name_part(std::string_view text);
// Each character a Windows file name cannot hold (" * / : < > ? \ | and U+0000-U+001F)
// becomes "-"; one character in, one out. Names stay portable to every system the logs
// may be copied to.
std::string replace_file_name_chars(std::string_view text);

}  // namespace hv
