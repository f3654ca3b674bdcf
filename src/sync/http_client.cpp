#include "sync/http_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>

#include "lib/curl_memory.h"
#include "lib/encoding.h"

namespace hv {

bool ResponseBody::announce(std::uint64_t length) {
  if (length > limit_) return false;
  if (blocks_.empty() && length > 0) blocks_.emplace_back().reserve(static_cast<std::size_t>(length));
  return true;
}

bool ResponseBody::append(std::span<const std::uint8_t> data) {
  if (data.size() > limit_ - size_) return false;
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // A new block instead of a larger copy of the old ones: what is held never exceeds
      // the limit, and no block is copied until the body is whole.
      std::size_t last = blocks_.empty() ? 0 : blocks_.back().capacity();
      std::size_t next = std::clamp(last * 2, kFirstBlock, kMaxBlock);
      blocks_.emplace_back().reserve(std::min(next, limit_ - size_));
    }
    auto& block = blocks_.back();
    std::size_t n = std::min(data.size(), block.capacity() - block.size());
    block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    size_ += n;
    data = data.subspan(n);
  }
  return true;
}

std::size_t ResponseBody::held() const {
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.capacity();
  return n;
}

std::vector<std::uint8_t> ResponseBody::take() {
  std::vector<std::uint8_t> out;
  if (blocks_.size() == 1) {
    out = std::move(blocks_.front());
  } else {
    out.reserve(size_);
    for (auto& b : blocks_) {
      out.insert(out.end(), b.begin(), b.end());
      std::vector<std::uint8_t>().swap(b);
    }
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

struct SyncHttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

SyncHttpClient::SyncHttpClient(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
SyncHttpClient::SyncHttpClient(SyncHttpClient&&) noexcept = default;
SyncHttpClient& SyncHttpClient::operator=(SyncHttpClient&&) noexcept = default;
SyncHttpClient::~SyncHttpClient() = default;

namespace {

struct BodySink {
  ResponseBody body;
  CURL* curl;
  bool started = false;
  bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (!sink->started) {
    sink->started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        !sink->body.announce(static_cast<std::uint64_t>(length))) {
      sink->too_large = true;
      return 0;  // the library ends the transfer with a write error
    }
  }
  if (!sink->body.append({reinterpret_cast<const std::uint8_t*>(data), size * n})) {
    sink->too_large = true;
    return 0;
  }
  return size * n;
}

// The request body, read by the library as it sends; a request sent again (on a fresh
// connection after the server closed the one it had) starts it over.
struct UploadSource {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  std::size_t k = std::min(size * n, source->data.size() - source->pos);
  if (k) std::memcpy(buffer, source->data.data() + source->pos, k);
  source->pos += k;
  return k;
}

int seek_upload(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->data.size())
    return CURL_SEEKFUNC_FAIL;
  source->pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::atomic<long> test_timeout_ms{0};

std::string curl_text(CURLcode code, const char* detail) {
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

// The library's copies of the header lines go wiped: they may carry credentials.
struct WipedHeaderList {
  void operator()(curl_slist* list) const {
    for (curl_slist* p = list; p; p = p->next)
      if (p->data) wipe(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
  }
};

bool has_header(const HttpRequest& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [name](const auto& h) { return ascii_iequals(h.first, name); });
}

// Appends "{name}: {value}" (or "{name}:" alone, which switches a default header of the
// library off), built in a wiping buffer that is never kept inside the string object.
bool append_header(std::unique_ptr<curl_slist, WipedHeaderList>& list, std::string_view name,
                   const SecureString* value) {
  SecureString line;
  line.reserve(std::max<std::size_t>(32, name.size() + 3 + (value ? value->size() : 0)));
  line.append(name);
  line.push_back(':');
  if (value) {
    line.push_back(' ');
    line.append(*value);
  }
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  wipe(line);
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

AppResult<SyncHttpClient> build_sync_http_client() {
  init_curl_wiping();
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
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &seek_upload);
  if (rc != CURLE_OK) return unexpected(AppError::other(fmt::format("HTTP client: {}", curl_easy_strerror(rc))));
  return SyncHttpClient(std::move(h));
}

void set_sync_http_timeout_for_testing(long milliseconds) { test_timeout_ms.store(milliseconds); }

Expected<HttpResponse, HttpFailure> SyncHttpClient::send(const HttpRequest& request) {
  CURL* c = handle_->curl;
  char detail[CURL_ERROR_SIZE] = {0};
  UploadSource source{request.body_bytes.empty() ? as_bytes(request.body) : request.body_bytes};
  const bool post = request.method == "POST";
  const bool with_body = !source.data.empty() || request.method == "PUT" || post;

  // The caller's headers only: the library's defaults for a body (a form content type,
  // "Expect: 100-continue") are switched off by naming them without a value.
  std::unique_ptr<curl_slist, WipedHeaderList> headers;
  for (const auto& [name, value] : request.headers)
    if (!append_header(headers, name, &value)) return unexpected(HttpFailure{"out of memory", 0});
  if (with_body && !has_header(request, "Content-Type") && !append_header(headers, "Content-Type", nullptr))
    return unexpected(HttpFailure{"out of memory", 0});
  if (with_body && !has_header(request, "Expect") && !append_header(headers, "Expect", nullptr))
    return unexpected(HttpFailure{"out of memory", 0});

  BodySink sink{ResponseBody{}, c};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // forget the previous request's method and body
  curl_easy_setopt(c, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (with_body) {
    // The library reads the body from the caller's buffer as it sends: no copy of it.
    const auto size = static_cast<curl_off_t>(source.data.size());
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &source);
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
    }
  }
  bool custom = request.method != "GET" && request.method != "HEAD" && request.method != "POST" &&
                !(with_body && request.method == "PUT");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom ? request.method.c_str() : nullptr);

  CURLcode rc = curl_easy_perform(c);
  // The handle serves the operation's next request: it must keep no pointer into this one.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  headers.reset();
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc != CURLE_OK)
    return unexpected(HttpFailure{sink.too_large ? std::string(kResponseTooLarge) : curl_text(rc, detail), response.status});
  response.body = sink.body.take();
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
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace hv
