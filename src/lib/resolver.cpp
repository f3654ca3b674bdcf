/*
 * Looks up host names through getaddrinfo, or through a replacement kept in process-wide state
 * behind a mutex. The choice is made afresh on each resolve_host call. A failure is returned as
 * codes in the outcome, which error_text turns into words on request.
 */
#include "lib/resolver.h"

#include <cstring>
#include <mutex>
#include <netdb.h>

#include "lib/app_error.h"

namespace hv {

namespace {
std::mutex& override_mutex() {
  static std::mutex mu;
  return mu;
}
ResolverFn& override_fn() {
  static ResolverFn fn;
  return fn;
}

ResolveOutcome system_resolve(const std::string& host, std::uint16_t port) {
  ResolveOutcome out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    out.gai_error = rc;
    // Read at once, before another call can overwrite errno; other codes leave sys_errno at 0.
    if (rc == EAI_SYSTEM) out.sys_errno = errno;
    return out;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // A longer address would overrun the fixed-size storage in the copy below.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.addrs.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}
}  // namespace

std::string ResolveOutcome::error_text() const {
  if (gai_error == EAI_SYSTEM) return AppError::io_errno(sys_errno).message();
  return std::string("failed to lookup address information: ") + ::gai_strerror(gai_error);
}

ResolveOutcome resolve_host(const std::string& host, std::uint16_t port) {
  ResolverFn fn;
  {
    std::lock_guard lk(override_mutex());
    // Copied so that the lock is released before the look-up: a slow one holds up no other caller,
    // and a replacement may itself call set_resolver_for_tests without deadlock.
    fn = override_fn();
  }
  if (fn) return fn(host, port);
  return system_resolve(host, port);
}

ResolveOutcome resolve_host_system(const std::string& host, std::uint16_t port) { return system_resolve(host, port); }

void set_resolver_for_tests(ResolverFn fn) {
  std::lock_guard lk(override_mutex());
  override_fn() = std::move(fn);
}

}  // namespace hv
