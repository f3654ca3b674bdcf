// The checks of a request's header before the MCP handling sees it: the message's own form,
// then the bearer token, the path, Host and Origin, in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hv::mcp {

// What the header checks decide about one request before its body is read.
struct HeaderRefusal {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  bool challenge = false;  // a 401 names the scheme it wants
};

// A header as the checks see it: the first value of each field, absent when not sent.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  unsigned version = 11;       // 10 or 11 for HTTP/1.0 and HTTP/1.1
  unsigned host_count = 1;     // Host fields sent (0 or 1 when `host` says so)
  bool length_and_chunked = false;  // Content-Length together with Transfer-Encoding
};

bool is_mcp_path(std::string_view target);
bool bearer_matches(std::string_view authorization, std::string_view token);
bool host_admitted(std::string_view host);
bool origin_admitted(std::string_view origin);

// The refusal of a request that is not a well-formed HTTP/1.x message (400).
HeaderRefusal malformed_request();

// The form of the message (a second Host, a Host whose port is empty or out of range, a
// length with a chunked body, another HTTP version), then the bearer, the path, Host and
// Origin, in that order; nothing when the request may go on to the MCP handling.
std::optional<HeaderRefusal> check_head(const RequestHead& head, std::string_view token);

}  // namespace hv::mcp
