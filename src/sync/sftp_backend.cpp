#include "sync/sftp_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "sftp/replace.h"
#include "sftp/ssh_glue.h"
#include "ssh/connect.h"

namespace hv {

namespace {

constexpr auto kChannelLimit = std::chrono::seconds(30);

// The server's status decides, not its text: a message that merely mentions a missing
// file ("Permission denied: ... No such file or directory") is no "no such file".
bool is_no_such_file(const AppError& e) {
  return e.kind() == AppError::Kind::Sftp && e.status() == sftp::kNoSuchFile;
}

AppError download_error(std::string_view text) {
  return AppError::other(fmt::format("Sync download (SFTP): {}", text));
}
AppError upload_error(std::string_view text) { return AppError::other(fmt::format("Sync upload (SFTP): {}", text)); }
// A first upload found a blob after all; it is not replaced.
AppError storage_holds_vault() { return AppError::other(std::string(kStorageHoldsVault)); }

// Where the blob belongs there is something no sync can read or replace: a dangling link or
// a link loop (the server calls both "no such file" when it is opened), a folder, a device.
std::string not_a_regular_file(std::string_view path, const sftp::Attrs& attrs) {
  bool link = sftp::type_bits(attrs) == sftp::kTypeLink;
  return fmt::format("{} is not a regular file{}", path, link ? " (a symbolic link that leads to no file)" : "");
}

// What an upload met at the blob's path, if anything is there: a blob that appeared since
// the storage was found empty (a first upload syncs again), or something that is not a
// regular file.
Task<std::optional<AppError>> in_the_way(SftpSession& s, const std::string& path, bool first_upload) {
  auto there = co_await s.lstat(path);
  if (!there) co_return std::nullopt;
  auto type = sftp::type_bits(*there);
  if (type != 0 && type != sftp::kTypeRegular) co_return upload_error(not_a_regular_file(path, *there));
  if (first_upload) co_return storage_holds_vault();
  co_return std::nullopt;
}

SftpSession::AsyncWriteSource memory_source(std::span<const std::uint8_t> data, std::size_t& pos) {
  return [data, &pos](std::span<std::uint8_t> buf) -> Task<AppResult<std::size_t>> {
    std::size_t n = std::min(buf.size(), data.size() - pos);
    if (n) std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  };
}

// The plain upload, kept for a folder where no temporary can be created: the blob is
// written in place. A first upload creates the file exclusively, so it still never replaces
// a blob that appeared meanwhile.
Task<AppResult<void>> write_in_place(SftpSession& s, const std::string& path, std::span<const std::uint8_t> blob,
                                     bool first_upload) {
  std::uint32_t flags = sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate;
  if (first_upload) flags |= sftp::kOpenExclusive;
  auto handle = co_await s.open(path, flags);
  if (!handle) {
    if (auto met = co_await in_the_way(s, path, first_upload)) co_return unexpected(std::move(*met));
    co_return unexpected(upload_error(handle.error().message()));
  }
  std::size_t pos = 0;
  auto source = memory_source(blob, pos);
  auto wrote = co_await write_all_and_flush(s, *handle, source);
  if (!wrote) {
    (void)co_await s.close(*handle);
    co_return unexpected(as_io(wrote.error()));
  }
  if (auto closed = co_await s.close(*handle); !closed) co_return unexpected(as_io(closed.error()));
  co_return AppResult<void>{};
}

std::string in_folder(const std::string& dir, std::string_view name) {
  return dir == "." ? std::string(name) : fmt::format("{}/{}", dir, name);
}

// The old blob's name while a replacement without posix-rename has moved it aside. It is
// told from the temporaries (partly written, never read) by its suffix, so that a download
// finds it when a cut between the two renames left the blob nowhere else.
constexpr std::string_view kAsideSuffix = ".aside";

std::string aside_name(const std::string& dir) {
  std::uint8_t rnd[8];
  random_bytes(rnd);
  return in_folder(dir, temporary_sibling_name(kVaultObjectName, to_hex(rnd), kAsideSuffix, 255));
}

bool is_aside_name(std::string_view name) {
  return name.size() > kVaultObjectName.size() + 2 && name[0] == '.' && name.substr(1).starts_with(kVaultObjectName) &&
         name[kVaultObjectName.size() + 1] == '.' && name.ends_with(kAsideSuffix);
}

// Our temporaries, named as temporary_sibling names them (".halvaran-", 16 hexadecimal
// digits, ".tmp"), that an upload cut while it wrote has left. One more than a day old is
// no running upload's.
constexpr std::uint64_t kStaleTemporarySeconds = 24 * 60 * 60;

bool is_our_temporary(std::string_view name) {
  constexpr std::string_view kPrefix = ".halvaran-";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kDigits = 16;
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return false;
  std::string_view digits = name.substr(kPrefix.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the stale temporaries of the folder; one that cannot be listed or removed stays.
Task<void> remove_stale_temporaries(SftpSession& s, const std::string& dir) {
  auto listed = co_await s.read_dir(dir);
  if (!listed) co_return;
  using namespace std::chrono;
  const auto now = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  for (const auto& e : *listed) {
    auto type = sftp::type_bits(e.attrs);
    if (!is_our_temporary(e.filename) || !e.attrs.mtime || (type != 0 && type != sftp::kTypeRegular)) continue;
    if (std::uint64_t{*e.attrs.mtime} + kStaleTemporarySeconds > now) continue;
    (void)co_await s.remove(in_folder(dir, e.filename));
  }
}

// The asides in the folder (regular files only), newest first: should several have been
// left, the newest holds the blob that was replaced last. A folder that cannot be listed
// has none.
Task<std::vector<std::string>> asides_in(SftpSession& s, const std::string& dir) {
  std::vector<std::string> out;
  auto listed = co_await s.read_dir(dir);
  if (!listed) co_return out;
  std::vector<std::pair<std::uint32_t, std::string>> found;
  for (const auto& e : *listed)
    if (is_aside_name(e.filename) && require_regular_remote_file(e.filename, e.attrs))
      found.emplace_back(e.attrs.mtime.value_or(0), e.filename);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  for (auto& f : found) out.push_back(in_folder(dir, f.second));
  co_return out;
}

// Puts the finished temporary in the blob's place. Without posix-rename a plain RENAME
// cannot replace, so the old blob steps aside first and goes only once the new one is in
// place; on the way the folder always holds one whole blob under one of the two names.
// When there was no blob, asides a cut left are removed once the new blob is in place (a
// download has read them instead of the missing blob); a first upload that finds one
// refuses, as for a blob that appeared.
Task<AppResult<void>> move_into_place(SftpSession& s, const std::string& dir, const std::string& tmp,
                                      const std::string& path, bool replacing, bool first_upload) {
  if (first_upload || !replacing) {
    std::vector<std::string> left_aside;
    if (!replacing) {
      left_aside = co_await asides_in(s, dir);
      if (first_upload && !left_aside.empty()) co_return unexpected(storage_holds_vault());
    }
    auto renamed = co_await s.rename(tmp, path);
    if (renamed) {
      // Only those listed before the rename: an aside made since is another upload's, whose
      // blob is not in place yet.
      for (const auto& aside : left_aside) (void)co_await s.remove(aside);
      co_return AppResult<void>{};
    }
    if (auto met = co_await in_the_way(s, path, first_upload)) co_return unexpected(std::move(*met));
    co_return unexpected(upload_error(renamed.error().message()));
  }
  if (s.has_extension(sftp::kPosixRenameExtension)) {
    auto renamed = co_await s.posix_rename(tmp, path);
    if (!renamed) co_return unexpected(upload_error(renamed.error().message()));
    co_return AppResult<void>{};
  }
  const std::string aside = aside_name(dir);
  if (auto moved = co_await s.rename(path, aside); !moved) co_return unexpected(upload_error(moved.error().message()));
  if (auto placed = co_await s.rename(tmp, path); !placed) {
    (void)co_await s.rename(aside, path);
    co_return unexpected(upload_error(placed.error().message()));
  }
  (void)co_await s.remove(aside);
  co_return AppResult<void>{};
}

}  // namespace

std::string sftp_vault_dir(const SyncConfig& config) {
  if (!config.remote_path) return ".";
  std::string_view dir = trim_trailing_slashes(trim_unicode(*config.remote_path));
  return dir.empty() ? std::string(".") : std::string(dir);
}

std::string sftp_vault_path(const SyncConfig& config) { return in_folder(sftp_vault_dir(config), kVaultObjectName); }

ConnectParams sftp_sync_connect_params(const SyncConfig& config) {
  ConnectParams p;
  p.host = std::string(trim_unicode(config.endpoint));
  p.port = config.port.value_or(22);
  p.username = config.username;
  p.auth_method = (config.private_key || config.private_key_path) ? "key" : "password";
  p.password = config.password;
  p.private_key = config.private_key;
  p.private_key_path = config.private_key_path;
  p.passphrase = config.passphrase;
  p.keep_alive_secs = 0;
  p.cols = 80;
  p.rows = 24;
  p.shell = false;
  return p;
}

SftpSyncConnection::~SftpSyncConnection() {
  // The session first, so that its channel closes before the connection does.
  session_.reset();
  if (actor_) actor_->close();
}

Task<AppResult<SftpSyncConnection>> sftp_sync_open(const SyncConfig& config) {
  ConnectParams params = sftp_sync_connect_params(config);
  auto connected = co_await connect_ssh(params);
  if (!connected) co_return unexpected(std::move(connected).error());
  for (auto& hop : connected->jump_handles) hop->close();
  std::shared_ptr<SessionActor> actor = std::move(connected->handle);
  auto stream = co_await open_sftp_channel(*actor, deadline_in(kChannelLimit));
  if (!stream) {
    actor->close();
    const AppError& e = stream.error();
    co_return unexpected(e.kind() == AppError::Kind::Sftp ? AppError::ssh(e.message()) : e);
  }
  auto session = co_await SftpSession::start(std::move(*stream));
  if (!session) {
    actor->close();
    co_return unexpected(std::move(session).error());
  }
  co_return SftpSyncConnection(std::move(actor), std::move(*session));
}

namespace {

using DownloadResult = AppResult<std::optional<std::vector<std::uint8_t>>>;

// The whole file at `path`; none when the server has no such file.
Task<DownloadResult> read_blob(SftpSession& s, const std::string& path) {
  auto handle = co_await s.open(path, sftp::kOpenRead);
  if (!handle) {
    if (is_no_such_file(handle.error())) {
      // A dangling link or a link loop is "no such file" to an open, not to an lstat: it is
      // no empty storage, and a first upload could never replace it.
      if (auto there = co_await s.lstat(path); there && sftp::type_bits(*there) == sftp::kTypeLink)
        co_return unexpected(download_error(not_a_regular_file(path, *there)));
      co_return DownloadResult(std::nullopt);
    }
    co_return unexpected(download_error(handle.error().message()));
  }
  // A file that says it is too large is refused before its first byte; the reads below
  // still stop at the limit for one that grows meanwhile or does not say.
  auto attrs = co_await s.fstat(*handle);
  if (attrs && attrs->size && *attrs->size > kSyncMaxDownload) {
    (void)co_await s.close(*handle);
    co_return unexpected(download_error("the file is larger than 256 MiB"));
  }
  std::vector<std::uint8_t> blob;
  // The size the file gives is reserved once. Past it (a file that grows, or does not say)
  // the buffer grows in steps of at most 8 MiB up to the limit, never to twice the limit.
  if (attrs && attrs->size) blob.reserve(static_cast<std::size_t>(*attrs->size));
  bool too_large = false;
  SftpSession::ReadSink sink = [&](std::uint64_t offset, std::span<const std::uint8_t> data) -> AppResult<void> {
    if (offset + data.size() > kSyncMaxDownload) {
      too_large = true;
      return unexpected(AppError::other("too large"));
    }
    const std::size_t end = static_cast<std::size_t>(offset + data.size());
    if (end > blob.capacity()) {
      constexpr std::size_t kStep = std::size_t{8} << 20;
      const std::size_t step = std::clamp(blob.capacity(), std::size_t{64} << 10, kStep);
      blob.reserve(std::min<std::size_t>(kSyncMaxDownload, std::max(end, blob.capacity() + step)));
    }
    if (blob.size() < end) blob.resize(end);
    if (!data.empty()) std::memcpy(blob.data() + offset, data.data(), data.size());
    return {};
  };
  auto read = co_await s.read_pipelined(*handle, 0, sink);
  (void)co_await s.close(*handle);
  if (too_large) co_return unexpected(download_error("the file is larger than 256 MiB"));
  if (!read) {
    if (is_no_such_file(read.error())) co_return DownloadResult(std::nullopt);
    co_return unexpected(download_error(read.error().message()));
  }
  blob.resize(*read);
  co_return DownloadResult(std::move(blob));
}

// How often a download looks again when the aside it found went before it was read: a
// replacement that was under way has finished meanwhile, so the blob is back.
constexpr int kAsideLooks = 3;

}  // namespace

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> sftp_download_vault(const SyncConfig& config) {
  auto conn = co_await sftp_sync_open(config);
  if (!conn) co_return unexpected(std::move(conn).error());
  SftpSession& s = conn->session();
  const std::string path = sftp_vault_path(config);
  // No blob but an aside: a replacement was cut between its renames (or is between them
  // now), and the aside is the whole blob that was stored. Reading it instead keeps a
  // first upload from going over what it holds; the next upload removes it.
  for (int look = 1;; ++look) {
    auto blob = co_await read_blob(s, path);
    if (!blob || *blob || look == kAsideLooks) co_return blob;
    auto asides = co_await asides_in(s, sftp_vault_dir(config));
    if (asides.empty()) co_return blob;
    auto aside = co_await read_blob(s, asides.front());
    if (!aside || *aside) co_return aside;
  }
}

Task<AppResult<void>> sftp_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload) {
  auto conn = co_await sftp_sync_open(config);
  if (!conn) co_return unexpected(std::move(conn).error());
  SftpSession& s = conn->session();
  const std::string dir = sftp_vault_dir(config);
  if (dir != ".") (void)co_await s.mkdir(dir);
  co_await remove_stale_temporaries(s, dir);
  const std::string path = sftp_vault_path(config);

  // What the blob is now: a replacement keeps its mode, and its owner and group where the
  // server lets us.
  auto current = co_await s.stat(path);
  const bool replacing = bool(current);

  const std::string tmp = temporary_sibling(path);
  sftp::Attrs open_attrs;
  if (replacing) open_attrs.permissions = 0600;
  auto handle = co_await s.open(tmp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, open_attrs);
  if (!handle) co_return co_await write_in_place(s, path, blob, first_upload);

  auto abandon = [&](AppError e, bool open) -> Task<AppResult<void>> {
    if (open) (void)co_await s.close(*handle);
    (void)co_await s.remove(tmp);
    co_return unexpected(std::move(e));
  };

  // The mode the blob ends with: the old blob's, or for a new one the server's default,
  // which a folder shared by two accounts may rely on. Owner-only until then.
  std::optional<std::uint32_t> final_mode;
  if (replacing) {
    if (current->permissions) final_mode = *current->permissions & 07777;
    if (current->uid && current->gid) {
      sftp::Attrs owner;  // owner and group before the mode: a change of owner clears set-id bits
      owner.uid = current->uid;
      owner.gid = current->gid;
      (void)co_await s.fsetstat(*handle, owner);
    }
  } else {
    auto fresh = co_await s.fstat(*handle);
    if (fresh && fresh->permissions) final_mode = *fresh->permissions & 07777;
    sftp::Attrs owner_only;
    owner_only.permissions = 0600;
    (void)co_await s.fsetstat(*handle, owner_only);
  }

  std::size_t pos = 0;
  auto source = memory_source(blob, pos);
  auto wrote = co_await write_all_and_flush(s, *handle, source);
  if (!wrote) co_return co_await abandon(as_io(wrote.error()), true);
  if (final_mode) {
    sftp::Attrs mode;
    mode.permissions = *final_mode;
    if (auto moded = co_await s.fsetstat(*handle, mode); !moded)
      co_return co_await abandon(upload_error(moded.error().message()), true);
  }
  if (auto closed = co_await s.close(*handle); !closed) co_return co_await abandon(as_io(closed.error()), false);
  if (auto placed = co_await move_into_place(s, dir, tmp, path, replacing, first_upload); !placed)
    co_return co_await abandon(std::move(placed).error(), false);
  co_return AppResult<void>{};
}

namespace {

Task<AppResult<void>> sftp_replace(const SyncConfig& config, std::vector<std::uint8_t> blob) {
  co_return co_await sftp_upload_vault(config, std::move(blob), false);
}
Task<AppResult<void>> sftp_first_upload(const SyncConfig& config, std::vector<std::uint8_t> blob) {
  co_return co_await sftp_upload_vault(config, std::move(blob), true);
}

}  // namespace

const StorageBackend kSftpBackend{sftp_download_vault, sftp_replace, sftp_first_upload};

}  // namespace hv
