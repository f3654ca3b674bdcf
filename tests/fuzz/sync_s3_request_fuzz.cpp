// Feeds arbitrary endpoint, bucket, region, access key and secret through the S3 request
// signer, without network. It must never crash, and no header value it would send may hold
// a CR, an LF or a NUL: such a byte would add header lines or a whole second request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "sync/s3_backend.h"

namespace {

// The input's first five bytes are the lengths of the five fields that follow.
std::string take(std::string_view& rest, std::size_t n) {
  n = std::min(n, rest.size());
  std::string out(rest.substr(0, n));
  rest.remove_prefix(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 6, size - 6);
  hv::SyncConfig c;
  c.provider = "s3";
  c.endpoint = take(rest, data[0]);
  if (!(data[5] & 1)) c.bucket = take(rest, data[1]);
  if (!(data[5] & 2)) c.region = take(rest, data[2]);
  c.username = take(rest, data[3]);
  if (!(data[5] & 4)) c.password = hv::secure_copy(take(rest, data[4]));
  std::string_view method = (data[5] & 8) ? "PUT" : "GET";
  auto now = std::chrono::system_clock::from_time_t(1735787045);
  auto r = hv::sign_s3_request(c, method, hv::as_bytes(rest), now, data[5] & 16);
  if (!r) return 0;
  for (const auto& [name, value] : r->headers)
    for (char ch : value)
      if (ch == '\r' || ch == '\n' || ch == '\0') std::abort();
  auto again = hv::sign_s3_request(c, method, hv::as_bytes(rest), now, data[5] & 16);
  if (!again || again->authorization != r->authorization) std::abort();
  return 0;
}
