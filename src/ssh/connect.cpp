/*
 * Builds an SSH connection leg by leg and turns the finished one into a registered connection.
 * Every leg goes through the same steps on its own session actor: configure, adopt a connected
 * descriptor, handshake, check the host key, log in. The first leg's descriptor comes from the
 * transport, and a later leg's is one end of a socket pair whose other end is bridged to a channel
 * of the hop before. Until the target is logged in, a scope guard closes whatever has been opened;
 * afterwards the caller holds the sessions and ends them through the chain-closing code, target
 * first.
 */
#include "ssh/connect.h"
#include "ssh/forwarded.h"

#include <sys/socket.h>

#include <mutex>

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/encoding.h"
#include "lib/unique_fd.h"
#include "ssh/auth.h"
#include "ssh/host_key_check.h"
#include "ssh/known_hosts.h"
#include "ssh/shell_session.h"
#include "ssh/ssh_state.h"
#include "ssh/transport.h"

namespace hv {

namespace {

using namespace std::chrono_literals;

// Evaluates the expression once, so it may contain a co_await, and on failure ends the surrounding
// coroutine with the moved-out error. The do/while makes it a single statement, usable after an
// unbraced if.
#define HV_CO_TRY_VOID(expr)                                                           \
  do {                                                                                 \
    auto hv_co_try_result_ = (expr);                                                   \
    if (!hv_co_try_result_) co_return ::hv::unexpected(std::move(hv_co_try_result_).error()); \
  } while (0)

// A server that takes the TCP connection and then says nothing would otherwise hold the
// connect for ever; a live one finishes key exchange in well under a second.
constexpr auto kHandshakeLimit = 30s;
// Counted afresh for each request, not for the whole sequence: session, PTY and shell each get
// their own 30 s, so opening a shell channel can take up to 90 s.
constexpr auto kChannelOpenLimit = 30s;

std::atomic<std::uint64_t> g_forward_counter{1};

AppResult<void> set_option(ssh_session s, ssh_options_e option, const void* value) {
  if (ssh_options_set(s, option, value) != SSH_OK) return unexpected(AppError::ssh(ssh_get_error(s)));
  return {};
}

// Absent, empty and whitespace-only values all count as blank, so a form field holding just spaces
// is treated as not filled in.
bool blank(const std::optional<SecureString>& v) {
  return !v || trim_unicode(std::string_view(v->data(), v->size())).empty();
}
bool blank(const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); }

// One leg: the session of `actor` over the connected stream `fd`, with the server checked
// under `host` and `port` and logged in with `login`.
Task<AppResult<void>> open_leg(std::shared_ptr<SessionActor> actor, int raw_fd, const std::string& host,
                               std::uint16_t port, const ConnectParams& login) {
  // Takes ownership before the first await, so the descriptor is closed if configuring the session
  // fails.
  UniqueFd fd(raw_fd);
  // Host, port and user are captured by value, because the callable is handed over to the actor
  // instead of being run here.
  auto configure = [host, port, user = login.username](ssh_session s) {
    return apply_client_config(s, host, port, user);
  };
  HV_CO_TRY_VOID(co_await actor->call(std::move(configure)));
  // Ownership passes to the actor here. The socket has to be in place before ssh_connect runs, so
  // that libssh uses this stream and opens no connection of its own.
  HV_CO_TRY_VOID(co_await actor->adopt_socket(fd.release()));

  // One non-blocking step of the handshake: an empty optional means libssh needs more traffic and
  // the step is to be run again, while a filled one ends the polling with success or with libssh's
  // error.
  auto handshake = [](ssh_session s) -> std::optional<AppResult<void>> {
    int rc = ssh_connect(s);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return AppResult<void>(unexpected(AppError::ssh(ssh_get_error(s))));
    return AppResult<void>();
  };
  auto connected = co_await actor->poll_until(std::move(handshake), deadline_in(kHandshakeLimit));
  if (!connected) {
    // Only the time-out gets a sentence of its own, naming the server, since in a chain it could
    // be any hop. Other errors pass through unchanged.
    if (is_timeout(connected.error()))
      co_return unexpected(AppError::ssh(
          fmt::format("The server at {}:{} did not complete the SSH handshake within {} seconds", host, port,
                      kHandshakeLimit.count())));
    co_return unexpected(std::move(connected).error());
  }

  // Must stay between handshake and login: the server's key is known only after key exchange, and
  // no credential may be sent before that key has been accepted.
  HV_CO_TRY_VOID(co_await check_host_key_on(*actor, host, port));

  AuthParams auth = auth_params_of(login);
  HV_CO_TRY_VOID(co_await authenticate(*actor, std::move(auth)));
  if (auto interval = keepalive_interval(login.keep_alive_secs)) actor->set_keepalive(*interval, kKeepAliveMisses);
  co_return AppResult<void>();
}

// Joins a direct-tcpip channel with one end of a socket pair until either side ends.
Task<void> pump_bridge(std::shared_ptr<ActorChannel> channel, int fd) { (void)co_await channel->bridge(fd); }

// A connected stream to `host`:`port` carried inside a direct-tcpip channel of `via`.
Task<AppResult<int>> tunnel_through(std::shared_ptr<SessionActor> via, std::string host, std::uint16_t port) {
  auto channel = co_await via->open_direct_tcpip(host, port, "127.0.0.1", 0, deadline_in(kChannelOpenLimit));
  if (!channel) co_return unexpected(std::move(channel).error());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    co_return unexpected(AppError::io_errno(errno));
  // The spawned task gets the channel and pair[0]; pair[1] goes to the caller, who then owns it.
  // The task runs detached, so the bridge outlives this coroutine.
  Runtime::global().spawn(pump_bridge(std::move(*channel), pair[0]));
  co_return pair[1];
}

}  // namespace

AppResult<void> apply_client_config(ssh_session s, const std::string& host, std::uint16_t port,
                                    const std::string& username) {
  int no = 0;
  // libssh reads both limits through a pointer, as a 64-bit byte count and a 32-bit number of
  // seconds, so these types must match the options set below.
  std::uint64_t rekey_bytes = kRekeyBytes;
  std::uint32_t rekey_seconds = kRekeySeconds;
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &no));
  HV_TRY_VOID(set_server_name(s, host, port, known_hosts::default_path()));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_USER, username.c_str()));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_KEY_EXCHANGE, kKexAlgorithms));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_HMAC_C_S, kMacs));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_HMAC_S_C, kMacs));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes));
  HV_TRY_VOID(set_option(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds));
  return {};
}

std::string take_forward_key() {
  // fetch_add returns the value before the increment, so the first key is "fwd-1". Relaxed order
  // is enough, because the number only has to be unique and orders no other memory.
  return fmt::format("fwd-{}", g_forward_counter.fetch_add(1, std::memory_order_relaxed));
}

ConnectParams jump_hop_params(const JumpHost& hop, const ConnectParams& request) {
  ConnectParams p;
  p.host = hop.host;
  p.port = hop.port;
  p.username = hop.username;
  // Credentials are taken as a set, never mixed between hop and request. A hop with password " "
  // and a key path has no password but has a key, so its method is "key". With both filled in,
  // "password" wins, though the key fields are still copied. A passphrase alone does not count,
  // and such a hop uses the request's whole set.
  const bool has_password = !blank(hop.password);
  const bool has_key = !blank(hop.private_key) || !blank(hop.private_key_path);
  p.auth_method = has_password ? "password" : has_key ? "key" : request.auth_method;
  if (has_password || has_key) {
    p.password = hop.password;
    p.private_key = hop.private_key;
    p.private_key_path = hop.private_key_path;
    p.passphrase = hop.passphrase;
  } else {
    p.password = request.password;
    p.private_key = request.private_key;
    p.private_key_path = request.private_key_path;
    p.passphrase = request.passphrase;
  }
  p.keep_alive_secs = request.keep_alive_secs;
  p.cols = 80;
  p.rows = 24;
  p.shell = false;
  return p;
}

Task<AppResult<ConnectedSsh>> connect_ssh(const ConnectParams& request) {
  ConnectedSsh out;
  // Closing the sessions already opened when a later hop fails: dropping the handles alone
  // would leave them running as long as a bridge holds them.
  struct CloseOnFailure {
    ConnectedSsh& c;
    // The session whose leg is still being opened. It is not in jump_handles yet, so the guard has
    // to hold it separately.
    std::shared_ptr<SessionActor> current;
    bool armed = true;
    ~CloseOnFailure() {
      if (!armed) return;
      if (current) current->close();
      // Last hop first, since each session's traffic runs through the one before it.
      for (auto it = c.jump_handles.rbegin(); it != c.jump_handles.rend(); ++it) (*it)->close();
    }
  } guard{out, nullptr};

  // A coroutine lambda that captures by reference and takes reference parameters. This holds
  // because each call is awaited at once, while the closure and the arguments are still alive in
  // this frame.
  auto open_next = [&](const std::string& host, std::uint16_t port, const ConnectParams& login,
                       std::string label) -> Task<AppResult<std::shared_ptr<SessionActor>>> {
    int fd = -1;
    // No hop yet means this is the first leg, the only one that goes over the network directly and
    // so the only one that sets via_tunnel. With hops A and B, A is reached by the transport, B
    // through A, and the target through B.
    if (out.jump_handles.empty()) {
      auto transport = co_await open_transport(host, port);
      if (!transport) co_return unexpected(std::move(transport).error());
      out.via_tunnel = transport->via_tunnel;
      fd = transport->fd.release();
    } else {
      auto stream = co_await tunnel_through(out.jump_handles.back(), host, port);
      if (!stream) co_return unexpected(std::move(stream).error());
      fd = *stream;
    }
    auto actor = SessionActor::create(nullptr, std::move(label));
    // Set before the leg is opened, so a failed handshake, key check or login still closes this
    // session.
    guard.current = actor;
    auto leg = co_await open_leg(actor, fd, host, port, login);
    if (!leg) co_return unexpected(std::move(leg).error());
    guard.current.reset();
    co_return actor;
  };

  for (const auto& hop : request.jump_hosts) {
    auto login = jump_hop_params(hop, request);
    auto actor = co_await open_next(hop.host, hop.port, login, fmt::format("jump {}:{}", hop.host, hop.port));
    if (!actor) co_return unexpected(std::move(actor).error());
    install_forward_handler(**actor, std::string());  // no remote forward is ever found for a hop
    out.jump_handles.push_back(std::move(*actor));
  }

  out.forward_key = take_forward_key();
  auto target = co_await open_next(request.host, request.port, request,
                                   fmt::format("{}:{}", request.host, request.port));
  if (!target) co_return unexpected(std::move(target).error());
  out.handle = std::move(*target);
  install_forward_handler(*out.handle, out.forward_key);
  // From here the sessions belong to the caller, and the guard must not close them when this frame
  // ends.
  guard.armed = false;
  co_return std::move(out);
}

namespace {

// A refusal is the server's answer on a live session; anything else is the session's end.
AppError refused_or(const SessionActor& actor, AppError e, const char* sentence) {
  // On a closed session or a time-out the original error says more than a refusal would, so it is
  // kept.
  if (actor.is_closed() || is_timeout(e)) return e;
  return AppError::ssh(sentence);
}

// The terminal and the shell are asked for with a reply: a server that refuses them would
// otherwise leave a terminal that looks alive and never answers.
Task<AppResult<std::shared_ptr<ActorChannel>>> open_shell_channel(std::shared_ptr<SessionActor> handle,
                                                                  std::uint32_t cols, std::uint32_t rows) {
  auto channel = co_await handle->open_session(deadline_in(kChannelOpenLimit));
  if (!channel) co_return unexpected(std::move(channel).error());
  auto pty = co_await (*channel)->request_pty("xterm-256color", clamp_terminal_cells(cols), clamp_terminal_cells(rows),
                                                deadline_in(kChannelOpenLimit));
  if (!pty)
    co_return unexpected(
        refused_or(*handle, std::move(pty).error(), "The server refused to open a terminal (PTY request denied)."));
  auto shell = co_await (*channel)->request_shell(deadline_in(kChannelOpenLimit));
  if (!shell)
    co_return unexpected(
        refused_or(*handle, std::move(shell).error(), "The server refused to start a shell (shell request denied)."));
  co_return std::move(*channel);
}

// The hops of a chain being closed, closed by whichever comes first: the target's end or
// the time limit.
struct HopsToClose {
  std::mutex mu;
  std::vector<std::shared_ptr<SessionActor>> hops;
  void close() {
    // The list is swapped out under the lock and closed outside it. Whichever caller comes second
    // finds it empty and does nothing, so each hop is closed once.
    std::vector<std::shared_ptr<SessionActor>> taken;
    {
      std::lock_guard lk(mu);
      taken.swap(hops);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)->close();
  }
};

Task<void> close_hops_after_target(std::shared_ptr<SessionActor> target, std::shared_ptr<HopsToClose> hops) {
  (void)co_await target->wait_closed();
  hops->close();
}

Task<void> close_hops_after_wait(std::shared_ptr<HopsToClose> hops) {
  co_await sleep_for(kHopsCloseWait);
  hops->close();
}

}  // namespace

void close_chain(std::shared_ptr<SessionActor> target, std::vector<std::shared_ptr<SessionActor>> hops) {
  if (target) target->close();
  if (hops.empty()) return;
  auto pending = std::make_shared<HopsToClose>();
  pending->hops = std::move(hops);
  // Without a target there is no disconnect to wait for, so the hops close at once.
  if (!target) {
    pending->close();
    return;
  }
  Runtime::global().spawn(close_hops_after_target(std::move(target), pending));
  // Both tasks share one HopsToClose. If the target ends after 0.5 s the first closes the hops and
  // the second finds nothing at 2 s; if the target stays silent, the second closes them.
  Runtime::global().spawn(close_hops_after_wait(std::move(pending)));
}

namespace {

void close_all(const ConnectedSsh& c) { close_chain(c.handle, c.jump_handles); }

}  // namespace

// GCC 12 inlines asio's recycling frame allocator here and then mistakes the frame's
// sized delete for a mismatch with its new (a false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<CommandOutcome> ssh_connect_command(CommandContext& ctx) {
  auto params_arg = ctx.args.get_with<ConnectParams>("params", read_connect_params);
  if (!params_arg) co_return unexpected(std::move(params_arg).error());
  ConnectParams params = std::move(*params_arg);
  auto& state = ctx.app.state<SshState>();
  auto app = ctx.app.shared_handle();

  auto connected = co_await connect_ssh(params);
  if (!connected) co_return answer_error(connected.error());
  ConnectedSsh conn = std::move(*connected);

  std::string connection_id = uuid_v4();
  // The first half is the sending end, kept in the record for input from elsewhere; the second is
  // the receiving end, which the shell loop takes over.
  auto queue = ShellInputQueue::make();
  auto scrollback = make_scrollback();

  if (params.shell) {
    auto channel = co_await open_shell_channel(conn.handle, params.cols, params.rows);
    if (!channel) {
      // connect_ssh has already disarmed its guard, so a refused terminal or shell must close the
      // target and the hops here.
      close_all(conn);
      co_return answer_error(channel.error());
    }
    start_shell_session(app, state.connection_end, connection_id, std::move(*channel), std::move(queue.second),
                        scrollback);
  } else {
    Runtime::global().spawn(watch_connection_end(app, state.connection_end, connection_id, conn.handle));
  }

  auto record = std::make_shared<SshConnection>();
  record->host = params.host;
  record->username = params.username;
  record->forward_key = conn.forward_key;
  record->jump_handles = std::move(conn.jump_handles);
  record->handle = std::move(conn.handle);
  record->input = std::move(queue.first);
  record->scrollback = std::move(scrollback);
  record->has_shell = params.shell;
  {
    auto map = co_await state.connections.write();
    (*map)[connection_id] = std::move(record);
  }
  if (!params.shell) queue.second.release();
  ConnectResult result;
  result.connection_id = connection_id;
  result.via_tunnel = conn.via_tunnel;
  co_return to_json(result);
}
#pragma GCC diagnostic pop

}  // namespace hv
