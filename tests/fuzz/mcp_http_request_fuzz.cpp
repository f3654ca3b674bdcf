// Feeds raw request bytes through Beast's request parser, the endpoint's header checks and,
// for a request they admit, the JSON-RPC handling up to the tool table, with no network. A
// refusal is one of the statuses the checks give (400, 401, 403, 404); every reply body is
// valid UTF-8 JSON (or empty for 202), whatever bytes arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/beast/http.hpp>

#include "lib/encoding.h"
#include "mcp/mcp_http.h"

namespace {

constexpr std::string_view kToken = "fuzz-token-0123456789";

std::shared_ptr<hv::mcp::McpHttpServer>& server() {
  static auto s = hv::mcp::McpHttpServer::unbound(hv::secure_copy(kToken));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(hv::mcp::kHeaderLimit);
  parser.body_limit(hv::mcp::kBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return 0;
  auto& req = parser.get();
  auto field = [&](auto f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return it->value();
  };
  hv::mcp::RequestHead head{req.method_string(), req.target(), field(http::field::authorization),
                            field(http::field::host), field(http::field::origin)};
  head.version = req.version();
  head.host_count = static_cast<unsigned>(req.count(http::field::host));
  head.length_and_chunked = req.count(http::field::content_length) && req.count(http::field::transfer_encoding);
  if (auto refusal = hv::mcp::check_head(head, kToken)) {
    if (refusal->status != 400 && refusal->status != 404 && refusal->status != 401 && refusal->status != 403)
      std::abort();
    if ((refusal->status == 401) != refusal->challenge) std::abort();
    return 0;
  }
  if (!parser.is_done() || req.method() != http::verb::post) return 0;
  std::optional<std::string_view> sid, version;
  if (auto it = req.find("Mcp-Session-Id"); it != req.end()) sid = it->value();
  if (auto it = req.find("MCP-Protocol-Version"); it != req.end()) version = it->value();
  std::string body = req.body();
  auto reply = server()->handle_post_here(body, sid, version);
  if (reply.kind == hv::mcp::RpcReply::Kind::Accepted && !reply.body.empty()) std::abort();
  if (!reply.body.empty()) {
    if (!hv::utf8_valid(reply.body)) std::abort();
    (void)nlohmann::json::parse(reply.body);
  }
  return 0;
}
