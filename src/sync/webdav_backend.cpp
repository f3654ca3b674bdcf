#include "sync/webdav_backend.h"

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/secure_buffer.h"

namespace hv {

namespace {

bool webdav_2xx(long status) { return status >= 200 && status <= 299; }

// RFC 7617 credentials, built where every copy is wiped: "Basic " and base64 of
// "user:password", an absent password counting as empty. The buffer is never kept inside
// the string object, where its allocator could not wipe it.
SecureString basic_credentials(const SyncConfig& config) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  SecureString plain;
  plain.reserve(std::max<std::size_t>(32, config.username.size() + 1 + (config.password ? config.password->size() : 0)));
  plain.append(config.username);
  plain.push_back(':');
  if (config.password) plain.append(*config.password);
  SecureString out;
  out.reserve(std::max<std::size_t>(32, 6 + (plain.size() + 2) / 3 * 4));
  out.append("Basic ");
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(plain[i]) << 16;
    if (i + 1 < plain.size()) n |= static_cast<std::uint8_t>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) n |= static_cast<std::uint8_t>(plain[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < plain.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < plain.size() ? kAlphabet[n & 63] : '=');
  }
  wipe(plain);
  return out;
}

// One request under the authentication rule; the request's copy of the credentials is
// wiped when it has gone.
Expected<HttpResponse, HttpFailure> send_authenticated(SyncHttpClient& client, HttpRequest request,
                                                       const SyncConfig& config) {
  if (!config.username.empty()) request.headers.emplace_back("Authorization", basic_credentials(config));
  auto result = client.send(request);
  for (auto& [name, value] : request.headers) wipe(value);
  return result;
}

AppError download_failed(long status) {
  return AppError::other(fmt::format("Sync download failed: HTTP {}", http_status_text(status)));
}

BlobDownload webdav_download(const SyncConfig& config) {
  HV_TRY(client, build_sync_http_client());
  auto sent = send_authenticated(client, HttpRequest{"GET", webdav_vault_url(config), {}, {}}, config);
  if (!sent) {
    // A status that arrived before the failure decides: a 404 is none whatever its body,
    // and a 2xx whose body broke off is a network error, not an unanswered request.
    long status = sent.error().status;
    if (status == 404) return std::optional<std::vector<std::uint8_t>>();
    if (webdav_2xx(status)) return unexpected(AppError::other(fmt::format("Network error: {}", sent.error().message)));
    if (status == 0) return unexpected(AppError::other(fmt::format("Sync download: {}", sent.error().message)));
    return unexpected(download_failed(status));
  }
  if (sent->status == 404) return std::optional<std::vector<std::uint8_t>>();
  if (!webdav_2xx(sent->status)) return unexpected(download_failed(sent->status));
  return std::optional<std::vector<std::uint8_t>>(std::move(sent->body));
}

AppResult<void> webdav_upload(const SyncConfig& config, std::span<const std::uint8_t> blob, bool first_upload) {
  // One client for the PUT, the MKCOL and the second PUT: one connection where the server
  // keeps it open.
  HV_TRY(client, build_sync_http_client());
  std::string url = webdav_vault_url(config);
  // A 412 to a first upload: the storage holds a blob after all, which is not replaced.
  auto held_already = [first_upload](long status) { return first_upload && status == 412; };
  HV_TRY(first, webdav_put(client, url, config, blob, first_upload));
  if (webdav_2xx(first.status)) return {};
  if (held_already(first.status)) return unexpected(AppError::other(std::string(kStorageHoldsVault)));
  if (first.status != 409)
    return unexpected(AppError::other(fmt::format("Sync upload failed: HTTP {}", http_status_text(first.status))));

  std::string folder(trim_trailing_slashes(config.endpoint));
  auto mkcol = send_authenticated(client, HttpRequest{"MKCOL", std::move(folder), {}, {}}, config);
  if (!mkcol) return unexpected(AppError::other(fmt::format("Create folder: {}", mkcol.error().message)));
  if (!webdav_2xx(mkcol->status) && mkcol->status != 405)
    return unexpected(AppError::other(
        fmt::format("Could not create the target folder: HTTP {}", http_status_text(mkcol->status))));

  HV_TRY(second, webdav_put(client, url, config, blob, first_upload));
  if (webdav_2xx(second.status)) return {};
  if (held_already(second.status)) return unexpected(AppError::other(std::string(kStorageHoldsVault)));
  return unexpected(AppError::other(
      fmt::format("Sync upload failed: HTTP {} (even after creating the folder)", http_status_text(second.status))));
}

Task<AppResult<void>> webdav_replace(const SyncConfig& config, std::vector<std::uint8_t> blob) {
  co_return co_await webdav_upload_vault(config, std::move(blob), false);
}
Task<AppResult<void>> webdav_first_upload(const SyncConfig& config, std::vector<std::uint8_t> blob) {
  co_return co_await webdav_upload_vault(config, std::move(blob), true);
}

}  // namespace

std::string webdav_vault_url(const SyncConfig& config) {
  return fmt::format("{}/{}", trim_trailing_slashes(config.endpoint), kVaultObjectName);
}

AppResult<HttpResponse> webdav_put(SyncHttpClient& client, const std::string& url, const SyncConfig& config,
                                   std::span<const std::uint8_t> blob, bool if_none_match) {
  HttpRequest request{"PUT", url, {{"Content-Type", secure_copy("application/octet-stream")}}, {}, blob};
  if (if_none_match) request.headers.emplace_back("If-None-Match", secure_copy("*"));
  auto sent = send_authenticated(client, std::move(request), config);
  if (!sent) return unexpected(AppError::other(fmt::format("Sync upload: {}", sent.error().message)));
  return std::move(*sent);
}

Task<BlobDownload> webdav_download_vault(const SyncConfig& config) {
  auto download = [&config] { return webdav_download(config); };
  co_return co_await run_blocking(std::move(download));
}

Task<AppResult<void>> webdav_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload) {
  // The one copy of the blob serves both PUTs: the request reads it in place.
  auto upload = [&config, &blob, first_upload] { return webdav_upload(config, blob, first_upload); };
  co_return co_await run_blocking(std::move(upload));
}

const StorageBackend kWebdavBackend{webdav_download_vault, webdav_replace, webdav_first_upload};

}  // namespace hv
