// Feeds arbitrary bytes to the SOCKS5 handshake parser the way the tunnel reads a client:
// each step hands over exactly as many bytes as the parser asked for, and the parser must
// ask for more than it has, never more than a message can hold, and always come to an end.
// A destination name comes back as valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/encoding.h"
#include "tunnel/socks5.h"

namespace {

// Runs one parser over the input as the tunnel would; the number of bytes it took.
template <class Parse, class Outcome>
std::size_t drive(std::span<const std::uint8_t> in, Parse parse, Outcome need_more, auto&& done) {
  std::size_t have = 0;
  for (int steps = 0;; ++steps) {
    if (steps > 8) std::abort();  // every message is read in a few steps
    auto r = parse(in.subspan(0, have));
    if (r.outcome != need_more) {
      done(r);
      return have;
    }
    if (r.need <= have || r.need > hv::kSocks5MaxMessage) std::abort();
    if (r.need > in.size()) return in.size();  // the client closed mid-message
    have = r.need;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv;
  std::span<const std::uint8_t> in(data, size);
  std::size_t used = drive(in, parse_socks5_greeting, Socks5Greeting::Outcome::NeedMore, [](const auto&) {});
  auto rest = in.subspan(used);
  drive(rest, parse_socks5_request, Socks5Request::Outcome::NeedMore, [](const Socks5Request& r) {
    if (r.outcome == Socks5Request::Outcome::Connect && !utf8_valid(r.host)) std::abort();
    if (r.outcome == Socks5Request::Outcome::Refuse && r.reply != kSocksCommandNotSupported &&
        r.reply != kSocksAddressTypeNotSupported)
      std::abort();
  });
  return 0;
}
