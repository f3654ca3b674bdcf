/*
 * Converts between SFTP packets and typed values. Each encoder starts a packet with begin, appends
 * its fields and closes it with finish, which fills in the length. Incoming bytes go into
 * PacketFramer through feed, come out as whole packets from next or next_view, and are then given
 * to decode_reply, which yields one Reply alternative or an error text. The framer alone keeps
 * state, a buffer and the position of its first unread byte; the rest are functions of their
 * arguments.
 */
#include "sftp/packet.h"

#include <fmt/format.h>

#include "lib/wire.h"

namespace hv::sftp {

std::string status_name(std::uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "Ok", "Eof", "No such file", "Permission denied", "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported",
  };
  // The position in the table is the status code, so the order of the names must follow
  // StatusCode: 2 gives "No such file", 9 gives "Unknown status 9".
  if (code < std::size(kNames)) return std::string(kNames[code]);
  return fmt::format("Unknown status {}", code);
}

std::optional<std::uint32_t> reply_id(const Reply& r) {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint32_t> {
        // This has to be `if constexpr`: VersionReply has no `id` member, so the other branch
        // would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, VersionReply>) return std::nullopt;
        else return v.id;
      },
      r);
}

namespace {

// Copies the bytes as they are, zero bytes included, so the string no longer depends on the packet
// buffer.
std::string text_of(std::span<const std::uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Starts a packet: a length placeholder, the type and (for all but INIT/VERSION) the id.
WireWriter begin(std::uint8_t type) {
  WireWriter w;
  w.u32(0).u8(type);
  return w;
}
WireWriter begin(std::uint8_t type, std::uint32_t id) {
  auto w = begin(type);
  w.u32(id);
  return w;
}
// The length leaves out its own four bytes. A CLOSE with a 4-byte handle takes 17 bytes in all (4
// length, 1 type, 4 id, 4 + 4 handle), so 13 is patched in. The writer's content is taken, so this
// must be the last step.
Bytes finish(WireWriter& w) {
  w.patch_u32(0, std::uint32_t(w.size() - 4));
  return w.take();
}

// The flags word goes first and tells the reader which fields follow, so it is worked out before
// anything is written. The fields must then keep this order, the one get_attrs reads. Empty
// attributes still take four bytes, a zero word; permissions alone take eight.
void put_attrs(WireWriter& w, const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  if (!a.extended.empty()) flags |= kAttrExtended;
  w.u32(flags);
  if (flags & kAttrSize) w.u64(*a.size);
  if (flags & kAttrUidGid) w.u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) w.u32(*a.permissions);
  if (flags & kAttrAcModTime) w.u32(*a.atime).u32(*a.mtime);
  if (flags & kAttrExtended) {
    w.u32(std::uint32_t(a.extended.size()));
    for (const auto& [k, v] : a.extended) w.str(k).str(v);
  }
}

// The smallest encoding of one extended attribute pair: two empty strings.
constexpr std::size_t kMinExtendedPair = 8;
// The smallest NAME entry: two empty strings and an attribute flags word.
constexpr std::size_t kMinNameEntry = 12;

// On false, `a` may be partly filled and the caller must discard it. Fields whose flag is unset
// are left untouched, so `a` should start out empty.
bool get_attrs(WireReader& r, Attrs& a) {
  auto flags = r.u32();
  if (!flags) return false;
  if (*flags & kAttrSize) {
    // Reading straight into the optional lets a short packet show up as an empty field, although
    // the flag promised a value.
    a.size = r.u64();
    if (!a.size) return false;
  }
  if (*flags & kAttrUidGid) {
    a.uid = r.u32();
    a.gid = r.u32();
    if (!a.uid || !a.gid) return false;
  }
  if (*flags & kAttrPermissions) {
    a.permissions = r.u32();
    if (!a.permissions) return false;
  }
  if (*flags & kAttrAcModTime) {
    a.atime = r.u32();
    a.mtime = r.u32();
    if (!a.atime || !a.mtime) return false;
  }
  if (*flags & kAttrExtended) {
    auto count = r.u32();
    // The count is held against the bytes really present before memory is reserved: with 80 bytes
    // left, at most 10 pairs are possible. Dividing the remainder also avoids the overflow that
    // multiplying the count could cause.
    if (!count || *count > r.remaining() / kMinExtendedPair) return false;
    a.extended.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto k = r.text();
      auto v = r.text();
      if (!k || !v) return false;
      a.extended.emplace_back(std::move(*k), std::move(*v));
    }
  }
  return true;
}

std::string truncated(std::string_view what) { return fmt::format("Bad message: truncated {} packet", what); }

}  // namespace

// Within each case the fields are read in wire order and then checked together; a read past the
// end gives an empty optional, which turns into a "truncated" error. The returned reply owns
// copies of its data, so the packet's buffer may be reused afterwards.
DecodeResult decode_reply(std::span<const std::uint8_t> packet) {
  WireReader r(packet);
  auto type = r.u8();
  if (!type) return unexpected(std::string("Bad message: empty packet"));
  switch (*type) {
    case kVersion: {
      VersionReply v;
      auto ver = r.u32();
      if (!ver) return unexpected(truncated("VERSION"));
      // Any version number is accepted at this level; judging it is left to the caller.
      v.version = *ver;
      // Extension pairs run to the end of the packet.
      while (r.remaining() > 0) {
        auto name = r.text();
        auto data = r.text();
        // A name without its data, or a few stray bytes at the end, fails the whole packet.
        if (!name || !data) return unexpected(truncated("VERSION"));
        v.extensions.emplace_back(std::move(*name), std::move(*data));
      }
      return Reply(std::move(v));
    }
    case kStatus: {
      StatusReply s;
      auto id = r.u32();
      auto code = r.u32();
      if (!id || !code) return unexpected(truncated("STATUS"));
      s.id = *id;
      s.code = *code;
      // Some old servers end the packet after the code; message and language are optional
      // only as a pair at the very end.
      if (r.remaining() > 0) {
        auto msg = r.text();
        if (!msg) return unexpected(truncated("STATUS"));
        s.message = std::move(*msg);
        if (r.remaining() > 0) {
          auto lang = r.text();
          if (!lang) return unexpected(truncated("STATUS"));
          s.language = std::move(*lang);
        }
      }
      return Reply(std::move(s));
    }
    case kHandle: {
      auto id = r.u32();
      // `h` still points into the packet; text_of makes the copy once the size has been checked.
      auto h = r.str();
      if (!id || !h) return unexpected(truncated("HANDLE"));
      // The protocol caps handles at 256 bytes; a longer one is not a handle we can trust.
      if (h->size() > 256) return unexpected(std::string("Bad message: handle longer than 256 bytes"));
      return Reply(HandleReply{*id, text_of(*h)});
    }
    case kData: {
      auto id = r.u32();
      auto d = r.str();
      if (!id || !d) return unexpected(truncated("DATA"));
      return Reply(DataReply{*id, Bytes(d->begin(), d->end())});
    }
    case kName: {
      NameReply n;
      auto id = r.u32();
      auto count = r.u32();
      if (!id || !count) return unexpected(truncated("NAME"));
      // Same guard as for extended attributes: 120 bytes left allow at most 10 entries, so a count
      // of 11 is refused before the reserve.
      if (*count > r.remaining() / kMinNameEntry) return unexpected(truncated("NAME"));
      n.id = *id;
      n.entries.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        // A fresh entry per round, so attributes missing from one name cannot be inherited from
        // the one before.
        NameEntry e;
        auto name = r.text();
        auto longname = r.text();
        if (!name || !longname || !get_attrs(r, e.attrs)) return unexpected(truncated("NAME"));
        e.filename = std::move(*name);
        e.longname = std::move(*longname);
        n.entries.push_back(std::move(e));
      }
      return Reply(std::move(n));
    }
    case kAttrs: {
      AttrsReply a;
      auto id = r.u32();
      if (!id || !get_attrs(r, a.attrs)) return unexpected(truncated("ATTRS"));
      a.id = *id;
      return Reply(std::move(a));
    }
    case kExtendedReply: {
      auto id = r.u32();
      if (!id) return unexpected(truncated("EXTENDED_REPLY"));
      // The payload's layout depends on the extension that was asked for, and the packet does not
      // name it. Whoever sent the request must pick the decoder, for example decode_limits.
      auto rest = r.rest();
      return Reply(ExtendedReply{*id, Bytes(rest.begin(), rest.end())});
    }
    // Request types such as OPEN end up here too, since only what a server sends is decoded.
    default:
      return unexpected(fmt::format("Unexpected packet: type {}", *type));
  }
}

Expected<Limits, std::string> decode_limits(std::span<const std::uint8_t> data) {
  WireReader r(data);
  Limits l;
  // Declarators are initialised from left to right, so the four reads follow the wire order. As
  // arguments of a single function call their order would be unspecified. The data must hold at
  // least 32 bytes; anything after them is ignored.
  auto a = r.u64(), b = r.u64(), c = r.u64(), d = r.u64();
  if (!a || !b || !c || !d) return unexpected(truncated("limits"));
  l.max_packet_length = *a;
  l.max_read_length = *b;
  l.max_write_length = *c;
  l.max_open_handles = *d;
  return l;
}

Bytes encode_init(std::uint32_t version) {
  // INIT has no request id; the version stands right after the type byte.
  auto w = begin(kInit);
  w.u32(version);
  return finish(w);
}

namespace {
// Serves the requests whose payload is a single string, whether a path or a handle; the two look
// alike on the wire. The packet is 13 bytes plus the string.
Bytes path_request(std::uint8_t type, std::uint32_t id, std::string_view s) {
  auto w = begin(type, id);
  w.str(s);
  return finish(w);
}
}  // namespace

Bytes encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs) {
  auto w = begin(kOpen, id);
  w.str(path).u32(pflags);
  // The attributes are part of the layout even when none are set; leaving them out would make the
  // packet too short.
  put_attrs(w, attrs);
  return finish(w);
}
Bytes encode_close(std::uint32_t id, std::string_view handle) { return path_request(kClose, id, handle); }
Bytes encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t len) {
  auto w = begin(kRead, id);
  w.str(handle).u64(offset).u32(len);
  return finish(w);
}
// The data carries its own length, so a packet is 25 bytes plus handle and data: 10 bytes written
// through a 4-byte handle make 39. Allow for this when fitting writes under a packet limit.
Bytes encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto w = begin(kWrite, id);
  w.str(handle).u64(offset).str(data);
  return finish(w);
}
Bytes encode_lstat(std::uint32_t id, std::string_view path) { return path_request(kLstat, id, path); }
Bytes encode_fstat(std::uint32_t id, std::string_view handle) { return path_request(kFstat, id, handle); }
// Only the fields set in `attrs` are sent, so leave out whatever the server should not change.
Bytes encode_setstat(std::uint32_t id, std::string_view path, const Attrs& attrs) {
  auto w = begin(kSetstat, id);
  w.str(path);
  put_attrs(w, attrs);
  return finish(w);
}
// The same payload as SETSTAT, with an open handle in place of the path.
Bytes encode_fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs) {
  auto w = begin(kFsetstat, id);
  w.str(handle);
  put_attrs(w, attrs);
  return finish(w);
}
Bytes encode_opendir(std::uint32_t id, std::string_view path) { return path_request(kOpendir, id, path); }
Bytes encode_readdir(std::uint32_t id, std::string_view handle) { return path_request(kReaddir, id, handle); }
Bytes encode_remove(std::uint32_t id, std::string_view path) { return path_request(kRemove, id, path); }
Bytes encode_mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs) {
  auto w = begin(kMkdir, id);
  w.str(path);
  put_attrs(w, attrs);
  return finish(w);
}
Bytes encode_rmdir(std::uint32_t id, std::string_view path) { return path_request(kRmdir, id, path); }
Bytes encode_realpath(std::uint32_t id, std::string_view path) { return path_request(kRealpath, id, path); }
Bytes encode_stat(std::uint32_t id, std::string_view path) { return path_request(kStat, id, path); }
Bytes encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  auto w = begin(kRename, id);
  w.str(from).str(to);
  return finish(w);
}
Bytes encode_readlink(std::uint32_t id, std::string_view path) { return path_request(kReadlink, id, path); }
Bytes encode_symlink(std::uint32_t id, std::string_view link_path, std::string_view target) {
  auto w = begin(kSymlink, id);
  // The order here differs from the parameters on purpose; swapping it back would exchange link
  // and target on an OpenSSH server.
  w.str(target).str(link_path);
  return finish(w);
}
Bytes encode_extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> payload) {
  auto w = begin(kExtended, id);
  // The payload gets no length of its own: it ends where the packet ends.
  w.str(name).raw(payload);
  return finish(w);
}
Bytes encode_limits(std::uint32_t id) { return encode_extended(id, kLimitsExtension, {}); }
// The two paths are built in a writer of their own, because encode_extended puts the extension's
// name ahead of them. That writer must live until the call returns, as its bytes are passed as a
// span.
Bytes encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  WireWriter p;
  p.str(from).str(to);
  return encode_extended(id, kPosixRenameExtension, p.bytes());
}
Bytes encode_fsync(std::uint32_t id, std::string_view handle) {
  WireWriter p;
  p.str(handle);
  return encode_extended(id, kFsyncExtension, p.bytes());
}

// The counterpart of decode_reply: each branch writes the fields in the order the matching case
// reads them.
Bytes encode_reply(const Reply& reply) {
  return std::visit(
      [](const auto& v) -> Bytes {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, VersionReply>) {
          auto w = begin(kVersion);
          w.u32(v.version);
          for (const auto& [k, d] : v.extensions) w.str(k).str(d);
          return finish(w);
        } else if constexpr (std::is_same_v<T, StatusReply>) {
          auto w = begin(kStatus, v.id);
          // Message and language are written even when empty, so the shortened STATUS that
          // decode_reply also accepts is never produced here.
          w.u32(v.code).str(v.message).str(v.language);
          return finish(w);
        } else if constexpr (std::is_same_v<T, HandleReply>) {
          auto w = begin(kHandle, v.id);
          w.str(v.handle);
          return finish(w);
        } else if constexpr (std::is_same_v<T, DataReply>) {
          auto w = begin(kData, v.id);
          w.str(v.data);
          return finish(w);
        } else if constexpr (std::is_same_v<T, NameReply>) {
          auto w = begin(kName, v.id);
          w.u32(std::uint32_t(v.entries.size()));
          for (const auto& e : v.entries) {
            w.str(e.filename).str(e.longname);
            put_attrs(w, e.attrs);
          }
          return finish(w);
        } else if constexpr (std::is_same_v<T, AttrsReply>) {
          auto w = begin(kAttrs, v.id);
          put_attrs(w, v.attrs);
          return finish(w);
        } else {
          // Only ExtendedReply is left for this branch. A new alternative in Reply would land here
          // as well unless it gets a branch of its own.
          auto w = begin(kExtendedReply, v.id);
          w.raw(v.data);
          return finish(w);
        }
      },
      reply);
}

// The field order must match decode_limits, which would otherwise assign the values to the wrong
// limits without noticing. The payload is 32 bytes and the packet 41.
Bytes encode_limits_reply(std::uint32_t id, const Limits& l) {
  WireWriter p;
  p.u64(l.max_packet_length).u64(l.max_read_length).u64(l.max_write_length).u64(l.max_open_handles);
  return encode_reply(ExtendedReply{id, p.take()});
}

void PacketFramer::feed(std::span<const std::uint8_t> bytes) {
  // Drop what was consumed before growing, so the buffer stays about one packet large.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    // Moving the unread rest to the front costs a copy, so it waits until everything is consumed
    // or more than 64 KiB lie unused. It also invalidates views handed out by next_view.
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void PacketFramer::feed(Bytes&& bytes) {
  // With nothing unread, as on first use, the incoming vector simply replaces the buffer.
  // Otherwise the bytes have to be appended behind the unread part.
  if (pos_ == buf_.size()) {
    buf_ = std::move(bytes);
    pos_ = 0;
    return;
  }
  feed(std::span<const std::uint8_t>(bytes));
}

Expected<std::optional<std::span<const std::uint8_t>>, std::string> PacketFramer::next_view() {
  using View = std::span<const std::uint8_t>;
  // The reader works on a view from `pos_`, and `pos_` moves only once a packet is complete. A
  // call that finds too little therefore changes nothing, and the next one starts again at the
  // same length field.
  WireReader r(View(buf_).subspan(pos_));
  auto len = r.u32();
  if (!len) return std::optional<View>();
  if (*len == 0) return unexpected(std::string("Bad message: empty packet"));
  // Tested before the body is looked for, so an excessive length fails at once instead of making
  // the caller collect that many bytes. `pos_` stays put, so calling again reports the same
  // failure.
  if (*len > max_) return unexpected(fmt::format("Limit exceeded: packet of {} bytes", *len));
  auto body = r.raw(*len);
  if (!body) return std::optional<View>();
  pos_ += 4 + *len;
  return std::optional<View>(*body);
}

std::size_t PacketFramer::needed() const {
  const std::size_t have = buffered();
  auto len = WireReader(std::span<const std::uint8_t>(buf_).subspan(pos_)).u32();
  // The length is missing only when fewer than four bytes are buffered, so this cannot go below
  // zero: 2 buffered bytes leave 2 to come.
  if (!len) return 4 - have;
  // Widened before adding, so that a length near the 32-bit maximum does not wrap where size_t is
  // 64 bits. With a length of 13 and 10 bytes buffered, 17 - 10 = 7 are still needed.
  const std::size_t whole = 4 + std::size_t(*len);
  return whole > have ? whole - have : 0;
}

// Copies the packet out of the buffer, so unlike next_view's result it stays valid across later
// feed calls.
Expected<std::optional<Bytes>, std::string> PacketFramer::next() {
  auto view = next_view();
  if (!view) return unexpected(std::move(view).error());
  if (!*view) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes((*view)->begin(), (*view)->end()));
}

}  // namespace hv::sftp
