/*
 * Reads a remote folder and turns its raw names and attributes into entries ready for display.
 * list_remote_dir drives it: it reads the folder, gets the owner names through load_owner_names,
 * then builds one entry per accepted name with make_remote_entry. The names sit in a locked slot
 * on the host, so later listings of that host reuse what the first one stored.
 */
#include "sftp/listing.h"

#include <fmt/format.h>

#include "lib/one_shot.h"

namespace hv {

OrderedJson to_json(const RemoteEntry& e) {
  return OrderedJson{{"name", e.name},   {"path", e.path},   {"kind", e.kind},   {"size", e.size},
              {"modified", e.modified}, {"owner", e.owner}, {"group", e.group}, {"permissions", e.permissions}};
}

namespace {

// Spelt out instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The whole field must be a number once blanks and one leading "+" are gone: " +1000 " gives 1000,
// while "", "+", "-1" and "10x" give none.
std::optional<std::uint32_t> parse_id(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so `v` stays below 2^36 and cannot wrap however long the field is;
    // 4294967295 passes and 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return std::uint32_t(v);
}

// Both databases keep the name in the first field and the id in the third, so one parser serves
// both: "ann:x:1000:..." maps 1000 to "ann". Lines with fewer than two colons or an unreadable id
// are skipped.
void parse_part(std::string_view part, std::unordered_map<std::uint32_t, std::string>& into) {
  while (!part.empty()) {
    auto nl = part.find('\n');
    std::string_view line = part.substr(0, nl);
    part = nl == std::string_view::npos ? std::string_view() : part.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    auto c3 = line.find(':', c2 + 1);
    auto field2 = line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
    auto id = parse_id(field2);
    if (!id) continue;
    // try_emplace keeps the first name when several lines share an id.
    into.try_emplace(*id, std::string(line.substr(0, c1)));
  }
}

std::string octal4(std::uint32_t bits) { return fmt::format("{:04o}", bits & 0xFFF); }

// Runs detached and may outlast the listing that started it, so it owns its host and result
// through shared pointers. A failed exec still sets an empty string, which spares the waiter the
// full limit.
Task<void> run_owner_script(std::shared_ptr<SftpHost> host, std::chrono::milliseconds limit,
                            std::shared_ptr<OneShot<std::string>> result) {
  auto r = co_await host->exec_with_timeout(std::string(kOwnerNamesScript), limit);
  result->set(r ? std::move(*r) : std::string());
}

}  // namespace

OwnerNames parse_owner_names(std::string_view text) {
  OwnerNames names;
  auto cut = text.find("---");
  std::string_view users = text.substr(0, cut);
  // Without a marker all the text counts as users. The newline left after "---" only yields an
  // empty line, which parse_part skips.
  std::string_view groups = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 3);
  parse_part(users, names.users);
  parse_part(groups, names.groups);
  return names;
}

Task<std::shared_ptr<OwnerNames>> load_owner_names(std::shared_ptr<SftpHost> host, std::chrono::milliseconds limit) {
  {
    // The inner scope releases the lock before the script runs. Listings that start together may
    // therefore each run it, and the last to finish fills the slot.
    auto cached = co_await host->owner_names_slot().lock();
    if (*cached) co_return *cached;
  }
  std::string output;
  if (host->has_shell()) {
    // The exec gives its channel up at the same limit; the listing waits in a race of its
    // own as well, so that it never waits past the limit whatever the exec's end costs.
    auto result = std::make_shared<OneShot<std::string>>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_owner_script(host, limit, result), asio::detached);
    if (auto got = co_await result->wait(limit)) output = std::move(*got);
  }
  auto names = std::make_shared<OwnerNames>(parse_owner_names(output));
  auto slot = co_await host->owner_names_slot().lock();
  *slot = names;
  co_return names;
}

bool is_child_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

RemoteEntry make_remote_entry(std::string_view folder, const sftp::NameEntry& e, const OwnerNames& names) {
  RemoteEntry r;
  r.name = e.filename;
  // The name is joined unchecked here; list_remote_dir has already filtered it with
  // is_child_entry_name.
  r.path = join_remote_path(folder, e.filename);
  const auto& a = e.attrs;
  if (!a.permissions) {
    r.kind = "other";
  } else {
    switch (sftp::type_bits(a)) {
      case sftp::kTypeLink: r.kind = "symlink"; break;
      case sftp::kTypeRegular: r.kind = "file"; break;
      case sftp::kTypeFolder: r.kind = "directory"; break;
      default: r.kind = "other"; break;
    }
  }
  r.size = a.size.value_or(0);
  r.modified = a.mtime.value_or(0);
  // A missing id shows as "-", an id without a known name as its digits, such as "1001".
  auto name_of = [](const std::optional<std::uint32_t>& id, const std::unordered_map<std::uint32_t, std::string>& map) {
    if (!id) return std::string("-");
    auto it = map.find(*id);
    return it != map.end() ? it->second : std::to_string(*id);
  };
  r.owner = name_of(a.uid, names.users);
  r.group = name_of(a.gid, names.groups);
  r.permissions = octal4(a.permissions.value_or(0));
  return r;
}

Task<AppResult<std::vector<RemoteEntry>>> list_remote_dir(std::shared_ptr<SftpHost> host, std::string path) {
  auto session = co_await open_sftp_session(*host);
  if (!session) co_return unexpected(std::move(session).error());
  auto entries = co_await (*session)->read_dir(path);
  if (!entries && is_broken_session_error(entries.error())) {
    // Gives up this function's own share of the broken session before the host is told to replace
    // it.
    session->reset();
    co_await reset_sftp_session(*host);
    auto fresh = co_await open_sftp_session(*host);
    if (!fresh) co_return unexpected(std::move(fresh).error());
    entries = co_await (*fresh)->read_dir(path);
  }
  if (!entries) co_return unexpected(std::move(entries).error());

  // Reached only after a successful read, so a folder that cannot be listed never costs a script
  // run.
  auto names = co_await load_owner_names(host);
  std::vector<RemoteEntry> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    // A name that is not a plain child ("." and "..", or one carrying a "/" from a
    // misbehaving server) would make a path outside the folder: it is not listed.
    if (!is_child_entry_name(e.filename)) continue;
    out.push_back(make_remote_entry(path, e, *names));
  }
  co_return out;
}

}  // namespace hv
