// Copies of the bearer token in the process's memory: requests that present it leave none
// behind in freed buffers. The token and every request text of the test live in wiping
// buffers, so that only the server's copies can be found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "mcp_client.h"
#include "mcp_test_support.h"

namespace hv {
namespace {

// Occurrences of `needle` in the readable private memory of this process, regions of
// reserved address space (the sanitizer's shadow) left out.
std::size_t copies_in_memory(std::string_view needle) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.size() < 4 || perms[0] != 'r' || perms[3] != 'p') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    auto dash = range.find('-');
    auto from = std::stoull(range.substr(0, dash), nullptr, 16);
    auto to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (to - from > (1ull << 30)) continue;
    regions.emplace_back(from, to);
  }
  int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  SecureBytes chunk(1u << 20);
  std::size_t found = 0;
  for (auto [from, to] : regions) {
    for (auto at = from; at < to;) {
      auto want = std::min<std::uintptr_t>(chunk.size(), to - at);
      auto n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      std::string_view text(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
      for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++found;
      // The next chunk starts early enough to see a copy that straddles the boundary.
      at += static_cast<std::uintptr_t>(n) > needle.size() ? static_cast<std::uintptr_t>(n) - needle.size() + 1
                                                          : static_cast<std::uintptr_t>(n);
    }
  }
  ::close(fd);
  // The chunk buffer itself holds the last match it saw; it is wiped when it goes.
  return found;
}

using test::McpApp;

TEST_F(McpApp, RequestsLeaveNoCopiesOfTheToken) {
  // A token nobody else in the process holds, made without a plain string.
  SecureString token = "wipe-check-";
  std::uint8_t raw[16];
  random_bytes(raw);
  for (auto b : raw) {
    token.push_back("0123456789abcdef"[b >> 4]);
    token.push_back("0123456789abcdef"[b & 15]);
  }
  wipe(raw, sizeof raw);
  auto port = start_any(std::string_view(token.data(), token.size()));
  ASSERT_NE(port, 0);
  auto before = copies_in_memory(token);

  SecureString request;
  for (int i = 0; i < 100; ++i) {
    request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
    request += token;
    request += "\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(test::kInitialize.size());
    request += "\r\n\r\n";
    request += test::kInitialize;
    test::RawHttp c(port);
    c.send(std::string_view(request.data(), request.size()));
    ASSERT_EQ(c.read().status, 200u) << i;
  }
  wipe(request);
  auto after = copies_in_memory(token);
  EXPECT_LE(after, before) << "before the requests: " << before;
  wipe(token);
}

}  // namespace
}  // namespace hv
