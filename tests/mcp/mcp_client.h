// A raw HTTP client for the MCP endpoint: requests written byte for byte, each response read
// through Beast's own parser from a socket whose waits are bounded.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/tcp_peers.h"

namespace hv::test {

struct HttpAnswer {
  bool answered = false;  // false: the connection ended (or the wait ran out) before a response
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port, const std::string& address = "127.0.0.1")
      : fd_(connect_tcp(address, port)) {
    bound_waits(fd_);
  }
  ~RawHttp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) { return write_all(fd_, bytes); }

  // One response; `limit` bounds the whole wait.
  HttpAnswer read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    namespace http = boost::beast::http;
    HttpAnswer a;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64u << 20);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        auto used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (!ec && parser.is_done()) break;
        if (ec && ec != http::error::need_more) return a;
        if (!ec && used > 0 && !parser.is_done()) continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return a;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return a;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return a;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto& res = parser.get();
    a.answered = true;
    a.status = res.result_int();
    for (auto& f : res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers.emplace(name, std::string(f.value()));
    }
    a.body = res.body();
    return a;
  }

  // True when the server closed the connection without sending anything more.
  bool closed_silently(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  int fd_;
  std::string pending_;
};

// A POST to /mcp with the usual headers; `extra` is added as written (each line ending in CRLF).
inline std::string post_request(std::string_view body, std::string_view token, std::string_view extra = {},
                                std::string_view target = "/mcp") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n{}Content-Length: {}\r\n\r\n{}",
      target, token, extra, body.size(), body);
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// An MCP session opened with initialize on the server at `port`: its Mcp-Session-Id.
inline std::string open_mcp_session(std::uint16_t port, std::string_view token) {
  RawHttp c(port);
  c.send(post_request(kInitialize, token));
  return c.read().header("mcp-session-id");
}

// One request posted in an MCP session, and its response.
inline HttpAnswer post_in_session(std::uint16_t port, std::string_view token, std::string_view session,
                                  std::string_view body) {
  RawHttp c(port);
  c.send(post_request(body, token, fmt::format("Mcp-Session-Id: {}\r\n", session)));
  return c.read();
}

}  // namespace hv::test
