// What the three storage back-ends and the sync commands share: the name and location of
// the stored blob on each kind of storage, the two hashes the S3 request signing is built
// from, the HTTP client of the S3 and WebDAV back-ends, and `SyncOutcome`, the answer of a
// synchronisation. None of it holds state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "lib/json.h"
#include "sync_config/sync_records.h"

namespace hv {

// The one blob every back-end keeps, the same for every user.
constexpr std::string_view kVaultObjectName = "halvaran-vault.enc";

// `endpoint` unchanged but for every trailing "/", then "/" and the object name.
std::string webdav_vault_url(const SyncConfig& config);
// `remotePath` trimmed of white space and trailing slashes; "." (the folder the SFTP server
// starts in) when nothing is left.
std::string sftp_vault_dir(const SyncConfig& config);
std::string sftp_vault_path(const SyncConfig& config);

// SHA-256 as 64 lower-case hexadecimal digits, and HMAC-SHA256.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;  // sent for PUT and POST, and for any method when not empty
  // Sent instead of `body` when not empty, without a copy: the caller keeps it alive
  // until the request returns.
  std::span<const std::uint8_t> body_bytes{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A request that failed: the client library's description, and the status code when a
// status line had arrived before the failure (0 when none had), so a caller can tell a
// connection that failed from a 2xx whose body broke off.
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
// The answer of a first upload that found a blob after all (a 412 to If-None-Match, or a
// non-replacing rename that met a file): the caller syncs again rather than overwrite it.
constexpr std::string_view kStorageHoldsVault = "The sync storage holds a vault after all: sync again.";

std::string http_status_text(long status);

// One HTTP client per transfer: every request has 30 seconds from connecting until the
// response body has been read, HTTPS trusts the system's certificate store, and only http
// and https URLs are used. `perform` blocks: call it as a blocking step. Its error is the
// client library's description of what failed.
class SyncHttpClient {
 public:
  static constexpr long kTotalTimeoutMs = 30'000;

  SyncHttpClient(SyncHttpClient&&) noexcept;
  SyncHttpClient& operator=(SyncHttpClient&&) noexcept;
  ~SyncHttpClient();

  Expected<HttpResponse, std::string> perform(const HttpRequest& request);
  // The same request, failing with the status that had arrived, if any. A body longer
  // than kMaxSyncResponseBody fails with kResponseTooLarge.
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

struct SyncOutcome {
  std::string status;  // "skipped", "uploaded", "up-to-date" or "merged"
  std::string message;
  std::optional<Json> payload;
};

// Keys `status`, `message`, `payload` in this order; no payload is written as null.
OrderedJson to_json(const SyncOutcome& outcome);

}  // namespace hv
