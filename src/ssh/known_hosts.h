// Our reading and writing of the user's OpenSSH known_hosts file (~/.ssh/known_hosts).
//
// libssh's own known-hosts check accepts a key when any entry equals it; the conflict flow
// needs more (a different key of the same algorithm is a conflict even beside an equal one,
// a new algorithm for a known host is a conflict), so the file is read here. The text
// functions work on the file's contents and never touch the disk; `KnownHostsFile` does the
// file I/O (blocking: call it from the blocking pool), with every access of the process
// serialised by one mutex so that an append never interleaves with a rewrite.
//
// Numbering: every line that does not begin with "#" takes the next number from 1 (empty
// lines included); these numbers name entries in the host-key conflict flow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/encoding.h"

namespace hv::known_hosts {

// A public key: its SSH key type ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...),
// which is also its algorithm for the conflict rules, and the wire blob.
struct HostKey {
  std::string type;
  Bytes blob;
  bool operator==(const HostKey&) const = default;
};

// The key of a wire blob (the type is the blob's leading string); nothing when the blob
// does not start with a plausible type name.
std::optional<HostKey> key_from_blob(std::span<const std::uint8_t> blob);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the blob, as ssh-keygen -l shows.
std::string fingerprint_sha256(std::span<const std::uint8_t> blob);
// "{type} {fingerprint}".
std::string describe_stored_key(const HostKey& key);
// The key in OpenSSH public-key form: "{type} {base64 blob}".
std::string openssh_public_key(const HostKey& key);

// The name a connection is filed under: the host for port 22, else "[host]:port".
std::string host_text(std::string_view host, std::uint16_t port);

// $HOME/.ssh/known_hosts (the password database's home when HOME is unset); nothing when
// the user has no home folder.
std::optional<std::filesystem::path> default_path();

enum class Marker { None, CertAuthority, Revoked };

// One entry line, viewed in place in the file text.
struct Entry {
  Marker marker = Marker::None;
  std::vector<std::string_view> patterns;  // the comma list, hashed patterns included
  std::string_view type;                    // key type field
  std::string_view key_base64;              // key field
  std::optional<HostKey> key;               // empty: the key field does not decode to a key of `type`
};

// Parses one line (without or with its line ending). Nothing when the line is no entry:
// a comment, blank, or too few fields.
std::optional<Entry> parse_line(std::string_view line);

// Whether one host pattern names the host text: byte for byte, or as a hashed pattern
// "|1|salt|hmac" whose HMAC-SHA1 of the host text keyed with the salt fits.
bool pattern_matches(std::string_view pattern, std::string_view host_text);
// The hashed pattern of a host text with the given salt (20 bytes in OpenSSH's files).
std::string hash_host(std::string_view host_text, std::span<const std::uint8_t> salt);

// A line of the file with its line feed (the last one may lack it) and its number (0 for
// comment lines, which take none).
struct Line {
  std::string_view text;
  unsigned number;
};
std::vector<Line> split_lines(std::string_view file_text);

// A host key stored for a host, with the number of its line.
struct StoredKey {
  unsigned line;
  HostKey key;
};

// The plain (unmarked) entries of the host, in file order. Fails (Key) when an entry of the
// host has a key field that does not decode.
AppResult<std::vector<StoredKey>> host_entries(std::string_view file_text, std::string_view host_text);
// The same, only those whose algorithm is `type`.
AppResult<std::vector<StoredKey>> keys_with_same_algorithm(std::string_view file_text, std::string_view host_text,
                                                           std::string_view type);

enum class Verdict {
  Known,    // an entry equals the key and none of its algorithm differs
  Changed,  // an entry of the key's algorithm holds a different key
  Absent,   // no entry of the key's algorithm
  Revoked,  // a @revoked entry for the host holds this very key
};
struct CheckResult {
  Verdict verdict;
  unsigned line = 0;  // Changed: the first differing entry; Revoked: the marker line
};
AppResult<CheckResult> check(std::string_view file_text, std::string_view host_text, const HostKey& key);

// The text without the numbered lines in `numbers`; every other byte is kept.
std::string remove_lines(std::string_view file_text, const std::set<unsigned>& numbers);
// What an append of the entry writes after `file_text`: a line feed first when the text does
// not end with one (an empty text counts as not ending with one), then "host_text key\n".
std::string append_text(std::string_view file_text, std::string_view host_text, const HostKey& key);

// The file on disk. Every operation holds the process-wide known_hosts mutex throughout.
class KnownHostsFile {
 public:
  // A known_hosts file above this size is refused rather than read: thousands of hosts
  // take a few megabytes.
  static constexpr std::uint64_t kFileLimit = 64ull << 20;
  explicit KnownHostsFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // The whole text; a missing file reads as empty. Only a regular file is read (a FIFO,
  // device or socket is refused at once), and none larger than kFileLimit. Any other failure to read (no
  // permission, a folder in its place) is an Io error: treating an unreadable file as
  // empty would learn every host afresh and switch host-key checking off unseen.
  AppResult<std::string> read() const;

  // Appends the entry (creating ~/.ssh and the file when missing).
  AppResult<void> learn(std::string_view host_text, const HostKey& key) const;

  // Accepts `key` for the host: drops the host's entries of the key's algorithm and appends
  // the key, in one atomic replacement through the sibling "known_hosts.halvaran-tmp", so
  // that a failure leaves the file as it was. With nothing to drop the key is only appended.
  AppResult<void> replace_host_key(std::string_view host_text, const HostKey& key) const;

 private:
  AppResult<std::string> read_locked() const;
  AppResult<void> learn_locked(std::string_view host_text, const HostKey& key) const;
  std::filesystem::path path_;
};

}  // namespace hv::known_hosts
