// SFTP version 3 packets: building the client's requests and reading the server's replies
// (and, for tests and fakes, the other way round for replies). Every length check goes
// through the wire reader; nothing here trusts a count or a length from the peer.
//
// A packet on the stream is a u32 length followed by that many bytes: a type byte and
// the payload. `PacketFramer` cuts the stream into packets; the `decode_*` functions read
// one packet's bytes (type byte included, length prefix excluded).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/expected.h"

namespace hv::sftp {

using Bytes = std::vector<std::uint8_t>;

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// The name of a status code as the rest of the program shows it ("No such file", ...);
// codes past 8 read "Unknown status {code}".
std::string status_name(std::uint32_t code);

// Open flags.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x01;
inline constexpr std::uint32_t kAttrUidGid = 0x02;
inline constexpr std::uint32_t kAttrPermissions = 0x04;
inline constexpr std::uint32_t kAttrAcModTime = 0x08;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

// File attributes. The protocol carries uid with gid and atime with mtime as pairs: when
// encoding, a pair is written only when both halves are present.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;
  bool operator==(const Attrs&) const = default;
};

// The file-type field of `Attrs::permissions` (S_IFMT) and the types we act on.
inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeFolder = 0x4000;
inline constexpr std::uint32_t kTypeRegular = 0x8000;
inline constexpr std::uint32_t kTypeLink = 0xA000;

// The type bits of `a`; 0 when the server sent no permissions.
inline std::uint32_t type_bits(const Attrs& a) { return a.permissions ? *a.permissions & kTypeMask : 0; }

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
  bool operator==(const NameEntry&) const = default;
};

// Replies (and the VERSION answer to INIT).
struct VersionReply {
  std::uint32_t version = 3;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool operator==(const VersionReply&) const = default;
};
struct StatusReply {
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::string message;
  std::string language;
  bool operator==(const StatusReply&) const = default;
};
struct HandleReply {
  std::uint32_t id = 0;
  std::string handle;
  bool operator==(const HandleReply&) const = default;
};
struct DataReply {
  std::uint32_t id = 0;
  Bytes data;
  bool operator==(const DataReply&) const = default;
};
struct NameReply {
  std::uint32_t id = 0;
  std::vector<NameEntry> entries;
  bool operator==(const NameReply&) const = default;
};
struct AttrsReply {
  std::uint32_t id = 0;
  Attrs attrs;
  bool operator==(const AttrsReply&) const = default;
};
struct ExtendedReply {
  std::uint32_t id = 0;
  Bytes data;  // the extension's own payload, read by its own decoder
  bool operator==(const ExtendedReply&) const = default;
};
using Reply = std::variant<VersionReply, StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

// The request id a reply answers; VERSION has none.
std::optional<std::uint32_t> reply_id(const Reply& r);

// The answer of "limits@openssh.com".
struct Limits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
  bool operator==(const Limits&) const = default;
};

constexpr std::string_view kLimitsExtension = "limits@openssh.com";
constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
constexpr std::string_view kFsyncExtension = "fsync@openssh.com";

// Decoding failures come back as the text the client reports ("Bad message: ...",
// "Unexpected packet: ...").
using DecodeResult = Expected<Reply, std::string>;

// Reads one packet (type byte and payload). Bytes after a complete reply are ignored, as
// servers may append fields this version does not know.
DecodeResult decode_reply(std::span<const std::uint8_t> packet);
Expected<Limits, std::string> decode_limits(std::span<const std::uint8_t> extended_reply_data);

// Requests: each returns the whole packet, length prefix included.
Bytes encode_init(std::uint32_t version = 3);
Bytes encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs);
Bytes encode_close(std::uint32_t id, std::string_view handle);
Bytes encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t len);
Bytes encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data);
Bytes encode_lstat(std::uint32_t id, std::string_view path);
Bytes encode_fstat(std::uint32_t id, std::string_view handle);
Bytes encode_setstat(std::uint32_t id, std::string_view path, const Attrs& attrs);
Bytes encode_fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs);
Bytes encode_opendir(std::uint32_t id, std::string_view path);
Bytes encode_readdir(std::uint32_t id, std::string_view handle);
Bytes encode_remove(std::uint32_t id, std::string_view path);
Bytes encode_mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs);
Bytes encode_rmdir(std::uint32_t id, std::string_view path);
Bytes encode_realpath(std::uint32_t id, std::string_view path);
Bytes encode_stat(std::uint32_t id, std::string_view path);
Bytes encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
Bytes encode_readlink(std::uint32_t id, std::string_view path);
// OpenSSH's sftp-server takes the arguments in the reverse of the draft's order (target
// first, then the link path); this takes them by meaning and writes them the OpenSSH way.
Bytes encode_symlink(std::uint32_t id, std::string_view link_path, std::string_view target);
Bytes encode_limits(std::uint32_t id);
Bytes encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);
Bytes encode_fsync(std::uint32_t id, std::string_view handle);
// Any extended request: the name, then the extension's own payload as it is.
Bytes encode_extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> payload);

// Replies, whole packets with length prefix: for test servers and round trips.
Bytes encode_reply(const Reply& r);
Bytes encode_limits_reply(std::uint32_t id, const Limits& l);

// Cuts a byte stream into packets. A length beyond `max_packet` marks the stream broken:
// nothing after it can be trusted to be a packet boundary.
class PacketFramer {
 public:
  explicit PacketFramer(std::size_t max_packet = 4 * 1024 * 1024) : max_(max_packet) {}
  void feed(std::span<const std::uint8_t> bytes);
  // The same, taking over the bytes without a copy when nothing is buffered.
  void feed(Bytes&& bytes);
  // The next complete packet (type byte and payload), none while more bytes are needed,
  // or the failure text for a length past the limit or a zero length.
  Expected<std::optional<Bytes>, std::string> next();
  // The same as a view into the framer's buffer, valid until the next call of any member.
  Expected<std::optional<std::span<const std::uint8_t>>, std::string> next_view();
  std::size_t buffered() const { return buf_.size() - pos_; }
  // Bytes still to come before next() can give a packet: the rest of the one begun (or of
  // its length field); 0 when one is complete.
  std::size_t needed() const;

 private:
  std::size_t max_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

}  // namespace hv::sftp
