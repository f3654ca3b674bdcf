// What the tunnel tests against a real sshd share: an Application with a recording shell
// and a connection made by `ssh_connect`, the `tunnel_start`/`tunnel_stop` calls, and a
// local HTTP server for SOCKS5 clients to fetch from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/ssh_state.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "support/tcp_peers.h"
#include "ssh/remote_forwards.h"
#include "tunnel/tunnel_state.h"

namespace hv::test {

inline Json tunnel_spec(const std::string& id, const std::string& kind, const std::string& listen_host, int listen_port,
                        const std::string& dest_host, int dest_port, const std::optional<std::string>& connection) {
  Json j{{"id", id},           {"kind", kind},         {"sessionId", "session-" + id},
         {"listenHost", listen_host}, {"listenPort", listen_port}, {"destHost", dest_host},
         {"destPort", dest_port}};
  if (connection) j["connectionId"] = *connection;
  return j;
}

class TunnelApp {
 public:
  TunnelApp() : home_("tunnel") { app_.set_handle(std::make_shared<RecordingShell>()); }

  // A connection without a shell to `server`; throws with the log when it fails.
  std::string connect(const SshdFixture& server) {
    Json params = key_login_params(server);
    params["shell"] = false;
    auto a = invoke(app_, "ssh_connect", {{"params", params}});
    if (!a.ok) throw std::runtime_error("ssh_connect failed: " + a.error() + "\n" + server.log());
    return a.value.at("connectionId").get<std::string>();
  }
  Answer disconnect(const std::string& id) { return invoke(app_, "ssh_disconnect", {{"connectionId", id}}); }

  Answer start(const Json& spec) { return invoke(app_, "tunnel_start", {{"tunnel", spec}}); }
  Answer stop(const std::string& id) { return invoke(app_, "tunnel_stop", {{"tunnelId", id}}); }

  Application& app() { return app_; }

 private:
  TempHome home_;  // host keys learned on first contact land here
  Application app_;
};

// A test suite with one sshd of its own and, per test, an application connected to it.
class ConnectedTunnels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<SshdFixture>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { conn_ = t_.connect(*server_); }

  // Something accepts connections on 127.0.0.1:`port`.
  static bool listening(std::uint16_t port) {
    int s = connect_local(port);
    if (s < 0) return false;
    ::close(s);
    return true;
  }
  // One short exchange through an echoing tunnel at `address`:`port`.
  static bool echoes(const std::string& address, std::uint16_t port) {
    int s = connect_tcp(address, port);
    if (s < 0) return false;
    bool ok = write_all(s, "ping") && read_exactly(s, 4) == "ping";
    ::close(s);
    return ok;
  }

  static inline std::unique_ptr<SshdFixture> server_;
  TunnelApp t_;
  std::string conn_;
};

// Answers every request with a fixed body, the way a web server would.
inline void serve_http(int c, const std::string& body) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  write_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  ::shutdown(c, SHUT_WR);
  read_to_end(c);
}

// How often `needle` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}



// The record of a live connection.
inline std::shared_ptr<SshConnection> connection_of(Application& app, const std::string& connection_id) {
  auto conn = run_task(lookup_connection(app.state<SshState>(), connection_id));
  if (!conn) throw std::runtime_error("no connection " + connection_id);
  return std::move(*conn);
}

// The forward key of a live connection.
inline std::string forward_key_of(Application& app, const std::string& connection_id) {
  return connection_of(app, connection_id)->forward_key;
}

// The session of a live connection, held weakly (see released_within).
inline std::weak_ptr<SessionActor> session_of(Application& app, const std::string& connection_id) {
  return connection_of(app, connection_id)->handle;
}

// The server port a running remote tunnel listens on; 0 when the id has none.
inline std::uint16_t remote_port_of(Application& app, const std::string& id) {
  auto& state = app.state<TunnelState>();
  auto look = [&]() -> Task<std::uint16_t> {
    auto map = co_await state.remote.write();
    auto it = map->find(id);
    co_return it == map->end() ? std::uint16_t{0} : it->second->listen_port;
  };
  return run_task(look());
}

}  // namespace hv::test
