#include "sync/s3_backend.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "sync/backend_support.h"

namespace hv {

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
  std::string_view base = config.endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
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

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> s3_request(const SyncConfig& config, std::string method,
                                                                     std::optional<std::vector<std::uint8_t>> body,
                                                                     bool first_upload) {
  using Result = AppResult<std::optional<std::vector<std::uint8_t>>>;
  std::vector<std::uint8_t> payload = body ? std::move(*body) : std::vector<std::uint8_t>{};
  auto signed_request = sign_s3_request(config, method, payload, std::chrono::system_clock::now(), first_upload);
  if (!signed_request) co_return unexpected(signed_request.error());

  auto job = [method = std::move(method), payload = std::move(payload),
              signed_request = std::move(*signed_request)]() mutable -> Result {
    auto client = build_sync_http_client();
    if (!client) return unexpected(client.error());
    if (method != "GET" && method != "PUT")
      return unexpected(AppError::other(fmt::format("S3: method {} not supported", method)));
    HttpRequest request;
    request.method = method;
    request.url = std::move(signed_request.url);
    request.headers = std::move(signed_request.headers);
    request.body.assign(payload.begin(), payload.end());
    auto response = client->perform(request);
    if (!response) return unexpected(AppError::other(fmt::format("Network error: {}", response.error())));
    // A PUT answered 404 stored nothing (a missing bucket): only a GET finds "no object".
    if (response->status == 404 && method == "GET") return std::optional<std::vector<std::uint8_t>>{};
    if (response->status < 200 || response->status > 299) {
      std::string_view text = response->body;
      if (text.size() > kMaxErrorBody) text = text.substr(0, kMaxErrorBody);
      return unexpected(
          AppError::other(fmt::format("S3 {}: {}", http_status_text(response->status), utf8_lossy(text))));
    }
    return std::optional<std::vector<std::uint8_t>>(std::in_place, response->body.begin(), response->body.end());
  };
  co_return co_await run_blocking(std::move(job));
}

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> s3_download_vault(const SyncConfig& config) {
  co_return co_await s3_request(config, "GET", std::nullopt);
}

Task<AppResult<void>> s3_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload) {
  auto result = co_await s3_request(config, "PUT", std::move(blob), first_upload);
  if (!result) {
    if (first_upload && result.error().message().starts_with("S3 412 "))
      co_return unexpected(AppError::other(std::string(kStorageHoldsVault)));
    co_return unexpected(result.error());
  }
  co_return AppResult<void>{};
}

}  // namespace hv
