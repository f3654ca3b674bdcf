#include "logging/session_log.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/fs_util.h"
#include "lib/encoding.h"

namespace hv {

namespace fs = std::filesystem;

// ---- writer ---------------------------------------------------------------------------

LogWriter::~LogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

int LogWriter::write_fd(std::string_view data) {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int LogWriter::write(std::string_view data) {
  int err = 0;
  if (buf_.size() + data.size() > kBufferSize) err = flush();
  if (data.size() >= kBufferSize) {
    int e = write_fd(data);
    return err ? err : e;
  }
  buf_.append(data);
  return err;
}

int LogWriter::flush() {
  if (buf_.empty()) return 0;
  int err = write_fd(buf_);
  buf_.clear();
  return err;
}

// ---- time and the fixed lines -----------------------------------------------------------

std::string format_local_time(std::int64_t unix_seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string log_header(std::string_view title, std::string_view local_time) {
  return fmt::format("--- Halvaran log: {} --- started {} ---\n", title.empty() ? "session" : title, local_time);
}

std::string log_footer(std::string_view local_time) {
  return fmt::format("\n--- Halvaran log closed {} ---\n", local_time);
}

namespace {

constexpr const char* kDateTime = "%Y-%m-%d %H:%M:%S";
constexpr const char* kClock = "%H:%M:%S";

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds of a millisecond instant, rounded down also before 1970.
std::int64_t seconds_of(std::int64_t millis) {
  return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

}  // namespace

// ---- registry -------------------------------------------------------------------------

OrderedJson to_json(const LogStatus& s) {
  OrderedJson j;
  j["path"] = s.path;
  j["bytes"] = s.bytes;
  j["startedAt"] = s.started_at;
  j["raw"] = s.raw;
  return j;
}

namespace {
LogStatus status_of(const LogEntry& e) {
  return LogStatus{e.path.string(), e.bytes, e.started_at, !e.clean.has_value()};
}
}  // namespace

LogRegistry& LogRegistry::global() {
  static LogRegistry registry;
  return registry;
}

// Runs `f` under the lock unless the registry is broken. Nothing escapes: a fault inside
// leaves the entries in an unknown state, so the registry is marked broken instead.
template <class F>
void LogRegistry::locked(F&& f) {
  std::lock_guard lk(mu_);
  if (broken_) return;
  try {
    f();
  } catch (...) {
    broken_ = true;
  }
}

AppResult<LogStatus> LogRegistry::insert(const std::string& connection_id, LogEntry entry) {
  std::optional<LogStatus> status;
  std::optional<LogEntry> replaced;
  locked([&] {
    LogStatus st = status_of(entry);
    auto it = entries_.find(connection_id);
    if (it != entries_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      entries_.emplace(connection_id, std::move(entry));
    }
    status = std::move(st);
  });
  // A replaced entry (another start won the race since our close) ends without a footer,
  // and so does ours when the registry is broken; both files are closed outside the lock.
  replaced.reset();
  if (!status) return unexpected(AppError::other(std::string(kLogRegistryUnusable)));
  return *status;
}

void LogRegistry::append(const std::string& connection_id, std::span<const std::uint8_t> chunk) {
  locked([&] {
    auto it = entries_.find(connection_id);
    if (it == entries_.end()) return;
    LogEntry& e = it->second;
    if (!e.clean) {
      e.bytes += chunk.size();
      (void)e.writer->write(as_chars(chunk));
    } else {
      std::optional<std::string> stamp;
      if (e.timestamps) stamp = format_local_time(seconds_of(unix_millis_now()), kClock);
      std::string out;
      out.reserve(chunk.size());
      e.clean->feed(chunk, stamp ? std::optional<std::string_view>(*stamp) : std::nullopt, out);
      e.bytes += out.size();
      (void)e.writer->write(out);
    }
    // Write failures are ignored: the log stays open and the next chunk is tried as usual.
    (void)e.writer->flush();
  });
}

void LogRegistry::close(const std::string& connection_id) {
  locked([&] {
    auto it = entries_.find(connection_id);
    if (it == entries_.end()) return;
    LogEntry e = std::move(it->second);
    entries_.erase(it);
    if (e.clean) {
      std::string out;
      e.clean->finish(out);
      e.bytes += out.size();
      (void)e.writer->write(out);
    }
    std::string footer = log_footer(format_local_time(seconds_of(unix_millis_now()), kDateTime));
    e.bytes += footer.size();
    (void)e.writer->write(footer);
    (void)e.writer->flush();
    // `e` goes out of scope here, under the lock, which closes the file.
  });
}

std::map<std::string, LogStatus> LogRegistry::statuses() {
  std::map<std::string, LogStatus> out;
  locked([&] {
    for (const auto& [id, e] : entries_) out.emplace(id, status_of(e));
  });
  return out;
}

bool LogRegistry::broken() {
  std::lock_guard lk(mu_);
  return broken_;
}

void LogRegistry::mark_broken_for_test() {
  std::lock_guard lk(mu_);
  broken_ = true;
}

void LogRegistry::reset_for_test() {
  std::lock_guard lk(mu_);
  entries_.clear();
  broken_ = false;
}

void append_session_log(const std::string& connection_id, std::span<const std::uint8_t> chunk) {
  LogRegistry::global().append(connection_id, chunk);
}

void close_session_log(const std::string& connection_id) { LogRegistry::global().close(connection_id); }

// ---- command bodies ---------------------------------------------------------------------

AppResult<LogStatus> log_start(const std::string& connection_id, const std::string& path, bool raw, bool timestamps,
                               const std::string& title) {
  close_session_log(connection_id);

  fs::path p(path);
  fs::path parent = p.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return unexpected(AppError::io(ec));
  }
  // 0600: a log holds terminal output, which can include secrets typed at prompts. An
  // existing file keeps its own mode; the new log follows its content.
  // A FIFO or a device at the path would block the open or swallow the log: only a regular
  // file (new or existing) is written.
  HV_TRY(file, open_regular_file(p, O_WRONLY | O_APPEND | O_CREAT, 0600));
  auto writer = std::make_unique<LogWriter>(file.fd.release());

  std::int64_t started = unix_millis_now();
  std::string header = log_header(title, format_local_time(seconds_of(started), kDateTime));
  int err = writer->write(header);
  if (!err) err = writer->flush();
  if (err) return unexpected(AppError::io_errno(err));

  LogEntry entry;
  entry.writer = std::move(writer);
  entry.path = p;
  if (!raw) entry.clean.emplace();
  entry.bytes = header.size();
  entry.started_at = started;
  entry.timestamps = timestamps;
  return LogRegistry::global().insert(connection_id, std::move(entry));
}

void log_stop(const std::string& connection_id) { close_session_log(connection_id); }

AppResult<void> log_check_dir(const std::string& dir) {
  fs::path d(dir);
  std::error_code ec;
  if (!d.empty()) {
    fs::create_directories(d, ec);
    if (ec) return unexpected(AppError::io(ec));
  }
  fs::path probe = d / ".halvaran-write-test";
  // O_NOFOLLOW: a link planted under the probe's name must not make us empty its target.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(AppError::io_errno(errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(probe.c_str());
    return unexpected(AppError::io_errno(e));
  }
  if (::unlink(probe.c_str()) != 0) return unexpected(AppError::io_errno(errno));
  return {};
}

std::string replace_file_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '-';
        break;
      default:
        out += c < 0x20 ? '-' : ch;  // bytes of non-ASCII characters pass unchanged
        break;
    }
  }
  return out;
}

namespace {
constexpr std::size_t kNamePartChars = 64;

// The shared steps of name and stamp: empty when nothing usable is left.
std::string clean_part(std::string_view text) {
  std::string replaced = replace_file_name_chars(utf8_valid(text) ? std::string(text) : utf8_lossy(text));
  std::string_view s = trim_unicode(replaced);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = trim_unicode(s);
  return std::string(utf8_take(s, kNamePartChars));
}
}  // namespace

std::string clean_log_name_part(std::string_view text) {
  std::string s = clean_part(text);
  return s.empty() ? std::string("session") : s;
}

AppResult<std::string> log_suggest_path(const std::string& dir, const std::string& name, const std::string& stamp) {
  fs::path d(dir);
  if (!d.empty()) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return unexpected(AppError::io(ec));
  }
  std::string n = clean_log_name_part(name);
  std::string s = clean_part(stamp);
  std::string file = s.empty() ? fmt::format("{}.log", n) : fmt::format("{}_{}.log", n, s);
  return (d / file).string();
}

}  // namespace hv
