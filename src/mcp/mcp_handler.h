// The answers of the MCP server by request method: the server's identity and version
// negotiation, the tool list, and the errors of methods it does not offer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace hv::mcp {

constexpr std::string_view kDeclaredVersion = "2025-06-18";
extern const std::array<std::string_view, 5> kKnownVersions;
bool is_known_version(std::string_view v);
// The version an initialize answers with, given the one the client asked for.
std::string negotiate_version(std::string_view requested);

OrderedJson server_info(std::string_view protocol_version);

// A JSON-RPC error of a request.
struct RpcError {
  int code = 0;
  std::string message;
};

// The result of a request that is answered at once (everything but initialize and
// tools/call); an RpcError for a method the server does not offer.
std::optional<OrderedJson> immediate_result(std::string_view method, const Json& params, RpcError& error);

OrderedJson rpc_result(const Json& id, OrderedJson result);
OrderedJson rpc_error(const Json* id, int code, std::string_view message);

}  // namespace hv::mcp
