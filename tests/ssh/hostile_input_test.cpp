// ssh_connect and the terminal commands with hostile values against a real OpenSSH server:
// keep-alive intervals and terminal sizes at the edges of their ranges, and a known_hosts
// file or key file that is a FIFO, a link to an endless device or a folder. Each connects,
// or fails at once with a sentence, and no arithmetic overflows on the way.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "lib/encoding.h"
#include "ssh/connect.h"
#include "ssh/shell_input.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/terminal_events.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each connection a test opens is filed here and ended in TearDown, so a test may stop at a failed
// assertion without cleaning up itself. The recording shell keeps the events the application
// emits, and the terminal helpers search those for a connection's output.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  void TearDown() override {
    for (const auto& id : opened_) test::invoke(app_, "ssh_disconnect", {{"connectionId", id}});
  }
  // Files the id only when the connect succeeded; a refused connect leaves nothing for TearDown to
  // end.
  test::Answer connect(const Json& params, std::chrono::milliseconds limit = 60s) {
    auto a = test::invoke(app_, "ssh_connect", {{"params", params}}, limit);
    if (a.ok) opened_.push_back(a.value.at("connectionId").get<std::string>());
    return a;
  }
  using Events = std::vector<test::RecordingShell::Event>;
  static std::string output_in(const Events& events, const std::string& id) {
    return test::terminal_output_in(events, id);
  }
  std::string output(const std::string& id) const { return output_in(shell_->events(), id); }
  bool wait_output(const std::string& id, const std::string& needle) {
    return test::wait_terminal_output(*shell_, id, needle, 15s);
  }

  // Members are destroyed in reverse order, so the application goes before the shell it holds and
  // before the temporary home its files live in.
  test::TempHome home_{"hostile"};
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
  std::vector<std::string> opened_;
};

// The longest value still gives an interval and one second more gives none. The 64-bit maximum
// shows that the range is checked before the conversion: as a signed 64-bit count of seconds it
// would turn into -1.
TEST(KeepAliveInterval, ZeroAndAnythingPastAYearSendNone) {
  EXPECT_FALSE(keepalive_interval(0));
  EXPECT_EQ(keepalive_interval(1), std::chrono::seconds(1));
  EXPECT_EQ(keepalive_interval(kKeepAliveLongestSecs), std::chrono::seconds(kKeepAliveLongestSecs));
  EXPECT_FALSE(keepalive_interval(kKeepAliveLongestSecs + 1));
  EXPECT_FALSE(keepalive_interval(std::numeric_limits<std::uint64_t>::max()));
}

// 65536 is the telling value: cut to 16 bits it would become 0, whereas clamping gives 65535.
TEST(TerminalCells, ClampedToWhatAServerHolds) {
  EXPECT_EQ(clamp_terminal_cells(0), 0u);
  EXPECT_EQ(clamp_terminal_cells(80), 80u);
  EXPECT_EQ(clamp_terminal_cells(65535), 65535u);
  EXPECT_EQ(clamp_terminal_cells(65536), 65535u);
  EXPECT_EQ(clamp_terminal_cells(std::numeric_limits<std::uint32_t>::max()), 65535u);
}

TEST_F(HostileInput, KeepAliveSecondsAtTheirEdgesAllConnect) {
  test::SshdFixture server;
  // The values sit on both sides of the 32-bit limit and at the signed and unsigned 64-bit limits.
  // Cut to 32 bits, 4294967296 would pass for 0. No round disconnects, so the later connects are
  // made with the earlier connections still on file.
  const std::uint64_t edges[] = {0, 1, 4'294'967'295ull, 4'294'967'296ull, 9'223'372'036'854'775'807ull,
                                 std::numeric_limits<std::uint64_t>::max()};
  for (auto secs : edges) {
    Json p = test::key_login_params(server);
    p["keepAliveSecs"] = secs;
    auto a = connect(p);
    EXPECT_TRUE(a.ok) << secs << ": " << a.error();
  }
}

TEST_F(HostileInput, LargestTerminalSizeReachesTheServerClamped) {
  test::SshdFixture server;
  Json p = test::key_login_params(server);
  p["cols"] = std::numeric_limits<std::uint32_t>::max();
  p["rows"] = std::numeric_limits<std::uint32_t>::max();
  auto a = connect(p);
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value.at("connectionId").get<std::string>();
  // The shell works out $((2*3)), so "sized-6" appears only in the command's output and not in the
  // echo of the typed line. The size is printed before the mark, so it is there once the mark has
  // been seen.
  ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "stty size; echo sized-$((2*3))\n"}}).ok);
  ASSERT_TRUE(wait_output(id, "sized-6")) << output(id);
  EXPECT_NE(output(id).find("65535 65535"), std::string::npos) << output(id);

  // A window change is clamped the same way.
  auto r = test::invoke(app_, "ssh_resize", {{"connectionId", id}, {"cols", 65536}, {"rows", 4'294'967'295ull}});
  ASSERT_TRUE(r.ok) << r.error();
  // A different product gives a different mark: waiting for "sized-6" again would be satisfied by
  // the first round's output.
  ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "stty size; echo sized-$((3*3))\n"}}).ok);
  ASSERT_TRUE(wait_output(id, "sized-9")) << output(id);
  auto out = output(id);
  // The search starts at the first mark, so the size printed before it cannot count as the answer
  // to the resize. Were 65536 columns cut to 16 bits, the line would end in 0 instead.
  auto second = out.find("65535 65535", out.find("sized-6"));
  EXPECT_NE(second, std::string::npos) << out;
}

// A known_hosts that is not a regular file fails the connect at once, naming the file,
// instead of hanging (FIFO) or reading without end (/dev/zero).
TEST_F(HostileInput, KnownHostsThatIsNoRegularFileFailsAtOnce) {
  test::SshdFixture server;
  auto known = home_.known_hosts();
  // Neither mkfifo nor the symlink call creates missing parent folders.
  fs::create_directories(known.parent_path());
  struct Row {
    std::string name;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves only the lambda, and
    // the row carries on.
    std::function<void()> make;
    std::string sentence;
  };
  const Row rows[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(known.c_str(), 0600), 0); }, known.string() + " is not a regular file."},
      {"zero", [&] { fs::create_symlink("/dev/zero", known); }, known.string() + " is not a regular file."},
      {"folder", [&] { fs::create_directory(known); }, "Is a directory (os error 21)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    // Takes away what the previous row made. For a symlink this removes the link itself and leaves
    // /dev/zero alone.
    fs::remove_all(known, ec);
    r.make();
    auto started = std::chrono::steady_clock::now();
    // The limit is longer than the 3 s allowed below, so a connect that fails late can still show
    // its own error beside the missed time.
    auto a = connect(test::key_login_params(server), 10s);
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.error(), HasSubstr(r.sentence));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // The folder row ran last, and the failed connect must not have removed or replaced the folder.
  EXPECT_TRUE(fs::is_directory(known));
}

TEST_F(HostileInput, KeyFileThatIsAFifoFailsAtOnce) {
  test::SshdFixture server;
  auto fifo = home_.dir() / "key-fifo";
  // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Json p = test::key_login_params(server);
  // Only the key path differs from a login that works, so the failure comes from the key file.
  p["privateKeyPath"] = fifo.string();
  auto started = std::chrono::steady_clock::now();
  auto a = connect(p, 10s);
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.error(), HasSubstr(fifo.string() + " is not a regular file."));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace hv
