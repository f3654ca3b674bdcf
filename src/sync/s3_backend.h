// The "s3" storage back-end: one path-style object, "/{bucket}/halvaran-vault.enc", read and
// written with requests signed by AWS Signature Version 4 from SHA-256 and HMAC alone. Each
// request is decided on its status first: a GET answered 404 is no vault whatever became of
// the body, and a first upload answered 412 met a blob that appeared meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sync/storage_backend.h"
#include "sync_config/sync_records.h"

namespace hv {

// SHA-256 as 64 lower-case hexadecimal digits, and HMAC-SHA256.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Everything of one signed request that is decided before the network: the URL, the headers
// in the order they are sent, and the signing steps' texts (for the tests and the fuzzer).
struct S3SignedRequest {
  std::string url;
  std::string host;  // the signed host
  std::string amz_date;
  std::string payload_hash;
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The offline checks (bucket, secret, "://", then no control character in the access key,
// the region or the host) and the signature for the time `now`. `first_upload` adds
// "If-None-Match: *", which is not signed.
AppResult<S3SignedRequest> sign_s3_request(const SyncConfig& config, std::string_view method,
                                           std::span<const std::uint8_t> payload,
                                           std::chrono::system_clock::time_point now, bool first_upload = false);

// One GET or PUT of the object: its body on 2xx, none on a GET answered 404.
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> s3_request(const SyncConfig& config, std::string method,
                                                                     std::optional<std::vector<std::uint8_t>> body,
                                                                     bool first_upload = false);

Task<BlobDownload> s3_download_vault(const SyncConfig& config);
Task<AppResult<void>> s3_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload);

extern const StorageBackend kS3Backend;

}  // namespace hv
