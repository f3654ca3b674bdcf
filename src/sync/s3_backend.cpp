#include "sync/s3_backend.h"

#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "sync/http_client.h"

namespace hv {

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return to_hex(digest);
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // OpenSSL hashes a key longer than the block first, as the HMAC construction asks.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &len);
  return out;
}

namespace {

// The service's own error document reaches the user, but a server that answers with
// megabytes of it does not fill the message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) { return as_bytes(s); }

// One link of the key chain; the previous key is wiped by its owner.
SecureBytes chain(std::span<const std::uint8_t> key, std::string_view message) {
  auto mac = hmac_sha256(key, bytes_of(message));
  SecureBytes out(mac.begin(), mac.end());
  wipe(mac.data(), mac.size());
  return out;
}

std::string format_utc(std::chrono::system_clock::time_point now, const char* pattern) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}


}  // namespace

AppResult<S3SignedRequest> sign_s3_request(const SyncConfig& config, std::string_view method,
                                           std::span<const std::uint8_t> payload,
                                           std::chrono::system_clock::time_point now, bool first_upload) {
  if (!config.bucket || config.bucket->empty()) return unexpected(AppError::other("S3: no bucket configured"));
  std::string_view region = config.region ? std::string_view(*config.region) : std::string_view("us-east-1");
  if (!config.password) return unexpected(AppError::other("S3: no secret key configured"));
  std::string_view base = trim_trailing_slashes(config.endpoint);
  std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return unexpected(AppError::other("S3: endpoint needs http(s)://"));
  std::string_view host = base.substr(scheme_end + 3);
  if (std::size_t second = host.find("://"); second != std::string_view::npos) host = host.substr(0, second);
  // The access key and the region go into Authorization unescaped and may come from someone
  // else's setup code: a line break there would add header lines or a whole second request.
  if (has_control_char(config.username) || has_control_char(region) || has_control_char(host))
    return unexpected(AppError::other("S3: the access key or region contains a control character"));

  S3SignedRequest r;
  std::string path = fmt::format("/{}/{}", *config.bucket, kVaultObjectName);
  r.url = fmt::format("{}{}", base, path);
  r.host = std::string(host);
  r.amz_date = format_utc(now, "%Y%m%dT%H%M%SZ");
  std::string date_stamp = r.amz_date.substr(0, 8);
  r.payload_hash = sha256_hex(payload);
  std::string canonical_headers =
      fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n", r.host, r.payload_hash, r.amz_date);
  constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
  r.canonical_request =
      fmt::format("{}\n{}\n\n{}\n{}\n{}", method, path, canonical_headers, kSignedHeaders, r.payload_hash);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date_stamp, region);
  r.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", r.amz_date, scope, sha256_hex(r.canonical_request));

  SecureBytes first_key;
  first_key.reserve(4 + config.password->size());
  for (char c : std::string_view("AWS4")) first_key.push_back(static_cast<std::uint8_t>(c));
  for (char c : *config.password) first_key.push_back(static_cast<std::uint8_t>(c));
  SecureBytes k_date = chain(first_key, date_stamp);
  SecureBytes k_region = chain(k_date, region);
  SecureBytes k_service = chain(k_region, "s3");
  SecureBytes k_signing = chain(k_service, "aws4_request");
  auto signature = hmac_sha256(k_signing, bytes_of(r.string_to_sign));
  r.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", config.username,
                                scope, kSignedHeaders, to_hex(signature));

  // libcurl leaves a default port out of its own Host, which would no longer match the
  // signed host; an endpoint with a path cannot be matched at all and keeps libcurl's.
  if (host.find('/') == std::string_view::npos) r.headers.emplace_back("Host", r.host);
  r.headers.emplace_back("x-amz-date", r.amz_date);
  r.headers.emplace_back("x-amz-content-sha256", r.payload_hash);
  r.headers.emplace_back("Authorization", r.authorization);
  // Never replace a blob that appeared since the storage was found empty.
  if (first_upload) r.headers.emplace_back("If-None-Match", "*");
  return r;
}

namespace {

// What the service answered: its status (0 when no status line arrived) and body, or the
// client's text when the exchange broke off, after the status line or before it.
struct S3Answer {
  long status = 0;
  std::vector<std::uint8_t> body;
  std::optional<std::string> broken;
};

Task<AppResult<S3Answer>> s3_exchange(const SyncConfig& config, std::string method, std::vector<std::uint8_t> payload,
                                      bool first_upload) {
  auto signed_request = sign_s3_request(config, method, payload, std::chrono::system_clock::now(), first_upload);
  if (!signed_request) co_return unexpected(signed_request.error());

  auto job = [method = std::move(method), payload = std::move(payload),
              signed_request = std::move(*signed_request)]() mutable -> AppResult<S3Answer> {
    HV_TRY(client, build_sync_http_client());
    if (method != "GET" && method != "PUT")
      return unexpected(AppError::other(fmt::format("S3: method {} not supported", method)));
    HttpRequest request;
    request.method = method;
    request.url = std::move(signed_request.url);
    request.headers.reserve(signed_request.headers.size());
    for (auto& [name, value] : signed_request.headers) {
      request.headers.emplace_back(std::move(name), secure_copy(value));
      wipe(value);
    }
    wipe(signed_request.authorization);
    request.body_bytes = payload;
    auto response = client.send(request);
    for (auto& [name, value] : request.headers) wipe(value);
    if (!response) return S3Answer{response.error().status, {}, std::move(response.error().message)};
    return S3Answer{response->status, std::move(response->body), std::nullopt};
  };
  co_return co_await run_blocking(std::move(job));
}

// The status decides first, whatever became of the body: a GET answered 404 is no object
// even when its body broke off. A PUT answered 404 stored nothing (a missing bucket): only a
// GET finds "no object".
BlobDownload s3_result(std::string_view method, S3Answer answer) {
  if (answer.status == 404 && method == "GET") return std::optional<std::vector<std::uint8_t>>{};
  if (answer.status == 0 || (answer.status >= 200 && answer.status <= 299 && answer.broken))
    return unexpected(AppError::other(fmt::format("Network error: {}", *answer.broken)));
  if (answer.status < 200 || answer.status > 299) {
    // A body that cannot be read counts as empty.
    std::string_view text;
    if (!answer.broken) text = {reinterpret_cast<const char*>(answer.body.data()), answer.body.size()};
    if (text.size() > kMaxErrorBody) text = text.substr(0, kMaxErrorBody);
    return unexpected(AppError::other(fmt::format("S3 {}: {}", http_status_text(answer.status), utf8_lossy(text))));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(answer.body));
}

Task<AppResult<void>> s3_replace(const SyncConfig& config, std::vector<std::uint8_t> blob) {
  co_return co_await s3_upload_vault(config, std::move(blob), false);
}
Task<AppResult<void>> s3_first_upload(const SyncConfig& config, std::vector<std::uint8_t> blob) {
  co_return co_await s3_upload_vault(config, std::move(blob), true);
}

}  // namespace

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> s3_request(const SyncConfig& config, std::string method,
                                                                     std::optional<std::vector<std::uint8_t>> body,
                                                                     bool first_upload) {
  std::vector<std::uint8_t> payload = body ? std::move(*body) : std::vector<std::uint8_t>{};
  std::string sent_method = method;
  auto answer = co_await s3_exchange(config, std::move(method), std::move(payload), first_upload);
  if (!answer) co_return unexpected(answer.error());
  co_return s3_result(sent_method, std::move(*answer));
}

Task<BlobDownload> s3_download_vault(const SyncConfig& config) {
  std::string method = "GET";
  co_return co_await s3_request(config, std::move(method), std::nullopt);
}

Task<AppResult<void>> s3_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload) {
  std::string method = "PUT";
  auto answer = co_await s3_exchange(config, std::move(method), std::move(blob), first_upload);
  if (!answer) co_return unexpected(answer.error());
  // A 412 to If-None-Match: the storage holds a blob after all, which is not replaced.
  if (first_upload && answer->status == 412) co_return unexpected(AppError::other(std::string(kStorageHoldsVault)));
  auto result = s3_result("PUT", std::move(*answer));
  if (!result) co_return unexpected(result.error());
  co_return AppResult<void>{};
}

const StorageBackend kS3Backend{s3_download_vault, s3_replace, s3_first_upload};

}  // namespace hv
