// Not built yet: rename to sshd_test.cpp once the session actor's channel requests
// (request_subsystem / request_exec) no longer crash under g++ 12; see the SFTP report.
// The SFTP session over a real sshd: the "sftp" subsystem on a channel of the session
// actor, listing with owner names from the server's script, and a session whose
// sftp-server process is killed on the server and reopened once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fixtures/sshd_fixture.h"
#include "sftp/listing.h"
#include "sftp/run_task.h"
#include "sftp/ssh_glue.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

// A connection record logged in by the fixture's key. Host-key checking is the connect
// path's business and is not exercised here.
std::shared_ptr<SshConnection> connect_by_key(const SshdFixture& sshd, bool shell = true) {
  auto actor = SessionActor::create();
  std::string host = sshd.host(), user = sshd.user(), key_path = sshd.private_key_path().string();
  int port = sshd.port();
  auto setup = run_task(actor->call([=](ssh_session s) -> AppResult<void> {
    int no = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    return {};
  }));
  EXPECT_TRUE(setup);
  auto connected = run_task(actor->poll_until(
      [](ssh_session s) -> std::optional<AppResult<void>> {
        int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return AppResult<void>(unexpected(AppError::ssh(ssh_get_error(s))));
        return AppResult<void>();
      },
      deadline_in(std::chrono::seconds(20))));
  EXPECT_TRUE(connected) << connected.error().display();
  auto key = std::make_shared<ssh_key>(nullptr);
  EXPECT_EQ(ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, key.get()), SSH_OK);
  auto authed = run_task(actor->poll_until(
      [key](ssh_session s) -> std::optional<AppResult<void>> {
        int rc = ssh_userauth_publickey(s, nullptr, *key);
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc != SSH_AUTH_SUCCESS) return AppResult<void>(unexpected(AppError::auth(ssh_get_error(s))));
        return AppResult<void>();
      },
      deadline_in(std::chrono::seconds(20))));
  ssh_key_free(*key);
  EXPECT_TRUE(authed) << authed.error().display();
  auto conn = std::make_shared<SshConnection>();
  conn->host = host;
  conn->username = user;
  conn->handle = actor;
  conn->has_shell = shell;
  return conn;
}

std::vector<pid_t> sftp_server_pids(const SshdFixture& sshd) {
  std::vector<pid_t> out;
  for (pid_t p : sshd.connection_pids()) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sftp-server") out.push_back(p);
  }
  return out;
}

SshdOptions separate_sftp_server() {
  SshdOptions o;
  // A process of its own per session, so that a test can end one session alone.
  o.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"};
  return o;
}

}  // namespace

TEST(SftpOverSshd, ListsWithOwnerNamesFromTheServer) {
  SshdFixture sshd;
  auto dir = sshd.scratch_dir();
  {
    std::ofstream(dir / "data.bin") << std::string(1234, 'x');
  }
  fs::create_directory(dir / "sub");
  auto conn = connect_by_key(sshd);
  auto host = sftp_host(conn);
  auto listed = run_task(list_remote_dir(host, dir.string()));
  ASSERT_TRUE(listed) << listed.error().display();
  std::map<std::string, RemoteEntry> m;
  for (auto& e : *listed) m[e.name] = e;
  ASSERT_TRUE(m.contains("data.bin"));
  EXPECT_EQ(m["data.bin"].size, 1234u);
  EXPECT_EQ(m["data.bin"].kind, "file");
  EXPECT_EQ(m["sub"].kind, "directory");
  EXPECT_FALSE(m.contains("."));
  // The test runs as root on the server's machine: the files are root's, and the
  // server's own script gave the names.
  EXPECT_EQ(m["sub"].owner, "root");
  EXPECT_EQ(m["sub"].group, "root");
  auto names = run_task([&]() -> Task<std::shared_ptr<OwnerNames>> { co_return *co_await conn->owner_names.lock(); }());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->users.at(sshd.account().uid), sshd.user());
  conn->handle->close();
}

TEST(SftpOverSshd, TransfersAndConcurrentRequestsOnOneChannel) {
  SshdFixture sshd;
  auto dir = sshd.scratch_dir();
  auto conn = connect_by_key(sshd);
  auto session = run_task(open_sftp_session(conn));
  ASSERT_TRUE(session) << session.error().display();
  auto s = *session;
  std::vector<std::uint8_t> data(5 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 131 + (i >> 9));
  auto p = (dir / "up.bin").string();
  auto h = run_task(s->open(p, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate));
  ASSERT_TRUE(h) << h.error().display();
  std::size_t pos = 0;
  auto wrote = run_task(s->write_pipelined(*h, 0, [&](std::span<std::uint8_t> b) -> AppResult<std::size_t> {
    std::size_t n = std::min(b.size(), data.size() - pos);
    std::memcpy(b.data(), data.data() + pos, n);
    pos += n;
    return n;
  }));
  ASSERT_TRUE(wrote) << wrote.error().display();
  ASSERT_TRUE(run_task(s->close(*h)));
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(asio::co_spawn(
        Runtime::global().executor(),
        [s, p, &data]() -> Task<bool> {
          auto r = co_await s->open(p, sftp::kOpenRead);
          if (!r) co_return false;
          std::vector<std::uint8_t> back(data.size());
          auto n = co_await s->read_pipelined(*r, 0, [&](std::uint64_t off, std::span<const std::uint8_t> d) -> AppResult<void> {
            if (off + d.size() > back.size()) return unexpected(AppError::other("past the end"));
            std::memcpy(back.data() + off, d.data(), d.size());
            return {};
          });
          (void)co_await s->close(*r);
          co_return n && *n == data.size() && back == data;
        },
        asio::use_future));
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  conn->handle->close();
}

TEST(SftpOverSshd, AKilledSftpServerIsReplacedOnceByTheListing) {
  SshdFixture sshd(separate_sftp_server());
  auto dir = sshd.scratch_dir();
  auto conn = connect_by_key(sshd, false);
  auto host = sftp_host(conn);
  ASSERT_TRUE(run_task(list_remote_dir(host, dir.string())));
  auto pids = sftp_server_pids(sshd);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  auto listed = run_task(list_remote_dir(host, dir.string()));
  ASSERT_TRUE(listed) << listed.error().display();
  auto after = sftp_server_pids(sshd);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], pids[0]);
  conn->handle->close();
}

TEST(SftpOverSshd, ARefusedSubsystemIsAnSftpError) {
  SshdOptions o;
  o.config = {"Subsystem sftp /nonexistent/sftp-server"};
  SshdFixture sshd(o);
  auto conn = connect_by_key(sshd);
  auto s = run_task(open_sftp_session(conn));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().display().starts_with("SFTP error: ")) << s.error().display();
  auto empty = run_task([&]() -> Task<bool> { co_return !*co_await conn->sftp_session.lock(); }());
  EXPECT_TRUE(empty);
  conn->handle->close();
}
