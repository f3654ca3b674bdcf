// The system resolver (getaddrinfo) behind one function, so that name look-ups of the
// transport and the tunnel route decision go through one place, and tests can answer for
// it without sending a query anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace hv {

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
};

struct ResolveOutcome {
  int gai_error = 0;  // 0: resolved (the list may still be empty)
  int sys_errno = 0;  // with EAI_SYSTEM
  std::vector<ResolvedAddress> addrs;
  bool ok() const { return gai_error == 0; }
  // The failure as a sentence, e.g. "failed to lookup address information: Name or service not known".
  std::string error_text() const;
};

// Blocking: call it on the blocking pool. Stream sockets only; both address families, in
// the resolver's order.
ResolveOutcome resolve_host(const std::string& host, std::uint16_t port);

// getaddrinfo itself, whatever replacement is set.
ResolveOutcome resolve_host_system(const std::string& host, std::uint16_t port);

using ResolverFn = std::function<ResolveOutcome(const std::string& host, std::uint16_t port)>;
// Replaces the resolver process-wide (tests); an empty function restores getaddrinfo.
void set_resolver_for_tests(ResolverFn fn);

}  // namespace hv
