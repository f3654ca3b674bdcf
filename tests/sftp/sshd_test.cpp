// The SFTP session over a real sshd: the "sftp" subsystem on a channel of the session
// actor, listing with owner names from the server's script (also through the dispatcher),
// transfers and many tasks on one session, a session whose sftp-server process is killed
// on the server and reopened once, a refused subsystem, a silent server while the session
// opens, and the owner script's channel given up at the listing's limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fixtures/sshd_fixture.h"
#include "app/application.h"
#include "sftp/listing.h"
#include "sftp/ssh_glue.h"
#include "ssh/actor_login.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

// A connection record on a session logged in by the fixture's key.
std::shared_ptr<SshConnection> connect_by_key(const SshdFixture& sshd, bool shell = true) {
  auto conn = std::make_shared<SshConnection>();
  conn->host = sshd.host();
  conn->username = sshd.user();
  conn->handle = login_actor(sshd);
  conn->has_shell = shell;
  return conn;
}

std::vector<pid_t> sftp_server_pids(const SshdFixture& sshd) {
  std::vector<pid_t> out;
  for (pid_t p : sshd.connection_pids()) {
    if (read_process_file(p, "comm") == "sftp-server\n") out.push_back(p);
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

namespace {

// Reads the whole file back through its own handle and compares it.
Task<bool> read_back(std::shared_ptr<SftpSession> s, std::string path, const std::vector<std::uint8_t>* want) {
  auto h = co_await s->open(path, sftp::kOpenRead);
  if (!h) co_return false;
  std::vector<std::uint8_t> back(want->size());
  auto n = co_await s->read_pipelined(*h, 0, [&back](std::uint64_t off, std::span<const std::uint8_t> d) -> AppResult<void> {
    if (off + d.size() > back.size()) return unexpected(AppError::other("past the end"));
    std::memcpy(back.data() + off, d.data(), d.size());
    return {};
  });
  auto closed = co_await s->close(*h);
  co_return n && *n == want->size() && closed && back == *want;
}

Task<bool> list_folder(std::shared_ptr<SftpHost> host, std::string path, std::size_t entries) {
  auto r = co_await list_remote_dir(std::move(host), std::move(path));
  co_return r && r->size() == entries;
}

}  // namespace

TEST(SftpOverSshd, TransfersAndConcurrentRequestsFromManyTasksOnOneSession) {
  SshdFixture sshd(separate_sftp_server());
  auto dir = sshd.scratch_dir();
  auto conn = connect_by_key(sshd);
  auto host = sftp_host(conn);
  // Many first users at once: they wait for one open and share its session.
  std::vector<std::future<AppResult<std::shared_ptr<SftpSession>>>> opens;
  for (int i = 0; i < 6; ++i)
    opens.push_back(start_task(open_sftp_session(*host)));
  std::shared_ptr<SftpSession> s;
  for (auto& f : opens) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().display();
    if (!s) s = *got;
    EXPECT_EQ(*got, s);
  }
  EXPECT_EQ(sftp_server_pids(sshd).size(), 1u);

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
  EXPECT_EQ(*wrote, data.size());
  ASSERT_TRUE(run_task(s->close(*h)));
  EXPECT_EQ(fs::file_size(dir / "up.bin"), data.size());

  // Downloads of the file and listings of its folder, all at once on the one session.
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(start_task(read_back(s, p, &data)));
    tasks.push_back(start_task(list_folder(host, dir.string(), 1)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  EXPECT_EQ(sftp_server_pids(sshd).size(), 1u);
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

TEST(SftpOverSshd, ASilentServerCannotHoldTheSlotWhileTheSessionOpens) {
  SshdFixture sshd;
  auto conn = connect_by_key(sshd);
  auto host = sftp_host(conn);
  SftpOptions o;
  o.startup_timeout = std::chrono::milliseconds(500);
  sshd.freeze_connections();
  auto s = run_task(open_sftp_session(*host, o));
  sshd.thaw_connections();
  ASSERT_FALSE(s);
  // Frozen before the channel opened, or (on a loaded machine) just after: either step's
  // time limit ends the open.
  EXPECT_THAT(s.error().display(), testing::AnyOf("SSH error: Operation timed out", "SFTP error: Timeout"));
  // The slot was let go: the next open, with the server awake, succeeds.
  auto again = run_task(open_sftp_session(*host));
  ASSERT_TRUE(again) << again.error().display();
  conn->handle->close();
}

TEST(SftpOverSshd, TheOwnerScriptsChannelIsGivenUpAtTheListingsLimit) {
  SshdFixture sshd;
  auto conn = connect_by_key(sshd);
  auto host = sftp_host(conn);
  auto started = std::chrono::steady_clock::now();
  auto slow = run_task(host->exec_with_timeout("sleep 25; echo late", std::chrono::seconds(1)));
  ASSERT_FALSE(slow);
  // Given up at the caller's limit, not at the exec's own 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  auto quick = run_task(host->exec_with_timeout("echo quick", std::chrono::seconds(5)));
  ASSERT_TRUE(quick) << quick.error().display();
  EXPECT_EQ(*quick, "quick\n");
  conn->handle->close();
}

TEST(SftpOverSshd, SftpListThroughTheDispatcher) {
  SshdFixture sshd;
  auto dir = sshd.scratch_dir();
  {
    std::ofstream(dir / "a.txt") << "abc";
  }
  Application app;
  app.set_handle(std::make_shared<RecordingShell>());
  auto conn = connect_by_key(sshd);
  const std::string id = "3f0c9a61-5b7e-4c2d-9e8f-1a2b3c4d5e6f";
  run_task([](App& a, std::string id, std::shared_ptr<SshConnection> c) -> Task<int> {
    auto map = co_await a.state<SshState>().connections.write();
    (*map)[id] = std::move(c);
    co_return 0;
  }(app, id, conn));

  auto root = invoke(app, "sftp_list", {{"connectionId", id}, {"path", "/"}});
  ASSERT_TRUE(root.ok) << root.value.dump();
  bool saw_etc = false;
  for (const auto& e : root.value) {
    if (e["name"] != "etc") continue;
    saw_etc = true;
    EXPECT_EQ(e, OrderedJson::parse(R"({"name":"etc","path":"/etc","kind":"directory","size":)" + e["size"].dump() +
                             R"(,"modified":)" + e["modified"].dump() +
                             R"(,"owner":"root","group":"root","permissions":"0755"})"));
  }
  EXPECT_TRUE(saw_etc);

  auto folder = dir.string() + "/";
  auto listed = invoke(app, "sftp_list", {{"connectionId", id}, {"path", folder}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["path"], folder + "a.txt");
  EXPECT_EQ(listed.value[0]["size"], 3);

  struct Refusal {
    Json args;
    std::string error;
  };
  const std::string other = "00000000-0000-4000-8000-000000000000";
  const Refusal refusals[] = {
      {{{"connectionId", other}, {"path", "/"}}, "Connection " + other + " not found"},
      {{{"connectionId", id}, {"path", (dir / "missing").string()}}, "SFTP error: No such file: No such file"},
      {{{"connectionId", id}}, "invalid args `path` for command `sftp_list`: command sftp_list missing required key path"},
  };
  for (const auto& r : refusals) {
    auto a = invoke(app, "sftp_list", r.args);
    EXPECT_FALSE(a.ok) << r.args.dump();
    EXPECT_EQ(a.error(), r.error);
  }
  conn->handle->close();
}
