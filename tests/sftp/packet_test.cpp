/*
 * Pins the SFTP packet codec and the stream framer down to exact bytes and exact error texts, with
 * no server or session involved. Requests are compared with hand-written hex, while replies go
 * through encode_reply and back through decode_reply and must compare equal. The encoders return
 * packets with their length prefix but decode_reply wants them without it, so body() sits between
 * the two. PacketFramer does that stripping for a byte stream, and its packets go to decode_reply
 * as they are.
 */
#include "sftp/packet.h"

#include <gtest/gtest.h>

#include "lib/wire.h"

using namespace hv;
using namespace hv::sftp;

namespace {

// Letters are folded to lower case by the 0x20 bit, so "1f" gives 1 << 4 | 15 = 31. Spaces are
// dropped first and may stand anywhere, even inside a byte. Other characters are not checked, and
// an odd last digit is silently ignored, so a mistyped table entry shows up as a wrong byte or a
// missing one.
Bytes hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string clean;
  for (char c : h)
    if (c != ' ') clean.push_back(c);
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(std::uint8_t(nib(clean[i]) << 4 | nib(clean[i + 1])));
  return out;
}

// The packet without its length prefix, after checking that the prefix is right.
Bytes body(const Bytes& packet) {
  WireReader r(packet);
  auto len = r.u32();
  EXPECT_TRUE(len);
  // The prefix counts what follows it and not its own four bytes: encode_init(3) is 9 bytes long
  // and its prefix says 5.
  EXPECT_EQ(*len, packet.size() - 4);
  return Bytes(packet.begin() + 4, packet.end());
}

}  // namespace

TEST(SftpPacket, RequestsEncodeToTheirWireForm) {
  // Only the permissions are set, so the flags word is 00000004 and a single field follows: octal
  // 0755 is 0x1ed.
  Attrs mode;
  mode.permissions = 0755;
  // With every group present the flags word is 8000000f: 1 for the size, 2 for uid and gid, 4 for
  // the permissions, 8 for the two times and the top bit for the extended pairs. The fields follow
  // in that order, and octal 0100644 appears as 000081a4.
  Attrs full;
  full.size = 0x0102030405060708ull;
  full.uid = 1000;
  full.gid = 100;
  full.permissions = 0100644;
  full.atime = 1;
  full.mtime = 2;
  full.extended = {{"a", "b"}};
  Attrs uid_only;  // a half pair is not written
  // One flag bit covers uid and gid together, so a uid alone cannot be expressed: the flags word
  // stays 00000000 and the 5 appears nowhere in the packet.
  uid_only.uid = 5;
  struct Case {
    const char* what;
    Bytes packet;
    const char* body_hex;
  };
  // After the type byte comes the request id (for init, the version), then the arguments, with a
  // 32-bit length before each string. The open flags are a bit mask: write 2, create 8 and
  // truncate 16 make 0x1a. The read offset 0x100000000 needs more than 32 bits, so an encoder that
  // narrowed it would fail here. The c8 requests carry their extension name as a string before
  // their own arguments.
  const Case cases[] = {
      {"init", encode_init(3), "01 00000003"},
      {"open", encode_open(7, "/a", kOpenWrite | kOpenCreate | kOpenTruncate, {}),
       "03 00000007 00000002 2f61 0000001a 00000000"},
      {"open with mode", encode_open(1, "x", kOpenRead, mode), "03 00000001 00000001 78 00000001 00000004 000001ed"},
      {"close", encode_close(2, "h1"), "04 00000002 00000002 6831"},
      {"read", encode_read(3, "h", 0x100000000ull, 32768), "05 00000003 00000001 68 0000000100000000 00008000"},
      {"write", encode_write(4, "h", 5, Bytes{0xde, 0xad}), "06 00000004 00000001 68 0000000000000005 00000002 dead"},
      {"lstat", encode_lstat(5, "/"), "07 00000005 00000001 2f"},
      {"fstat", encode_fstat(6, "h"), "08 00000006 00000001 68"},
      {"setstat full", encode_setstat(8, "p", full),
       "09 00000008 00000001 70 8000000f 0102030405060708 000003e8 00000064 000081a4 00000001 00000002"
       " 00000001 00000001 61 00000001 62"},
      {"setstat half pair", encode_setstat(8, "p", uid_only), "09 00000008 00000001 70 00000000"},
      {"fsetstat", encode_fsetstat(9, "h", mode), "0a 00000009 00000001 68 00000004 000001ed"},
      {"opendir", encode_opendir(10, "/d"), "0b 0000000a 00000002 2f64"},
      {"readdir", encode_readdir(11, "h"), "0c 0000000b 00000001 68"},
      {"remove", encode_remove(12, "f"), "0d 0000000c 00000001 66"},
      {"mkdir", encode_mkdir(13, "d", mode), "0e 0000000d 00000001 64 00000004 000001ed"},
      {"rmdir", encode_rmdir(14, "d"), "0f 0000000e 00000001 64"},
      {"realpath", encode_realpath(15, "."), "10 0000000f 00000001 2e"},
      {"stat", encode_stat(16, "s"), "11 00000010 00000001 73"},
      {"rename", encode_rename(17, "a", "b"), "12 00000011 00000001 61 00000001 62"},
      {"readlink", encode_readlink(18, "l"), "13 00000012 00000001 6c"},
      // OpenSSH order: target first, then the link.
      {"symlink", encode_symlink(19, "link", "t"), "14 00000013 00000001 74 00000004 6c696e6b"},
      {"limits", encode_limits(20), "c8 00000014 00000012 6c696d697473406f70656e7373682e636f6d"},
      {"posix-rename", encode_posix_rename(21, "a", "b"),
       "c8 00000015 00000018 706f7369782d72656e616d65406f70656e7373682e636f6d 00000001 61 00000001 62"},
      {"fsync", encode_fsync(22, "h"), "c8 00000016 00000011 6673796e63406f70656e7373682e636f6d 00000001 68"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.packet), hex(c.body_hex)) << c.what;
}

TEST(SftpPacket, RepliesSurviveARoundTrip) {
  Attrs a;
  a.size = 42;
  // A uid and gid of 0 are real values and must come back as present, not as absent fields.
  a.uid = 0;
  a.gid = 0;
  a.permissions = 040755;
  a.atime = 7;
  a.mtime = 9;
  a.extended = {{"k", "v"}, {"", ""}};
  // The handle is built with an explicit length because it starts with a zero byte, where a plain
  // C string would end. Empty lists, empty strings and absent attributes stand beside the filled
  // ones, so that a decoder which confuses "empty" with "missing" is noticed.
  const Reply replies[] = {
      VersionReply{3, {{"limits@openssh.com", "1"}, {"fsync@openssh.com", "1"}}},
      VersionReply{3, {}},
      StatusReply{5, kNoSuchFile, "No such file", "en"},
      HandleReply{6, std::string("\0\1\2", 3)},
      DataReply{7, Bytes(100000, 0xab)},
      DataReply{8, {}},
      NameReply{9, {{"a", "-rw-r--r-- a", a}, {"..", "", {}}, {"", "", {}}}},
      NameReply{10, {}},
      AttrsReply{11, a},
      AttrsReply{12, {}},
      ExtendedReply{13, Bytes{1, 2, 3}},
  };
  for (const auto& r : replies) {
    auto decoded = decode_reply(body(encode_reply(r)));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, r) << "reply type " << r.index();
  }
  // An extended reply is decoded in two steps: decode_reply hands over its payload as raw bytes,
  // and the caller, who knows what was asked, passes them to decode_limits.
  Limits l{262144, 261120, 261120, 1013};
  auto ext = decode_reply(body(encode_limits_reply(4, l)));
  ASSERT_TRUE(ext);
  auto back = decode_limits(std::get<ExtendedReply>(*ext).data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
}

TEST(SftpPacket, StatusWithoutMessageIsAccepted) {
  // Version 3 servers of old left out the message and the language tag.
  auto r = decode_reply(hex("65 00000001 00000001"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<StatusReply>(*r).code, kEof);
  EXPECT_EQ(std::get<StatusReply>(*r).message, "");
}

TEST(SftpPacket, MalformedRepliesAreRefused) {
  struct Case {
    const char* what;
    const char* body_hex;
    const char* error;
  };
  // Lengths and counts come from the peer, so they have to be checked against the bytes that are
  // really there: a name count of 7fffffff or a data length of ffffffff must end as a truncated
  // packet. "handle too long" announces 0x101 = 257 bytes but brings none, so the length check
  // answers first. The type in the error text is decimal, 0x63 being 99.
  const Case cases[] = {
      {"empty", "", "Bad message: empty packet"},
      {"unknown type", "63 00000001", "Unexpected packet: type 99"},
      {"a request type", "03 00000001 00000000", "Unexpected packet: type 3"},
      {"version without number", "02 0000", "Bad message: truncated VERSION packet"},
      {"version extension name past the end", "02 00000003 000000ff 61", "Bad message: truncated VERSION packet"},
      {"version extension without data", "02 00000003 00000001 61", "Bad message: truncated VERSION packet"},
      {"status without code", "65 00000001", "Bad message: truncated STATUS packet"},
      {"status message past the end", "65 00000001 00000002 00000010 6e6f", "Bad message: truncated STATUS packet"},
      {"status language past the end", "65 00000001 00000002 00000000 00000005", "Bad message: truncated STATUS packet"},
      {"handle past the end", "66 00000001 00000004 6868", "Bad message: truncated HANDLE packet"},
      {"handle too long", "66 00000001 00000101", "Bad message: truncated HANDLE packet"},
      {"data length past the end", "67 00000001 ffffffff 00", "Bad message: truncated DATA packet"},
      {"data without length", "67 00000001", "Bad message: truncated DATA packet"},
      {"name count beyond the packet", "68 00000001 7fffffff", "Bad message: truncated NAME packet"},
      {"name entry cut short", "68 00000001 00000001 00000001 61 00000000", "Bad message: truncated NAME packet"},
      {"name attrs size cut short", "68 00000001 00000001 00000001 61 00000000 00000001 00000000",
       "Bad message: truncated NAME packet"},
      {"attrs without flags", "69 00000001", "Bad message: truncated ATTRS packet"},
      {"attrs uid without gid", "69 00000001 00000002 00000001", "Bad message: truncated ATTRS packet"},
      {"attrs times cut short", "69 00000001 00000008 00000001", "Bad message: truncated ATTRS packet"},
      {"attrs extended count beyond the packet", "69 00000001 80000000 ffffffff", "Bad message: truncated ATTRS packet"},
      {"attrs extended value past the end", "69 00000001 80000000 00000001 00000001 61 00000009",
       "Bad message: truncated ATTRS packet"},
      {"extended reply without id", "c9 0000", "Bad message: truncated EXTENDED_REPLY packet"},
  };
  for (const auto& c : cases) {
    auto r = decode_reply(hex(c.body_hex));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A 257-byte handle is refused by its own rule rather than by the length check.
  WireWriter w;
  w.u8(kHandle).u32(1).str(std::string(257, 'h'));
  auto big = decode_reply(w.bytes());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Bad message: handle longer than 256 bytes");
  // Limits are four 64-bit numbers, 32 bytes in all; these three make only 24.
  auto limits = decode_limits(hex("0000000000000001 0000000000000002 0000000000000003"));
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error(), "Bad message: truncated limits packet");
}

TEST(SftpPacket, FramerCutsAStreamAtPacketBoundaries) {
  Bytes stream;
  std::vector<std::size_t> ends;  // where each packet ends in the stream
  for (const auto& p : {encode_reply(StatusReply{1, 0, "", ""}), encode_reply(DataReply{2, Bytes(5000, 1)}),
                        encode_reply(HandleReply{3, "h"})}) {
    stream.insert(stream.end(), p.begin(), p.end());
    ends.push_back(stream.size());
  }
  // Fed one byte at a time, the framer still yields exactly the three packets in order, and
  // between packets it says how many bytes the next one still lacks: the rest of its
  // length field, then the rest of the packet (a reader that waits for fewer would wake
  // for nothing, one that waits for more would wait for ever).
  PacketFramer f;
  std::vector<Bytes> got;
  EXPECT_EQ(f.needed(), 4u);
  for (std::size_t fed = 0; fed < stream.size();) {
    f.feed(std::span<const std::uint8_t>(&stream[fed], 1));
    ++fed;
    // next() has three outcomes: an error, no complete packet yet, or a packet. Asking again after
    // a packet also proves that the same one is not handed out twice.
    for (;;) {
      auto n = f.next();
      ASSERT_TRUE(n);
      if (!*n) break;
      got.push_back(std::move(**n));
    }
    const std::size_t begun = got.empty() ? 0 : ends[got.size() - 1];
    // fed - begun is how far the stream has got into the current packet. For the 14-byte handle
    // reply, 3 bytes in gives 4 - 3 = 1, and 4 bytes in, with the length known, gives 14 - 4 = 10.
    // After the last packet the framer wants 4 again, for a length field that may still come. The
    // size test keeps ends from being read past its end.
    const std::size_t want = fed - begun < 4 ? 4 - (fed - begun) : (got.size() < ends.size() ? ends[got.size()] - fed : 0);
    ASSERT_EQ(f.needed(), want) << "after " << fed << " bytes";
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<DataReply>(*decode_reply(got[1])).data.size(), 5000u);
  EXPECT_EQ(std::get<HandleReply>(*decode_reply(got[2])).id, 3u);
  EXPECT_EQ(f.buffered(), 0u);
}

TEST(SftpPacket, FramerRefusesZeroAndOversizedLengths) {
  PacketFramer small(1024);
  // The length says 0x401 = 1025, one over the limit, and only one byte of the body is fed: the
  // refusal must come from the length alone, before the rest is waited for or buffered.
  small.feed(hex("00000401 01"));
  auto r = small.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Limit exceeded: packet of 1025 bytes");
  // A length of zero leaves no room even for the type byte, so it is an error and not a packet to
  // skip.
  PacketFramer zero;
  zero.feed(hex("00000000"));
  auto z = zero.next();
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), "Bad message: empty packet");
}

TEST(SftpPacket, StatusNames) {
  // The position in this array is the status code, so the order matters. A code past the end, such
  // as 31, gets a text with its number.
  const char* names[] = {"Ok", "Eof", "No such file", "Permission denied", "Failure", "Bad message",
                         "No connection", "Connection lost", "Operation unsupported"};
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(status_name(i), names[i]);
  EXPECT_EQ(status_name(31), "Unknown status 31");
}
