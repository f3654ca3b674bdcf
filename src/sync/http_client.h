// The HTTP client of the S3 and WebDAV back-ends, on libcurl. One client serves the requests
// of one operation (a WebDAV upload's PUT, MKCOL and second PUT go over one connection);
// nothing is kept between operations. Every request has 30 seconds from connecting until
// the response body has been read, HTTPS trusts the system's certificate store, and only
// http and https URLs are used. `send` blocks: call it as a blocking step.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "lib/secure_buffer.h"

namespace hv {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Values live in wiping buffers: they may be credentials.
  std::vector<std::pair<std::string, SecureString>> headers;
  std::string body;  // sent for PUT and POST, and for any method when not empty
  // Sent instead of `body` when not empty, without a copy: the caller keeps it alive
  // until the request returns.
  std::span<const std::uint8_t> body_bytes{};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// A request that failed: the client library's description, and the status code when a
// status line had arrived before the failure (0 when none had), so that a caller decides
// on the status first, whatever became of the body.
struct HttpFailure {
  std::string message;
  long status = 0;
};

// No response body is read past this: a vault is kilobytes to a few MiB, and a server that
// streams without end would otherwise grow the body until the process is killed.
inline constexpr std::size_t kMaxSyncResponseBody = std::size_t{256} << 20;
constexpr std::string_view kResponseTooLarge = "the server sent more than 256 MiB";

// "{code} {reason}" with the standard reason phrase of the code (RFC 9110's names where it
// defines one), or "{code} <unknown status code>".
std::string http_status_text(long status);

// A response body as it arrives. An announced length within the limit is reserved once; a
// larger one is refused before its first byte. A body of unknown length is kept in blocks
// of at most kMaxBlock, so that no block is copied into a larger one on the way, and
// nothing is held past the limit: at the limit the memory held is the limit, not twice it.
class ResponseBody {
 public:
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
  static constexpr std::size_t kMaxBlock = std::size_t{8} << 20;

  explicit ResponseBody(std::size_t limit = kMaxSyncResponseBody) : limit_(limit) {}
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  // False, holding nothing, when the announced length is past the limit.
  bool announce(std::uint64_t length);
  // False, taking nothing, when the body would pass the limit.
  bool append(std::span<const std::uint8_t> data);
  std::size_t size() const { return size_; }
  // The bytes of memory the body holds (reserved included).
  std::size_t held() const;
  // The whole body as one buffer; each block is let go as soon as it has been copied.
  std::vector<std::uint8_t> take();

 private:
  std::size_t limit_;
  std::size_t size_ = 0;
  std::vector<std::vector<std::uint8_t>> blocks_;
};

class SyncHttpClient {
 public:
  static constexpr long kTotalTimeoutMs = 30'000;

  SyncHttpClient(SyncHttpClient&&) noexcept;
  SyncHttpClient& operator=(SyncHttpClient&&) noexcept;
  ~SyncHttpClient();

  // One request on the client's connection (made when there is none, or when the server
  // closed it). A body longer than kMaxSyncResponseBody fails with kResponseTooLarge.
  // The header lines, the library's copies included, are wiped before their memory goes.
  Expected<HttpResponse, HttpFailure> send(const HttpRequest& request);

 private:
  friend AppResult<SyncHttpClient> build_sync_http_client();
  struct Handle;
  explicit SyncHttpClient(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> handle_;
};

// Fails with "HTTP client: {}" (Other) when the client cannot be set up.
AppResult<SyncHttpClient> build_sync_http_client();

// For tests only: the per-request time-out of clients built from now on (0 restores the
// 30 seconds), so a test of a server slower than the limit runs in about a second.
void set_sync_http_timeout_for_testing(long milliseconds);

}  // namespace hv
