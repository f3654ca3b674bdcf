// Fixed keys and the expected JSON text of a configuration record, shared by the wg tests.
#pragma once

#include <string>

#include <fmt/format.h>

namespace hv::test {

// Keys made by wireguard-tools (genkey, genkey, genpsk).
inline constexpr const char* kPriv = "GMx1R4zv/QLcGWrrKR6Tc1I3r60HtnPtHHcWQ7tqHH8=";
inline constexpr const char* kPub = "6Aaev/YGfwTdLPl6XRInSM1AZXqYzcuvhEXmKxL1HUw=";
inline constexpr const char* kPsk = "if2M1NJy06OVtce4kuS4tLjSsBOhF9AWvErux7hDWMI=";

// The record as the commands write it; each member is the JSON text of that value.
struct WantRecord {
  std::string private_key = fmt::format("\"{}\"", kPriv);
  std::string peer_public_key = fmt::format("\"{}\"", kPub);
  std::string preshared_key = "null";
  std::string endpoint = "\"vpn.example.com:51820\"";
  std::string address = "\"10.0.0.2\"";
  std::string allowed_ips = "[\"10.0.0.0/24\"]";
  std::string persistent_keepalive = "null";
  std::string mtu = "null";
  std::string dns = "[]";

  std::string text() const {
    return fmt::format(
        R"({{"privateKey":{},"peerPublicKey":{},"presharedKey":{},"endpoint":{},"address":{},)"
        R"("allowedIps":{},"persistentKeepalive":{},"mtu":{},"dns":{}}})",
        private_key, peer_public_key, preshared_key, endpoint, address, allowed_ips, persistent_keepalive, mtu,
        dns);
  }
};

// A minimal .conf text around the fixed keys; `interface_extra` and `peer_extra` are added
// lines (each ending in "\n").
inline std::string conf(const std::string& interface_extra = "", const std::string& peer_extra = "") {
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.0.0.2/24\n{}\n[Peer]\nPublicKey = {}\n"
      "Endpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n{}",
      kPriv, interface_extra, kPub, peer_extra);
}

}  // namespace hv::test
