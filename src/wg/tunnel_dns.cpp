// DNS A queries through the tunnel on a lwIP UDP socket bound to the tunnel's interface.
#include "wg/tunnel_dns.h"

#include <cstring>

#include "lib/encoding.h"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace hv {
namespace {

// Turns a host name into IPv4 addresses over UDP port 53 inside the tunnel. start() claims a slot,
// sends the query and returns the slot's index; on_receive() passes the server's datagrams to
// handle(), which finds the waiting slot by id and lets parse_dns_response() check the question.
// The slot keeps the outcome until cancel() frees it. No timer runs here, so the caller has to
// call retry() regularly and give up on a query itself. The slots have no lock: calls and lwIP's
// callback must not overlap.
constexpr std::uint16_t kTypeA = 1, kClassIn = 1;
constexpr auto kRetryEvery = std::chrono::seconds(1);

std::string_view without_final_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Reads a possibly compressed name at `pos`; returns the position after it in the message
// (not after a pointer's target), or nothing when malformed. Pointers may only go back.
std::optional<std::size_t> read_name(std::span<const std::uint8_t> m, std::size_t pos, std::string* out) {
  // Set at the first pointer only, since the caller reads on right after it: a lone pointer at 40
  // gives 42, wherever it leads.
  std::optional<std::size_t> end;
  std::size_t jumps = 0, total = 0;
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    std::uint8_t len = m[pos];
    if ((len & 0xc0) == 0xc0) {
      // Pointing back does not by itself end the loop: a pointer at 20 to a 7-byte label at 12
      // arrives at 20 again. The jump count stops that.
      if (pos + 1 >= m.size() || ++jumps > 16) return std::nullopt;
      std::size_t target = (std::size_t(len & 0x3f) << 8) | m[pos + 1];
      if (target >= pos) return std::nullopt;
      if (!end) end = pos + 2;
      pos = target;
      continue;
    }
    // The top bits 01 and 10 are neither a length nor a pointer. Past this check a label has at
    // most 63 bytes.
    if (len & 0xc0) return std::nullopt;
    if (len == 0) return end ? *end : pos + 1;
    if (pos + 1 + len > m.size() || (total += len + 1) > 255) return std::nullopt;
    if (out) {
      if (!out->empty()) out->push_back('.');
      for (std::size_t i = 0; i < len; ++i) out->push_back(lower(char(m[pos + 1 + i])));
    }
    pos += 1 + len;
  }
}

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) { return std::uint16_t((m[at] << 8) | m[at + 1]); }

}  // namespace

std::optional<std::string> check_dns_name(std::string_view name) {
  if (name.size() > 255) return std::string("Name too long");
  name = without_final_dot(name);
  if (name.empty()) return std::string("Invalid name");
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return std::string("Invalid name");
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return std::string("Invalid name");
  }
  // Catches a dot still at the end after one was dropped: "a.." arrives here as "a.".
  if (label == 0) return std::string("Invalid name");
  // In the message each dot becomes a length byte, and one more length byte and the closing zero
  // are added, so 253 characters is the longest name.
  if (name.size() + 2 > 255) return std::string("Name too long");
  return std::nullopt;
}

std::vector<std::uint8_t> build_dns_query(std::string_view name, std::uint16_t id) {
  std::vector<std::uint8_t> q = {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  name = without_final_dot(name);
  std::size_t start = 0;
  // For "a.bc" `start` goes 0, 2, 5: the last label ends at the size, 4, and the step past it ends
  // the loop.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(std::uint8_t(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, kTypeA, 0, kClassIn});
  return q;
}

std::optional<DnsResponse> parse_dns_response(std::span<const std::uint8_t> m, std::string_view name) {
  if (m.size() < 12) return std::nullopt;
  DnsResponse r;
  r.id = be16(m, 0);
  std::uint16_t flags = be16(m, 2);
  if (!(flags & 0x8000) || ((flags >> 11) & 0xf) != 0) return std::nullopt;  // a response to a standard query
  if (be16(m, 4) != 1) return std::nullopt;
  std::size_t answers = be16(m, 6);
  std::string qname;
  auto pos = read_name(m, 12, &qname);
  if (!pos || *pos + 4 > m.size()) return std::nullopt;
  std::string want;
  for (char c : without_final_dot(name)) want.push_back(lower(c));
  if (qname != want || be16(m, *pos) != kTypeA || be16(m, *pos + 2) != kClassIn) return std::nullopt;
  std::size_t at = *pos + 4;
  // Looked at only after the question matched, so an error reply to another name cannot fail this
  // query.
  if ((flags & 0xf) != 0) {
    r.failed = true;
    return r;
  }
  // Owner names are skipped, not compared, so addresses listed behind a CNAME count too. With no A
  // record the list stays empty and `failed` stays false.
  for (std::size_t i = 0; i < answers; ++i) {
    auto after = read_name(m, at, nullptr);
    if (!after || *after + 10 > m.size()) return std::nullopt;
    std::uint16_t type = be16(m, *after), cls = be16(m, *after + 2);
    std::size_t rdlen = be16(m, *after + 8);
    std::size_t data = *after + 10;
    if (data + rdlen > m.size()) return std::nullopt;
    if (type == kTypeA && cls == kClassIn) {
      if (rdlen != 4) return std::nullopt;
      r.addresses.push_back({m[data], m[data + 1], m[data + 2], m[data + 3]});
    }
    at = data + rdlen;
  }
  return r;
}

TunnelResolver::TunnelResolver(::netif* nif, std::optional<Ipv4> server) : netif_(nif), server_(server) {
  pcb_ = udp_new();
  if (!pcb_) return;
  udp_bind_netif(pcb_, netif_);
  // Port 0 lets lwIP pick a free local port.
  udp_bind(pcb_, IP4_ADDR_ANY, 0);
  udp_recv(
      pcb_,
      [](void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
        TunnelResolver::on_receive(arg, pcb, p, addr, port);
      },
      this);
}

TunnelResolver::~TunnelResolver() {
  if (pcb_) udp_remove(pcb_);
}

std::uint8_t TunnelResolver::on_receive(void* arg, udp_pcb*, pbuf* p, const void* addr_v, std::uint16_t port) {
  auto* self = static_cast<TunnelResolver*>(arg);
  const auto* addr = static_cast<const ip_addr_t*>(addr_v);
  if (self->server_ && port == 53) {
    std::uint32_t want;
    // Both sides are in network byte order, so the bytes are compared unswapped.
    std::memcpy(&want, self->server_->data(), 4);
    if (ip4_addr_get_u32(ip_2_ip4(addr)) == want && p->tot_len <= 4096) {
      std::vector<std::uint8_t> msg(p->tot_len);
      // A pbuf may be a chain; the parser needs one flat buffer.
      pbuf_copy_partial(p, msg.data(), p->tot_len, 0);
      self->handle(msg);
    }
  }
  // lwIP hands the pbuf over to this callback, so it is freed on every path, ignored datagrams
  // included.
  pbuf_free(p);
  return 0;
}

void TunnelResolver::handle(std::span<const std::uint8_t> msg) {
  if (msg.size() < 2) return;
  std::uint16_t id = be16(msg, 0);
  for (auto& q : queries_) {
    if (!q.used || q.id != id || !std::holds_alternative<Pending>(q.result)) continue;
    auto r = parse_dns_response(msg, q.name);
    // A reply that does not parse leaves the query pending, so a proper one can still complete it.
    if (!r) return;
    if (r->failed) q.result = Failed{};
    else q.result = std::move(r->addresses);
    return;
  }
}

void TunnelResolver::send(Query& q) {
  if (!pcb_ || !server_) return;
  // A resend carries the same id, so a late answer to an earlier send still counts.
  auto msg = build_dns_query(q.name, q.id);
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(msg.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, msg.data(), msg.size());
  ip_addr_t dst;
  std::uint32_t v;
  std::memcpy(&v, server_->data(), 4);
  ip_addr_set_ip4_u32(&dst, v);
  udp_sendto_if(pcb_, p, &dst, 53, netif_);
  // Sending does not take over the pbuf.
  pbuf_free(p);
}

Expected<std::size_t, std::string> TunnelResolver::start(std::string_view name, Clock::time_point now) {
  if (auto refused = check_dns_name(name)) return unexpected(*refused);
  for (std::size_t i = 0; i < queries_.size(); ++i) {
    auto& q = queries_[i];
    if (q.used) continue;
    q.used = true;
    q.name = std::string(name);
    std::uint8_t id[2];
    random_bytes(id);
    q.id = std::uint16_t((id[0] << 8) | id[1]);
    q.result = Pending{};
    q.last_sent = now;
    send(q);
    return i;
  }
  return unexpected(std::string("No free slot"));
}

TunnelResolver::Result TunnelResolver::result(std::size_t handle) const { return queries_.at(handle).result; }

// Finished queries hold their slot until this call too. The index may then go to a later start(),
// so the old handle must not be used again.
void TunnelResolver::cancel(std::size_t handle) { queries_.at(handle) = Query{}; }

void TunnelResolver::retry(Clock::time_point now) {
  for (auto& q : queries_)
    if (q.used && std::holds_alternative<Pending>(q.result) && now - q.last_sent >= kRetryEvery) {
      q.last_sent = now;
      send(q);
    }
}

}  // namespace hv
