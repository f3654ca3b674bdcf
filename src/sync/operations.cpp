#include "sync/operations.h"

#include <fmt/format.h>

#include "lib/secure_buffer.h"
#include "sync/provider_backends.h"

namespace hv {

namespace {

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// RFC 7617 credentials, built where every copy is wiped: "Basic " and base64 of
// "user:password", an absent password counting as empty.
SecureString basic_credentials(const SyncConfig& config) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  SecureString plain;
  plain.reserve(config.username.size() + 1 + (config.password ? config.password->size() : 0));
  plain.append(config.username);
  plain.push_back(':');
  if (config.password) plain.append(*config.password);
  SecureString out;
  out.reserve(6 + (plain.size() + 2) / 3 * 4);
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

// One request under the authentication rule; the header copy of the credentials is wiped
// before the request goes.
AppResult<Expected<HttpResponse, HttpFailure>> send_authenticated(HttpRequest request, const SyncConfig& config) {
  HV_TRY(client, build_sync_http_client());
  if (!config.username.empty()) {
    SecureString credentials = basic_credentials(config);
    request.headers.emplace_back("Authorization", std::string(credentials.data(), credentials.size()));
    wipe(credentials);
  }
  auto result = client.send(request);
  for (auto& [name, value] : request.headers) wipe(value);
  return result;
}

std::string folder_url(const SyncConfig& config) {
  std::string_view base = config.endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

AppResult<std::optional<std::vector<std::uint8_t>>> webdav_download(const SyncConfig& config) {
  HV_TRY(sent, send_authenticated(HttpRequest{"GET", webdav_vault_url(config), {}, {}}, config));
  if (!sent) {
    // A status that arrived before the failure decides: a 404 is none whatever its body,
    // and a 2xx whose body broke off is a network error, not an unanswered request.
    long status = sent.error().status;
    if (status == 404) return std::optional<std::vector<std::uint8_t>>();
    if (is_2xx(status)) return unexpected(AppError::other(fmt::format("Network error: {}", sent.error().message)));
    if (status == 0) return unexpected(AppError::other(fmt::format("Sync download: {}", sent.error().message)));
    return unexpected(AppError::other(fmt::format("Sync download failed: HTTP {}", http_status_text(status))));
  }
  if (sent->status == 404) return std::optional<std::vector<std::uint8_t>>();
  if (!is_2xx(sent->status))
    return unexpected(AppError::other(fmt::format("Sync download failed: HTTP {}", http_status_text(sent->status))));
  const auto* data = reinterpret_cast<const std::uint8_t*>(sent->body.data());
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(data, data + sent->body.size()));
}

AppResult<void> webdav_upload(const SyncConfig& config, std::span<const std::uint8_t> blob, bool first_upload) {
  std::string url = webdav_vault_url(config);
  // A 412 to a first upload: the storage holds a blob after all, which is not replaced.
  auto held_already = [first_upload](long status) { return first_upload && status == 412; };
  HV_TRY(first, webdav_put(url, config, blob, first_upload));
  if (is_2xx(first.status)) return {};
  if (held_already(first.status)) return unexpected(AppError::other(std::string(kStorageHoldsVault)));
  if (first.status != 409)
    return unexpected(AppError::other(fmt::format("Sync upload failed: HTTP {}", http_status_text(first.status))));

  HV_TRY(mkcol, send_authenticated(HttpRequest{"MKCOL", folder_url(config), {}, {}}, config));
  if (!mkcol) return unexpected(AppError::other(fmt::format("Create folder: {}", mkcol.error().message)));
  if (!is_2xx(mkcol->status) && mkcol->status != 405)
    return unexpected(AppError::other(
        fmt::format("Could not create the target folder: HTTP {}", http_status_text(mkcol->status))));

  HV_TRY(second, webdav_put(url, config, blob, first_upload));
  if (is_2xx(second.status)) return {};
  if (held_already(second.status)) return unexpected(AppError::other(std::string(kStorageHoldsVault)));
  return unexpected(AppError::other(
      fmt::format("Sync upload failed: HTTP {} (even after creating the folder)", http_status_text(second.status))));
}

AppError unknown_provider(const SyncConfig& config) {
  return AppError::other(fmt::format("Unknown sync provider: {}", config.provider));
}

bool is_webdav(const SyncConfig& config) { return config.provider == "webdav" || config.provider == "custom"; }

}  // namespace

AppResult<HttpResponse> webdav_put(const std::string& url, const SyncConfig& config,
                                   std::span<const std::uint8_t> blob, bool if_none_match) {
  HttpRequest request{"PUT", url, {{"Content-Type", "application/octet-stream"}}, {}, blob};
  if (if_none_match) request.headers.emplace_back("If-None-Match", "*");
  HV_TRY(sent, send_authenticated(std::move(request), config));
  if (!sent) return unexpected(AppError::other(fmt::format("Sync upload: {}", sent.error().message)));
  return std::move(*sent);
}

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> download_remote_vault(const SyncConfig& config) {
  if (config.provider == "s3") co_return co_await s3_download_vault(config);
  if (config.provider == "sftp") co_return co_await sftp_download_vault(config);
  if (!is_webdav(config)) co_return unexpected(unknown_provider(config));
  auto download = [&config] { return webdav_download(config); };
  co_return co_await run_blocking(std::move(download));
}

Task<AppResult<void>> upload_remote_vault(const SyncConfig& config, std::vector<std::uint8_t> blob,
                                          bool first_upload) {
  if (config.provider == "s3") co_return co_await s3_upload_vault(config, std::move(blob), first_upload);
  if (config.provider == "sftp") co_return co_await sftp_upload_vault(config, std::move(blob), first_upload);
  if (!is_webdav(config)) co_return unexpected(unknown_provider(config));
  // The one copy of the blob serves both PUTs: the request reads it in place.
  auto upload = [&config, &blob, first_upload] { return webdav_upload(config, blob, first_upload); };
  co_return co_await run_blocking(std::move(upload));
}

}  // namespace hv
