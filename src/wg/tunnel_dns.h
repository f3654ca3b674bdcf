// The tunnel's DNS client: A queries to the configuration's first DNS server, sent from the
// netstack's own UDP socket inside the tunnel. Names are checked before anything is sent;
// ids are random; a bounded table holds the queries in flight; a query is sent again each
// second until its caller's deadline; every A record of an answer is kept, in answer order.
// The response parser is strict: anything malformed or not matching a query is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/expected.h"
#include "wg/config.h"

struct udp_pcb;
struct netif;
struct pbuf;

namespace hv {

// The query message for `name` (already checked) with `id`.
std::vector<std::uint8_t> build_dns_query(std::string_view name, std::uint16_t id);
// The stack's refusal of a name: "Invalid name", "Name too long", or nothing when usable.
std::optional<std::string> check_dns_name(std::string_view name);

struct DnsResponse {
  std::uint16_t id = 0;
  bool failed = false;          // an error code from the server (NXDOMAIN and the like)
  std::vector<Ipv4> addresses;  // A records in answer order
};
// Parses a response to a question for `name` (type A, class IN); nothing when malformed.
std::optional<DnsResponse> parse_dns_response(std::span<const std::uint8_t> msg, std::string_view name);

class TunnelResolver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 16;

  struct Pending {};
  struct Failed {};
  using Result = std::variant<Pending, Failed, std::vector<Ipv4>>;

  // Binds a UDP socket of the stack to `nif`; `server` absent: no server.
  TunnelResolver(::netif* nif, std::optional<Ipv4> server);
  ~TunnelResolver();
  TunnelResolver(const TunnelResolver&) = delete;
  TunnelResolver& operator=(const TunnelResolver&) = delete;

  bool has_server() const { return server_.has_value(); }
  // A query handle, or the refusal text ("No free slot", "Invalid name", "Name too long").
  Expected<std::size_t, std::string> start(std::string_view name, Clock::time_point now);
  Result result(std::size_t handle) const;
  void cancel(std::size_t handle);
  // Sends again what has waited a second without an answer.
  void retry(Clock::time_point now);

 private:
  struct Query {
    bool used = false;
    std::string name;
    std::uint16_t id = 0;
    Clock::time_point last_sent{};
    Result result = Pending{};
  };
  static std::uint8_t on_receive(void* arg, udp_pcb* pcb, pbuf* p, const void* addr, std::uint16_t port);
  void send(Query& q);
  void handle(std::span<const std::uint8_t> msg);

  ::netif* netif_;
  udp_pcb* pcb_ = nullptr;
  std::optional<Ipv4> server_;
  std::vector<Query> queries_ = std::vector<Query>(kSlots);
};

}  // namespace hv
