/*
 * Works out where the vault blob lies on WebDAV and SFTP storage, computes the SHA-256 and HMAC
 * values, and runs blocking HTTP requests through libcurl. build_sync_http_client makes a session
 * and sets the options that last for its lifetime; send adds those of one request, runs it and
 * detaches them again. While a transfer runs, collect_body gathers the response through a BodySink
 * on send's stack, which also tells send why a transfer was cut short. The only state shared
 * between clients is the time-out override, read when a client is built.
 */
#include "sync/backend_support.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "lib/encoding.h"

namespace hv {

std::string webdav_vault_url(const SyncConfig& config) {
  // Only the view shrinks here, so the configured endpoint keeps its slashes. A base ending in
  // "dav//" yields "dav/" plus the object name.
  std::string_view base = config.endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, kVaultObjectName);
}

std::string sftp_vault_dir(const SyncConfig& config) {
  if (!config.remote_path) return ".";
  // White space goes first, then slashes: " backups// " becomes "backups". A leading slash stays,
  // so an absolute path remains absolute.
  std::string_view dir = trim_unicode(*config.remote_path);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string(".") : std::string(dir);
}

std::string sftp_vault_path(const SyncConfig& config) {
  std::string dir = sftp_vault_dir(config);
  // In the start folder the bare object name is enough; no "./" is put before it.
  if (dir == ".") return std::string(kVaultObjectName);
  return fmt::format("{}/{}", dir, kVaultObjectName);
}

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
  // An empty span may carry a null pointer, so a valid address goes with the zero length instead;
  // the byte behind it is not read. The key length must fit an int.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &len);
  return out;
}

// Owns the libcurl session. The null check matters because the Handle exists before curl_easy_init
// has succeeded.
struct SyncHttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

SyncHttpClient::SyncHttpClient(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
// Defaulted here, where Handle is a complete type, as unique_ptr needs to delete it. A moved-from
// client has a null handle_, which send dereferences, so it must not send again.
SyncHttpClient::SyncHttpClient(SyncHttpClient&&) noexcept = default;
SyncHttpClient& SyncHttpClient::operator=(SyncHttpClient&&) noexcept = default;
SyncHttpClient::~SyncHttpClient() = default;

namespace {

// Links one send call to its collect_body calls. It points at the response body and must stay
// alive until curl_easy_perform returns.
struct BodySink {
  std::string* body;
  CURL* curl;
  bool too_large = false;
  bool sized = false;
};

// Called by libcurl for each piece of the body as it arrives. Returning fewer bytes than were
// offered makes the transfer fail.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (!sink->sized) {
    // A body of announced length grows once, not by doubling: a 32 MiB vault would
    // otherwise be copied over and over.
    sink->sized = true;
    curl_off_t length = -1;
    // The length is only what the server announces: an unknown one (-1) or one above the limit
    // reserves nothing, and the check below still counts the bytes that really arrive.
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= kMaxSyncResponseBody)
      sink->body->reserve(static_cast<std::size_t>(length));
  }
  // Every append passed this check, so the subtraction cannot wrap. With 268,435,000 of the
  // 268,435,456 bytes held, a piece of 456 still fits and one of 457 ends the transfer.
  if (size * n > kMaxSyncResponseBody - sink->body->size()) {
    sink->too_large = true;
    return 0;  // the library ends the transfer with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

std::atomic<long> test_timeout_ms{0};

// The error buffer holds the more specific text but may stay empty; then the general text for the
// code is used.
std::string curl_text(CURLcode code, const char* detail) {
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The session is owned from the start, so each early return frees it. The rc chain skips the
// remaining options after the first failure, and that failure is the one reported.
AppResult<SyncHttpClient> build_sync_http_client() {
  auto h = std::make_unique<SyncHttpClient::Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return unexpected(AppError::other("HTTP client: the HTTP library could not start a session"));
  CURL* c = h->curl;
  CURLcode rc = CURLE_OK;
  // No signals: requests run on pool threads, where a time-out by SIGALRM is unsafe.
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  long timeout = test_timeout_ms.load();
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout > 0 ? timeout : SyncHttpClient::kTotalTimeoutMs);
  // The endpoint comes from settings that may have arrived in someone else's setup code:
  // only web URLs, never file:// or another scheme that would read or write local files.
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect following is never switched on, and libcurl leaves it off by default, so a 3xx answer
  // comes back to the caller as an ordinary response.
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (rc != CURLE_OK) return unexpected(AppError::other(fmt::format("HTTP client: {}", curl_easy_strerror(rc))));
  return SyncHttpClient(std::move(h));
}

namespace {

bool has_header(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // The cast is needed because tolower is undefined for negative char values.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

}  // namespace

void set_sync_http_timeout_for_testing(long milliseconds) { test_timeout_ms.store(milliseconds); }

Expected<HttpResponse, std::string> SyncHttpClient::perform(const HttpRequest& request) {
  auto r = send(request);
  if (!r) return unexpected(std::move(r.error().message));
  return std::move(*r);
}

// A libcurl session carries one transfer at a time, so calls on the same client must not overlap.
// Success means that an HTTP exchange completed: a 404 or 500 is returned as a response, and the
// caller must check its status.
Expected<HttpResponse, HttpFailure> SyncHttpClient::send(const HttpRequest& request) {
  CURL* c = handle_->curl;
  HttpResponse response;
  char detail[CURL_ERROR_SIZE] = {0};
  bool with_body = !request.body.empty() || !request.body_bytes.empty() || request.method == "PUT" ||
                   request.method == "POST";

  // The caller's headers only: the library's defaults for a body (a form content type,
  // "Expect: 100-continue") are switched off by naming them without a value.
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(fmt::format("{}: {}", name, value));
  if (with_body && !has_header(request, "Content-Type")) lines.emplace_back("Content-Type:");
  if (with_body && !has_header(request, "Expect")) lines.emplace_back("Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& line : lines) {
    // The append copies the line and returns the list's head, which is the same pointer from the
    // second line on. Hence release before reset: reset alone would free the list just extended.
    // On failure the old list is still owned and gets freed.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return unexpected(HttpFailure{"out of memory", 0});
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  BodySink sink{&response.body, c};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // This must come before the method and body options below, since it sets the request back to a
  // plain GET and would undo them.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // forget the previous request's body
  curl_easy_setopt(c, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (with_body) {
    bool bytes = !request.body_bytes.empty();
    const void* data = bytes ? static_cast<const void*>(request.body_bytes.data()) : request.body.data();
    std::size_t size = bytes ? request.body_bytes.size() : request.body.size();
    // libcurl keeps this pointer without copying, so the caller's body must stay unchanged until
    // the transfer ends. The option also turns the request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    // The explicit size lets the body hold zero bytes; otherwise libcurl would measure it as a C
    // string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  }
  // Other methods replace just the word in the request line: a PUT is sent as a POST with its name
  // changed, a DELETE without a body as a GET with its name changed.
  bool custom = request.method != "GET" && request.method != "HEAD" && request.method != "POST";
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom ? request.method.c_str() : nullptr);

  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this request: it must keep no pointer into it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Header lines may carry credentials: no copy of ours outlives the request.
  for (auto& line : lines) wipe(line);
  // Read before the result is checked, so a failure carries the status too: a 200 whose body broke
  // off reports 200, a refused connection 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc != CURLE_OK) {
    wipe(response.body);
    // The sink's flag goes first because libcurl itself would only report a write error for an
    // oversized body.
    return unexpected(HttpFailure{sink.too_large ? std::string(kResponseTooLarge) : curl_text(rc, detail), response.status});
  }
  return response;
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear search by code: 404 gives "404 Not Found", while a code outside the table, such as
  // 299, gives "299 <unknown status code>".
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

// OrderedJson keeps insertion order, so the order of these assignments is the order of the keys in
// the answer.
OrderedJson to_json(const SyncOutcome& outcome) {
  OrderedJson j = OrderedJson::object();
  j["status"] = outcome.status;
  j["message"] = outcome.message;
  j["payload"] = outcome.payload ? OrderedJson(*outcome.payload) : OrderedJson(nullptr);
  return j;
}

}  // namespace hv
