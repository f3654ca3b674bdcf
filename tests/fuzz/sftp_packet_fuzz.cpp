// Feeds arbitrary bytes to the SFTP reply decoder and the stream framer. Whatever a server
// sends must come back as a reply or a refusal, never as a read past the input; a decoded
// reply must encode back to bytes that decode to the same reply.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sftp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv::sftp;
  std::span<const std::uint8_t> in(data, size);

  auto reply = decode_reply(in);
  if (reply) {
    auto again = encode_reply(*reply);
    auto back = decode_reply(std::span<const std::uint8_t>(again).subspan(4));
    if (!back || !(*back == *reply)) std::abort();
    if (auto* ext = std::get_if<ExtendedReply>(&*reply)) (void)decode_limits(ext->data);
  }

  // The same bytes as a stream, cut into two feeds at a point taken from the input.
  PacketFramer framer(64 * 1024);
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  framer.feed(in.subspan(0, cut));
  framer.feed(in.subspan(cut));
  for (int i = 0; i < 1000; ++i) {
    auto p = framer.next();
    if (!p || !*p) break;
    (void)decode_reply(**p);
  }
  return 0;
}
