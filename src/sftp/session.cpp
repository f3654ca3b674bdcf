/*
 * Hands out one shared SFTP session per connection, and splits and joins remote paths. Opening
 * holds the slot's lock from the check to the store, while resetting holds it just long enough to
 * empty the slot. A caller that meets a broken session must reset before opening again, because
 * opening returns whatever the slot holds.
 */
#include "sftp/session.h"

#include <array>

#include "lib/encoding.h"

namespace hv {

Task<AppResult<std::shared_ptr<SftpSession>>> open_sftp_session(SftpHost& host, SftpOptions options) {
  // Held across the whole open, so that concurrent first users share one channel.
  auto slot = co_await host.sftp_slot().lock();
  if (*slot) co_return *slot;
  auto stream = co_await host.open_sftp_stream(options.startup_timeout);
  if (!stream) co_return unexpected(std::move(stream).error());
  auto session = co_await SftpSession::start(std::move(*stream), options);
  if (!session) co_return unexpected(std::move(session).error());
  *slot = *session;
  co_return std::move(*session);
}

Task<void> reset_sftp_session(SftpHost& host) {
  std::shared_ptr<SftpSession> old;
  {
    auto slot = co_await host.sftp_slot().lock();
    old = std::move(*slot);
    slot->reset();
  }
  // `old` goes here, outside the lock; the session ends with its last holder.
}

bool is_broken_session_error(const AppError& e) {
  // Compared with text already turned to ASCII lower case, so a sign must be written in lower case
  // here: "Broken Pipe" matches through "broken pipe".
  static constexpr std::array<std::string_view, 7> kSigns = {
      "handle limit", "limit exceeded", "channel", "eof", "connection", "broken pipe", "not connected",
  };
  std::string text = e.display();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (auto sign : kSigns)
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
  folder = trim_trailing_slashes(folder);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).push_back('/');
  out.append(name);
  return out;
}

std::string remote_file_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// The result points into the caller's characters and must not outlive them. "/srv/a" gives "/srv",
// while "/a" and "a" both give an empty view.
std::string_view remote_parent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace hv
