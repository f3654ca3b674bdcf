/*
 * Parses, judges and edits the text of an OpenSSH known_hosts file, and reads and writes the file
 * itself. Text is cut into numbered lines, each line is parsed into an entry of views, and the
 * entries that name a host are walked to reach a verdict or to choose lines for removal. The views
 * point into the caller's text, which must outlive them; decoded keys own their bytes. File access
 * goes through one mutex: the public operations take it, and the `_locked` ones expect it to be
 * held already.
 */
#include "ssh/known_hosts.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/fs_util.h"
#include "lib/unique_fd.h"
#include "lib/wire.h"

namespace hv::known_hosts {

namespace fs = std::filesystem;

namespace {

// Shared by every `KnownHostsFile`, whatever its path, so two objects for the same file exclude
// each other. It is not recursive: code that holds it must call the `_locked` methods, as `read`
// or `learn` would deadlock.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at runs of blanks; a carriage return at the end of a line is a blank here, so an
// entry written on another platform still parses (the rewrite keeps the bytes anyway).
std::vector<std::string_view> fields(std::string_view line, std::size_t max_fields) {
  // Stops after `max_fields` fields and drops the rest of the line. No field is ever empty, which
  // lets `parse_line` call `front()` on the first one.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < max_fields) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Tries the padded form first and then the unpadded one, so a key or hash whose trailing "=" is
// missing still decodes.
std::optional<Bytes> decode_b64(std::string_view s) {
  if (auto b = base64_decode(s, B64::Standard)) return b;
  return base64_decode(s, B64::StandardUnpadded);
}

// Allows 1 to 64 printable ASCII characters without a space. A type is later written as one
// blank-separated field, so a blank or line feed inside it would break the entry apart.
bool plausible_type(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t)
    if (c <= ' ' || c > '~') return false;
  return true;
}

AppError undecodable(unsigned line, std::string_view host_text) {
  return AppError::key(fmt::format("the known_hosts entry for {} on line {} holds no readable key", host_text, line));
}

}  // namespace

std::optional<HostKey> key_from_blob(std::span<const std::uint8_t> blob) {
  WireReader r(blob);
  auto type = r.text();
  // A blob that ends right after its type name holds no key material and is rejected. The stored
  // blob is the whole input, type string included, since fingerprints and comparisons cover all of
  // it.
  if (!type || !plausible_type(*type) || r.remaining() == 0) return std::nullopt;
  return HostKey{std::move(*type), Bytes(blob.begin(), blob.end())};
}

std::string fingerprint_sha256(std::span<const std::uint8_t> blob) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  return "SHA256:" + base64_encode(std::span<const std::uint8_t>(digest, len), B64::StandardUnpadded);
}

std::string describe_stored_key(const HostKey& key) {
  return fmt::format("{} {}", key.type, fingerprint_sha256(key.blob));
}

std::string openssh_public_key(const HostKey& key) {
  return key.type + " " + base64_encode(key.blob, B64::Standard);
}

// For example, "example.org" on port 2222 becomes "[example.org]:2222". Lookups compare this text
// exactly, so an entry for the plain name does not cover the other port.
std::string host_text(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

std::optional<fs::path> default_path() {
  std::string home;
  // An empty HOME counts as unset. In the fallback `pw_dir` points into `buf`, so it is copied
  // into `home` before the buffer goes out of scope.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
      home = res->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return fs::path(home) / ".ssh" / "known_hosts";
}

std::optional<Entry> parse_line(std::string_view line) {
  // Five fields are enough: marker, hosts, type, key and the first word of a comment, which is not
  // used.
  auto f = fields(line, 5);
  if (f.empty() || f[0].front() == '#') return std::nullopt;
  Entry e;
  std::size_t i = 0;
  if (f[0].front() == '@') {
    if (f[0] == "@cert-authority") e.marker = Marker::CertAuthority;
    else if (f[0] == "@revoked") e.marker = Marker::Revoked;
    else return std::nullopt;  // a marker we do not know: OpenSSH skips the line too
    // With a marker the other fields move up by one, so such a line needs at least four fields
    // instead of three.
    i = 1;
  }
  if (f.size() < i + 3) return std::nullopt;
  std::string_view hosts = f[i];
  for (std::size_t start = 0;;) {
    std::size_t comma = hosts.find(',', start);
    std::string_view p = hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Empty pieces are skipped: "a,,b" gives the patterns "a" and "b", and a list of commas alone
    // makes the line no entry.
    if (!p.empty()) e.patterns.push_back(p);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (e.patterns.empty()) return std::nullopt;
  e.type = f[i + 1];
  e.key_base64 = f[i + 2];
  if (auto blob = decode_b64(e.key_base64)) {
    auto key = key_from_blob(*blob);
    // The type is written twice, in its own field and inside the blob. When they disagree `key`
    // stays empty, and a lookup for that host reports the line as undecodable instead of skipping
    // it.
    if (key && key->type == e.type) e.key = std::move(key);
  }
  return e;
}

// Salt and MAC are laid out just as `pattern_matches` takes them apart, so the result matches the
// same host text. The salt is the HMAC key, the host text the message.
std::string hash_host(std::string_view host_text, std::span<const std::uint8_t> salt) {
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(host_text.data()),
       host_text.size(), mac, &len);
  return "|1|" + base64_encode(salt, B64::Standard) + "|" +
         base64_encode(std::span<const std::uint8_t>(mac, len), B64::Standard);
}

bool pattern_matches(std::string_view pattern, std::string_view host_text) {
  // Anything without the hash prefix must equal the host text exactly; wildcards and negation have
  // no special meaning here.
  if (!pattern.starts_with("|1|")) return pattern == host_text;
  std::string_view rest = pattern.substr(3);
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decode_b64(rest.substr(0, bar));
  auto want = decode_b64(rest.substr(bar + 1));
  // An HMAC-SHA1 is 20 bytes long, so a hash of any other length cannot match. A malformed pattern
  // simply names no host.
  if (!salt || !want || salt->empty() || want->size() != 20) return false;
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
       reinterpret_cast<const unsigned char*>(host_text.data()), host_text.size(), mac, &len);
  return len == want->size() && CRYPTO_memcmp(mac, want->data(), len) == 0;
}

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> out;
  unsigned number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The line feed belongs to its piece, so joining all pieces gives back the text byte for byte,
    // which `remove_lines` relies on.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(pos, end - pos);
    // The text "#x\na\n\nb" gets the numbers 0, 1, 2 and 3. Only a "#" in the first column goes
    // unnumbered; an indented comment takes a number, though `parse_line` then finds no entry in
    // it.
    out.push_back({piece, piece.front() == '#' ? 0u : ++number});
    pos = end;
  }
  return out;
}

namespace {
bool entry_names(const Entry& e, std::string_view host_text) {
  for (auto p : e.patterns)
    if (pattern_matches(p, host_text)) return true;
  return false;
}

// Walks the host's entries of one marker kind; fails on the first undecodable one.
template <class F>
AppResult<void> for_host_entries(std::string_view text, std::string_view host_text, Marker marker, F&& f) {
  for (const Line& l : split_lines(text)) {
    if (l.number == 0) continue;
    auto e = parse_line(l.text);
    // Marker and host are tested before the key, so an undecodable key in another host's line does
    // no harm. For this host it stops the walk with an error.
    if (!e || e->marker != marker || !entry_names(*e, host_text)) continue;
    if (!e->key) return unexpected(undecodable(l.number, host_text));
    f(l.number, std::move(*e->key));
  }
  return {};
}
}  // namespace

// Marked lines are left out, so a @cert-authority or @revoked line neither makes a host known nor
// gets dropped by `replace_host_key`.
AppResult<std::vector<StoredKey>> host_entries(std::string_view text, std::string_view host_text) {
  std::vector<StoredKey> out;
  HV_TRY_VOID(for_host_entries(text, host_text, Marker::None,
                               [&](unsigned n, HostKey k) { out.push_back({n, std::move(k)}); }));
  return out;
}

AppResult<std::vector<StoredKey>> keys_with_same_algorithm(std::string_view text, std::string_view host_text,
                                                           std::string_view type) {
  HV_TRY(all, host_entries(text, host_text));
  std::vector<StoredKey> out;
  for (auto& s : all)
    if (s.key.type == type) out.push_back(std::move(s));
  return out;
}

AppResult<CheckResult> check(std::string_view text, std::string_view host_text, const HostKey& key) {
  // A revoked key is refused whatever else the file says of the host.
  std::optional<unsigned> revoked;
  // Only an equal key counts as revoked; a @revoked line with another key of this host changes
  // nothing. The first match supplies the line number.
  HV_TRY_VOID(for_host_entries(text, host_text, Marker::Revoked, [&](unsigned n, const HostKey& k) {
    if (!revoked && k == key) revoked = n;
  }));
  if (revoked) return CheckResult{Verdict::Revoked, *revoked};

  HV_TRY(same, keys_with_same_algorithm(text, host_text, key.type));
  bool equal = false;
  for (const auto& s : same) {
    if (s.key != key) return CheckResult{Verdict::Changed, s.line};
    equal = true;
  }
  return CheckResult{equal ? Verdict::Known : Verdict::Absent, 0};
}

std::string remove_lines(std::string_view text, const std::set<unsigned>& numbers) {
  std::string out;
  out.reserve(text.size());
  // Comment lines carry 0 and are kept whatever `numbers` holds. Removing 2 from "a\nb\nc\n"
  // leaves "a\nc\n".
  for (const Line& l : split_lines(text))
    if (l.number == 0 || !numbers.contains(l.number)) out.append(l.text);
  return out;
}

std::string append_text(std::string_view text, std::string_view host_text, const HostKey& key) {
  std::string out;
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  out.append(host_text);
  out.push_back(' ');
  out.append(openssh_public_key(key));
  out.push_back('\n');
  return out;
}

AppResult<std::string> KnownHostsFile::read() const {
  std::lock_guard lk(file_mutex());
  return read_locked();
}

AppResult<std::string> KnownHostsFile::read_locked() const {
  // Only a regular file is read, and never past the cap: a FIFO would hang the connect, a
  // link to /dev/zero would never end.
  auto file = open_regular_file(path_, O_RDONLY);
  if (!file) {
    // A missing file is recognised by its message, so this relies on `open_regular_file` wording
    // ENOENT as `AppError::io_errno` does. Every other error is passed on.
    if (file.error().message() == AppError::io_errno(ENOENT).message()) return std::string();
    return unexpected(std::move(file).error());
  }
  HV_TRY(text, read_at_most(*file, kFileLimit));
  if (text.size() > kFileLimit)
    return unexpected(AppError::io(fmt::format("{} is larger than {} MiB, too large for a known_hosts file",
                                               path_.string(), kFileLimit >> 20)));
  return text;
}

AppResult<void> KnownHostsFile::learn(std::string_view host_text, const HostKey& key) const {
  std::lock_guard lk(file_mutex());
  return learn_locked(host_text, key);
}

AppResult<void> KnownHostsFile::learn_locked(std::string_view host_text, const HostKey& key) const {
  fs::path dir = path_.parent_path();
  std::error_code ec;
  // Only the last folder level is created; a missing parent above it is an error. EEXIST is
  // tolerated because another process may create the folder between the test and the call.
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(AppError::io_errno(errno));
  }
  // O_APPEND puts the entry at the current end even if another process has extended the file. Read
  // access is needed for the look at the last byte below.
  HV_TRY(file, open_regular_file(path_, O_RDWR | O_APPEND | O_CREAT, 0600));
  const UniqueFd& fd = file.fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(AppError::io_errno(errno));
  // Only the last byte decides whether a line feed must come first.
  std::string tail;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    if (n < 0) return unexpected(AppError::io_errno(errno));
    // If the file shrank after `fstat`, nothing is read and `tail` stays empty, which adds a line
    // feed. That costs at most an empty line, while a missing one would glue two entries together.
    if (n == 1) tail.push_back(last);
  }
  std::string line = append_text(tail, host_text, key);
  // One write, so a reader never sees half an entry from us.
  const char* p = line.data();
  std::size_t left = line.size();
  // The loop handles a short write by continuing with the remaining bytes, and an interrupted call
  // by repeating it.
  while (left) {
    ssize_t w = ::write(fd.get(), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::io_errno(errno));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::fsync(fd.get()) != 0) return unexpected(AppError::io_errno(errno));
  return {};
}

AppResult<void> KnownHostsFile::replace_host_key(std::string_view host_text, const HostKey& key) const {
  std::lock_guard lk(file_mutex());
  HV_TRY(text, read_locked());
  // Checked before anything is changed, so a file that is not valid UTF-8 is left untouched.
  if (!utf8_valid(text)) return unexpected(AppError::io("stream did not contain valid UTF-8"));
  // Entry numbers are taken from this very read, under the same lock as the write, so they
  // cannot name lines that another writer has moved meanwhile.
  auto same = keys_with_same_algorithm(text, host_text, key.type);
  std::set<unsigned> drop;
  if (same)
    for (const auto& s : *same) drop.insert(s.line);
  // With no line to drop, an append suffices and the rest of the file is not rewritten. A failure
  // keeps its message but becomes a Key error, the kind `trust_host_key` also returns when a new
  // algorithm cannot be learned.
  if (drop.empty()) {
    auto r = learn_locked(host_text, key);
    if (!r) return unexpected(AppError::key(r.error().message()));
    return {};
  }
  std::string kept = remove_lines(text, drop);
  // The line feed is decided by the text after removal, since dropping lines can change how it
  // ends or leave it empty.
  kept += append_text(kept, host_text, key);
  // A known_hosts file kept elsewhere behind a link stays behind it: the rename goes
  // where the link leads.
  HV_TRY(target, resolve_regular_target(path_));
  // The replacement takes over the permissions of the file it replaces; 0600 applies only when
  // they cannot be read. The mask removes the file-type bits, so a regular file's 0100644 becomes
  // 0644.
  unsigned mode = 0600;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp_name = target.filename().string() + ".halvaran-tmp";
  return atomic_replace_named(target, tmp_name, as_bytes(kept), mode);
}

}  // namespace hv::known_hosts
