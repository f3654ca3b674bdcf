// A client of the SSH agent at SSH_AUTH_SOCK (the OpenSSH agent protocol over a unix
// socket), and the signing relay through which libssh signs a login with it.
//
// libssh can sign a public-key login through an agent, but it lists the agent's identities
// itself and offers every one of them, certificates included. So we list them here, and
// hand libssh a private socket (`AgentSigningRelay`) behind which a thread plays an agent
// that holds exactly the one key being offered and passes signature requests for it on to
// the real agent. No private key is ever read on this path.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/expected.h"

namespace hv {

// Agent protocol message numbers (draft-miller-ssh-agent).
namespace agent_msg {
inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;
inline constexpr std::uint32_t kFlagRsaSha2_256 = 2;
inline constexpr std::uint32_t kFlagRsaSha2_512 = 4;
// OpenSSH refuses agent messages above this size; so do we.
inline constexpr std::uint32_t kMaxMessage = 256 * 1024;
}  // namespace agent_msg

struct AgentIdentity {
  std::vector<std::uint8_t> blob;  // the public key or certificate blob
  std::string key_type;            // the blob's leading type name
  std::string comment;
  bool is_certificate() const;
};

// Whether a key type name names an OpenSSH certificate ("ssh-ed25519-cert-v01@openssh.com").
bool is_certificate_key_type(std::string_view type);

// Framing and decoding, apart from the socket so that they can be tested on bytes.
std::vector<std::uint8_t> agent_frame(const std::vector<std::uint8_t>& body);
// The identities of an answer body; a body that is not an identities answer (a failure
// reply, an empty body) holds none. Fails on a truncated or inconsistent answer.
Expected<std::vector<AgentIdentity>, std::string> decode_identities_answer(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_identities_answer(const std::vector<AgentIdentity>& ids);
// The signature in a sign-response body: the message number, then one string holding the
// signature (its algorithm name and the signature bytes), and nothing after it. A failure
// reply, or any other message, is "the agent declined the signature request"; a response
// that does not hold together is refused with a sentence saying so.
Expected<std::vector<std::uint8_t>, std::string> decode_sign_response(std::span<const std::uint8_t> body);

class AgentClient {
 public:
  // Connects to the agent whose socket SSH_AUTH_SOCK names. Fails with a sentence naming
  // the reason (unset variable, no agent listening, ...).
  static Expected<AgentClient, std::string> connect_from_env();
  static Expected<AgentClient, std::string> connect(const std::string& socket_path);

  AgentClient(AgentClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  AgentClient& operator=(AgentClient&& o) noexcept;
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;
  ~AgentClient();

  Expected<std::vector<AgentIdentity>, std::string> request_identities();
  // One request, one answer body (the message type first).
  Expected<std::vector<std::uint8_t>, std::string> transact(const std::vector<std::uint8_t>& body);

 private:
  explicit AgentClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class AgentSigningRelay {
 public:
  // Takes the agent client over; it is closed when the relay goes.
  explicit AgentSigningRelay(AgentClient agent);
  ~AgentSigningRelay();
  AgentSigningRelay(const AgentSigningRelay&) = delete;
  AgentSigningRelay& operator=(const AgentSigningRelay&) = delete;

  // Starts the relay thread; returns the socket to give libssh (ssh_set_agent_socket), which
  // owns it from then on, or an error text.
  Expected<int, std::string> start();

  // The one identity the relay shows from now on.
  void offer(const AgentIdentity& id);
  // Why the last signature request failed (the agent refused, or could not be reached);
  // nullopt when none has failed since the last offer.
  std::optional<std::string> sign_failure() const;

 private:
  void serve();
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request);

  AgentClient agent_;
  int relay_fd_ = -1;  // our end of the socket pair
  std::thread thread_;
  mutable std::mutex mu_;
  AgentIdentity offered_;
  std::optional<std::string> sign_failure_;
};

}  // namespace hv
