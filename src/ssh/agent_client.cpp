// The agent client and the signing relay. Every message is a u32 length and a body; the
// body is read and written with the bounds-checked wire reader and writer.
#include "ssh/agent_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/app_error.h"
#include "lib/encoding.h"
#include "lib/wire.h"

namespace hv {
namespace {

std::string os_text(int err) { return AppError::io_errno(err).message(); }

// Whole-buffer I/O on a blocking socket. MSG_NOSIGNAL: an agent that went away must not
// take the process down with SIGPIPE.
bool send_all(int fd, const std::uint8_t* p, std::size_t n, std::string& err) {
  while (n > 0) {
    // The kernel may accept only part of the buffer, so the loop goes on from the first unsent
    // byte. A signal that interrupts the call is no failure and the call is repeated.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = "writing to the agent failed: " + os_text(w < 0 ? errno : EPIPE);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// 0: done, 1: clean end of stream before the first byte, -1: error (err set).
int recv_all(int fd, std::uint8_t* p, std::size_t n, std::string& err) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = "reading from the agent failed: " + os_text(errno);
      return -1;
    }
    if (r == 0) {
      // Whether this is a clean end depends on `got`: with n = 4, an end after 0 bytes returns 1,
      // but an end after 2 bytes is an error.
      if (got == 0) return 1;
      err = "the agent closed the connection in the middle of an answer";
      return -1;
    }
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

// Reads one framed message body. nullopt at a clean end of stream.
Expected<std::optional<std::vector<std::uint8_t>>, std::string> read_frame(int fd) {
  std::uint8_t len_bytes[4];
  std::string err;
  int rc = recv_all(fd, len_bytes, 4, err);
  // An empty optional inside a successful result, which callers can tell apart both from an error
  // and from a message with an empty body.
  if (rc == 1) return std::optional<std::vector<std::uint8_t>>();
  if (rc < 0) return unexpected(err);
  WireReader lr(std::span<const std::uint8_t>(len_bytes, 4));
  // The dereference needs no check, because all four bytes were read above. They are big-endian:
  // 00 00 00 05 means a body of 5 bytes.
  std::uint32_t len = *lr.u32();
  // Tested before the allocation, since a u32 length could otherwise ask for almost 4 GiB.
  if (len > agent_msg::kMaxMessage) return unexpected(std::string("the agent sent a message that is too long"));
  std::vector<std::uint8_t> body(len);
  if (len > 0) {
    rc = recv_all(fd, body.data(), len, err);
    // The length has already arrived here, so even an end before the body's first byte cuts the
    // message short.
    if (rc == 1) return unexpected(std::string("the agent closed the connection in the middle of an answer"));
    if (rc < 0) return unexpected(err);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

bool write_frame(int fd, const std::vector<std::uint8_t>& body, std::string& err) {
  auto framed = agent_frame(body);
  return send_all(fd, framed.data(), framed.size(), err);
}

}  // namespace

bool is_certificate_key_type(std::string_view type) {
  constexpr std::string_view suffix = "-cert-v01@openssh.com";
  // The size test comes first to keep the subtraction from wrapping around on a short name. It is
  // strict, so the suffix alone, with no key type before it, does not count.
  return type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
}

bool AgentIdentity::is_certificate() const { return is_certificate_key_type(key_type); }

std::vector<std::uint8_t> agent_frame(const std::vector<std::uint8_t>& body) {
  WireWriter w;
  // A wire string is a u32 length followed by its bytes, which is exactly an agent frame: the
  // one-byte body 0b becomes 00 00 00 01 0b.
  w.str(std::span<const std::uint8_t>(body.data(), body.size()));
  return w.take();
}

Expected<std::vector<AgentIdentity>, std::string> decode_identities_answer(std::span<const std::uint8_t> body) {
  std::vector<AgentIdentity> ids;
  WireReader r(body);
  auto type = r.u8();
  // An agent that refuses, or that hangs up and so yields an empty body, counts as an agent
  // without keys. Only a list that starts correctly and then breaks off is an error.
  if (!type || *type != agent_msg::kIdentitiesAnswer) return ids;
  auto count = r.u32();
  if (!count) return unexpected(std::string("the agent's list of keys is cut short"));
  // Each entry takes at least 8 bytes, so a count beyond that is a lie; checking it first
  // keeps a hostile count from reserving memory.
  if (*count > r.remaining() / 8) return unexpected(std::string("the agent's list of keys is cut short"));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.str();
    auto comment = r.text();
    if (!blob || !comment) return unexpected(std::string("the agent's list of keys is cut short"));
    AgentIdentity id;
    id.blob.assign(blob->begin(), blob->end());
    WireReader br(*blob);
    // The key type is the first string inside the blob. If it cannot be read it stays empty and
    // the key remains in the list, so one odd key does not hide the others.
    id.key_type = br.text().value_or("");
    id.comment = std::move(*comment);
    ids.push_back(std::move(id));
  }
  return ids;
}

// The counterpart of decode_identities_answer. The key type is not written separately, because the
// blob already starts with it.
std::vector<std::uint8_t> encode_identities_answer(const std::vector<AgentIdentity>& ids) {
  WireWriter w;
  w.u8(agent_msg::kIdentitiesAnswer).u32(static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) w.str(std::span<const std::uint8_t>(id.blob.data(), id.blob.size())).str(id.comment);
  return w.take();
}

// Checks two layers: the answer holds exactly one string, and that string holds exactly a
// non-empty algorithm name and non-empty signature bytes. The result is the whole inner string,
// algorithm name included.
Expected<std::vector<std::uint8_t>, std::string> decode_sign_response(std::span<const std::uint8_t> body) {
  WireReader r(body);
  auto type = r.u8();
  if (!type || *type != agent_msg::kSignResponse) return unexpected(std::string("the agent declined the signature request"));
  auto signature = r.str();
  if (!signature || !r.at_end()) return unexpected(std::string("the agent's signature answer is malformed"));
  WireReader sr(*signature);
  auto algorithm = sr.text();
  auto bytes = sr.str();
  if (!algorithm || algorithm->empty() || !bytes || bytes->empty() || !sr.at_end())
    return unexpected(std::string("the agent's signature answer is malformed"));
  return std::vector<std::uint8_t>(signature->begin(), signature->end());
}

// --- AgentClient ------------------------------------------------------------------------

Expected<AgentClient, std::string> AgentClient::connect_from_env() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return unexpected(std::string("no SSH agent is running (SSH_AUTH_SOCK is not set)"));
  return connect(path);
}

Expected<AgentClient, std::string> AgentClient::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The `>=` keeps one byte for the terminating NUL, which comes from the zeroed `addr` because
  // memcpy copies only the path. On Linux, where sun_path has 108 bytes, the longest path is 107.
  if (socket_path.size() >= sizeof addr.sun_path)
    return unexpected("no SSH agent is reachable at " + socket_path + ": the socket path is too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected("cannot open a socket for the SSH agent: " + os_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    return unexpected("no SSH agent is reachable at " + socket_path + ": " + os_text(err));
  }
  return AgentClient(fd);
}

AgentClient& AgentClient::operator=(AgentClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Leaves the source without a descriptor, so its destructor does not close the one that now
    // belongs here.
    o.fd_ = -1;
  }
  return *this;
}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends one request and blocks until the next frame arrives, which it takes as the answer. Nothing
// matches answers to requests, so exchanges on one connection must not overlap.
Expected<std::vector<std::uint8_t>, std::string> AgentClient::transact(const std::vector<std::uint8_t>& body) {
  if (fd_ < 0) return unexpected(std::string("the agent connection is closed"));
  std::string err;
  if (!write_frame(fd_, body, err)) return unexpected(err);
  auto answer = read_frame(fd_);
  if (!answer) return unexpected(answer.error());
  // A closed connection without an answer is an empty answer.
  if (!*answer) return std::vector<std::uint8_t>();
  return std::move(**answer);
}

Expected<std::vector<AgentIdentity>, std::string> AgentClient::request_identities() {
  auto answer = transact({agent_msg::kRequestIdentities});
  if (!answer) return unexpected(answer.error());
  return decode_identities_answer(*answer);
}

// --- AgentSigningRelay ------------------------------------------------------------------

AgentSigningRelay::AgentSigningRelay(AgentClient agent) : agent_(std::move(agent)) {}

AgentSigningRelay::~AgentSigningRelay() {
  if (thread_.joinable()) {
    // Wakes the relay thread out of its read; libssh's end then reads end of stream.
    ::shutdown(relay_fd_, SHUT_RDWR);
    // The descriptor is closed only after the thread has ended; closed earlier, its number could
    // be reused while serve() still reads from it.
    thread_.join();
  }
  if (relay_fd_ >= 0) ::close(relay_fd_);
}

// Returns the end meant for libssh, which this class does not keep or close. Call it once per
// relay: assigning to a std::thread that is still joinable terminates the process.
Expected<int, std::string> AgentSigningRelay::start() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return unexpected("cannot open a socket pair for the agent: " + os_text(errno));
  // Set before the thread starts, because serve() reads it at once.
  relay_fd_ = fds[0];
  thread_ = std::thread([this] { serve(); });
  return fds[1];
}

void AgentSigningRelay::offer(const AgentIdentity& id) {
  std::lock_guard lock(mu_);
  offered_ = id;
  // Cleared together with the change of key, so that sign_failure() speaks only of requests since
  // the latest offer.
  sign_failure_.reset();
}

std::optional<std::string> AgentSigningRelay::sign_failure() const {
  std::lock_guard lock(mu_);
  return sign_failure_;
}

// Runs on the relay's own thread, one request at a time. A refused request still gets a reply and
// the loop goes on; it ends when the stream ends or when reading or writing fails.
void AgentSigningRelay::serve() {
  for (;;) {
    auto request = read_frame(relay_fd_);
    if (!request || !*request) return;
    auto reply = answer(**request);
    std::string err;
    if (!write_frame(relay_fd_, reply, err)) return;
  }
}

std::vector<std::uint8_t> AgentSigningRelay::answer(std::span<const std::uint8_t> request) {
  const std::vector<std::uint8_t> failure{agent_msg::kFailure};
  WireReader r(request);
  auto type = r.u8();
  if (!type) return failure;
  AgentIdentity offered;
  {
    std::lock_guard lock(mu_);
    // One copy serves the whole request, so an offer() made meanwhile cannot change the key
    // halfway through, and the lock is free during the exchange with the agent.
    offered = offered_;
  }
  if (*type == agent_msg::kRequestIdentities) return encode_identities_answer({offered});
  if (*type != agent_msg::kSignRequest) return failure;

  // The failure message on the wire is a single byte without a reason, so the reason is kept for
  // sign_failure().
  auto fail = [&](std::string why) {
    std::lock_guard lock(mu_);
    sign_failure_ = std::move(why);
    return failure;
  };
  auto blob = r.str();
  auto data = r.str();
  auto flags = r.u32();
  if (!blob || !data || !flags) return fail("the signature request was malformed");
  // Only the key on offer is signed for.
  if (!std::equal(blob->begin(), blob->end(), offered.blob.begin(), offered.blob.end()))
    return fail("a signature was asked for a key that is not on offer");
  // The flags are libssh's: the strongest RSA hash the server announced in server-sig-algs.
  WireWriter w;
  // Built anew from the parsed fields, so the agent receives exactly the key that was compared,
  // the data and the flags.
  w.u8(agent_msg::kSignRequest).str(*blob).str(*data).u32(*flags);
  // Not under the lock: the agent may wait for the user to confirm.
  auto reply = agent_.transact(w.take());
  if (!reply) return fail(reply.error());
  // Checked here, so that libssh only ever sees a well-formed answer.
  if (auto signature = decode_sign_response(*reply); !signature) return fail(std::move(signature).error());
  // The agent's answer goes on unchanged, as decoding it served only as a check. An agent that
  // hung up gave an empty answer, which that check has already turned into a failure.
  return std::move(*reply);
}

}  // namespace hv
