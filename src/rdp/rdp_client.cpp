#include "rdp/rdp_client.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/one_shot.h"
#include "lib/private_temp.h"
#include "lib/unique_fd.h"

namespace hv {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

// A value may not start a line of its own.
std::string one_line(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

AppError file_error(std::string_view why) {
  return AppError::other(fmt::format("the connection file could not be written: {}", why));
}

// Creates the file (never an existing one, never through a link) and writes the text.
AppResult<void> write_new_file(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(file_error(system_text(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(file_error(system_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return unexpected(file_error(system_text(errno)));
  return {};
}

AppResult<ChildProcess> write_and_start(const fs::path& temp_dir, const std::string& client, const std::string& text) {
  std::error_code ec;
  fs::path base = fs::absolute(temp_dir, ec);
  if (ec) return unexpected(file_error(ec.message()));
  auto dir = private_temp_dir(base);
  if (!dir) return unexpected(file_error(dir.error().message()));
  fs::path path = *dir / fmt::format("halvaran-{}.rdp", uuid_v4());
  if (auto w = write_new_file(path, text); !w) return unexpected(w.error());
  auto child = ChildProcess::spawn({client, path.string()});
  if (!child) return unexpected(AppError::other(fmt::format("{} would not start: {}", client, system_text(child.error()))));
  return std::move(*child);
}

}  // namespace

std::string rdp_client_program() {
  const char* v = std::getenv(kRdpClientVariable);
  return v && *v ? std::string(v) : std::string(kDefaultRdpClient);
}

std::string rdp_file_text(const RdpLaunchParams& p, std::optional<std::uint16_t> local_port) {
  std::string t;
  if (local_port) t += fmt::format("full address:s:127.0.0.1:{}\n", *local_port);
  else t += fmt::format("full address:s:{}:{}\n", one_line(p.host), p.port);
  t += fmt::format("username:s:{}\n", one_line(p.username));
  if (!p.domain.empty()) t += fmt::format("domain:s:{}\n", one_line(p.domain));
  t += fmt::format("desktopwidth:i:{}\n", p.width);
  t += fmt::format("desktopheight:i:{}\n", p.height);
  t += "dynamic resolution:i:1\n";
  t += fmt::format("audiomode:i:{}\n", p.play_audio ? 0 : 2);
  t += fmt::format("redirectclipboard:i:{}\n", p.share_clipboard ? 1 : 0);
  return t;
}

Task<AppResult<ChildProcess>> write_rdp_file(fs::path temp_dir, std::string client, const RdpLaunchParams& params,
                                             std::optional<std::uint16_t> local_port) {
  auto step = [temp_dir = std::move(temp_dir), client = std::move(client),
               text = rdp_file_text(params, local_port)] { return write_and_start(temp_dir, client, text); };
  co_return co_await run_blocking(std::move(step));
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string rdp_exit_message(const Expected<ChildExit, int>& ended) {
  if (!ended) return fmt::format("the remote desktop client could not be waited for: {}", system_text(ended.error()));
  if (ended->success()) return "the remote desktop window was closed";
  if (ended->signal)
    return fmt::format("the remote desktop client stopped: signal: {} ({})", *ended->signal, signal_name(*ended->signal));
  return fmt::format("the remote desktop client stopped: {}", exit_code_text(static_cast<std::uint32_t>(ended->code.value_or(0))));
}

Task<void> watch_rdp_client(std::shared_ptr<AppHandle> app, std::string connection_id, ChildProcess client,
                            std::shared_ptr<RdpWakeSlot> wake, std::optional<TunnelForward> forward) {
  auto child = std::make_shared<ChildProcess>(std::move(client));
  auto ended = std::make_shared<OneShot<Expected<ChildExit, int>>>();
  // The client's end is observed by a task of its own, so that the watcher waits on one
  // slot that either the end or the close signal fills first.
  auto observe = [child, wake, ended]() -> Task<void> {
    auto r = co_await child->wait();
    ended->set(std::move(r));
    wake->set(RdpWake::ClientEnded);
  };
  Runtime::global().spawn(std::move(observe));

  auto why = co_await wake->wait();
  wake.reset();
  std::string message;
  if (why == RdpWake::Closed) {
    // The whole group goes, so that a wrapper's children end with it. When the kill
    // cannot be sent the client has already been reaped: nothing to wait for.
    if (child->signal_group(SIGKILL)) (void)co_await ended->wait();
    message = "closed";
  } else {
    auto r = co_await ended->wait();
    message = r ? rdp_exit_message(*r) : rdp_exit_message(unexpected(ECHILD));
  }
  OrderedJson payload{{"connectionId", connection_id}, {"message", message}};
  (void)app->emit("rdp-exit", payload);
  // The client is gone: its forward into the tunnel stops listening.
  forward.reset();
}

}  // namespace hv
