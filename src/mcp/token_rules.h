// What `mcp_start` asks of an access token before it starts a server with it.
#pragma once

#include <optional>
#include <string_view>

namespace hv::mcp {

constexpr std::string_view kTokenTooShort = "The access token is too short to be worth having.";
constexpr std::string_view kTokenUnpresentable =
    "The access token can hold only printable ASCII characters and cannot end with a space or tab.";

// The refusal text for a token no request could present, or nothing for a usable one: at
// least 16 bytes once Unicode white space is trimmed from both ends, then only printable
// ASCII and tabs, ending in neither (an HTTP field value loses its trailing white space).
std::optional<std::string_view> token_refusal(std::string_view token);

}  // namespace hv::mcp
