/*
 * Keeps destinations in one mutex-guarded map; filing, removal and lookup build the same text key,
 * so an entry is found only under the exact pair it was filed with.
 */
#include "ssh/remote_forwards.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace hv {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, RemoteForwardDest> entries;
};

Registry& registry() {
  static Registry r;  // lives until the process ends
  return r;
}

}  // namespace

std::string remote_forward_key(std::string_view forward_key, std::uint16_t port) {
  // The separator keeps pairs apart: "fwd-1" with 122 and "fwd-11" with 22 would otherwise both
  // give "fwd-1122".
  return fmt::format("{}|{}", forward_key, port);
}

void register_remote_forward(std::string_view forward_key, std::uint16_t listen_port, std::string dest_host,
                             std::uint16_t dest_port) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.entries.insert_or_assign(remote_forward_key(forward_key, listen_port),
                             RemoteForwardDest{std::move(dest_host), dest_port});
}

bool register_remote_forward_if_free(std::string_view forward_key, std::uint16_t listen_port, std::string dest_host,
                                     std::uint16_t dest_port) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Check and insert happen under one lock, so of two racing callers only one gets true.
  return r.entries
      .try_emplace(remote_forward_key(forward_key, listen_port), RemoteForwardDest{std::move(dest_host), dest_port})
      .second;
}

void unregister_remote_forward(std::string_view forward_key, std::uint16_t listen_port) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Erases whoever filed the entry, so a caller that was refused must not call this.
  r.entries.erase(remote_forward_key(forward_key, listen_port));
}

std::optional<RemoteForwardDest> lookup_remote_forward(std::string_view forward_key, std::uint32_t port) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // 65558 becomes 22, for example.
  auto it = r.entries.find(remote_forward_key(forward_key, static_cast<std::uint16_t>(port & 0xFFFFu)));
  if (it == r.entries.end()) return std::nullopt;
  // Copied before the lock is released, so later changes cannot touch it.
  return it->second;
}

}  // namespace hv
