// The checks of a request's header before the MCP handling sees it: the path, the bearer
// token, Host and Origin.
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
};

bool is_mcp_path(std::string_view target);
bool bearer_matches(std::string_view authorization, std::string_view token);
bool host_admitted(std::string_view host);
bool origin_admitted(std::string_view origin);

// The path test, then the bearer, Host and Origin checks, in that order; nothing when the
// request may go on to the MCP handling.
std::optional<HeaderRefusal> check_head(const RequestHead& head, std::string_view token);

}  // namespace hv::mcp
