// Text arguments holding a NUL character are refused by the argument reader, with the
// argument named, before a body opens, writes or sends anything: host names, user names,
// passwords, paths, commands and titles all go on to interfaces that would cut them short.
// Terminal input and file contents may carry a NUL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/application.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs commands through a real Application, with a recording shell as its handle, and compares
// each refusal with the full sentence built here. An empty place makes the sentence speak of "the
// text"; otherwise it quotes the place inside the argument, such as `jumpHosts[0].username` within
// `params`. The fixture supplies a temporary folder and a loopback listener, and both must be
// untouched once all the refused commands have run. A second test covers the two arguments that
// let a NUL through.
std::string refused(std::string_view command, std::string_view key, std::string_view where) {
  std::string what = where.empty() ? std::string("the text") : "`" + std::string(where) + "`";
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + what +
         " contains a NUL character (U+0000), which is refused: the text would be cut short where it is passed on";
}

// A listening socket on the loopback interface that tells whether anyone connected.
class Listener {
 public:
  // The socket is non-blocking so that contacted() can ask without waiting. Once listen() has
  // succeeded the kernel completes connections by itself, so a contact is kept in the queue even
  // though nothing is accepting at that moment.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The port was left at zero, which makes bind() pick a free one; getsockname() is the way to
    // learn which. It comes back in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // An empty queue makes accept() fail at once, which reads as no contact. A call that returns
  // true also takes that connection off the queue, so asking again reports just further ones.
  bool contacted() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class NulArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvaran-nul-XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    app_.set_handle(shell_);
  }
  void TearDown() override {
    // With an error code passed in, a failed removal is ignored instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A complete set of parameters aimed at the listener's port, so a connect that got past the
  // argument reader would show up in contacted(). Each connect row changes or adds one field.
  Json connect_params() const {
    return Json{{"host", "127.0.0.1"}, {"port", listener_.port()}, {"username", "root"}, {"authMethod", "password"},
                {"password", "pw"},    {"keepAliveSecs", 0},          {"cols", 80},          {"rows", 24}};
  }

  fs::path dir_;
  Listener listener_;
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  // Declared last, so it is destroyed first, while the shell and the listener still exist.
  Application app_;
};

TEST_F(NulArguments, EveryTextArgumentIsRefusedAtOnceAndNothingHappens) {
  struct Row {
    std::string name;
    std::string command;
    Json args;
    std::string key;    // the argument named in the refusal
    std::string where;  // the place inside it ("" for the argument itself)
  };
  // The s suffix keeps the whole literal, NUL included; a plain literal would end at "export" and
  // the row would test nothing.
  const std::string target = (dir_ / "export\0.json"s).string();
  const std::string nul_dir = (dir_ / "a\0b"s).string();
  std::vector<Row> rows;
  // Works on a fresh copy of the parameters each time, so no row sees another's NUL. Everything
  // sits under "params", which is why the connect rows name that key and give the field as the
  // place.
  auto connect_with = [&](const std::string& field, const Json& value) {
    Json p = connect_params();
    p[field] = value;
    return Json{{"params", p}};
  };
  rows.push_back({"ConnectHost", "ssh_connect", connect_with("host", "127.0.0.1\0evil.example"s), "params", "host"});
  rows.push_back({"ConnectUser", "ssh_connect", connect_with("username", "root\0nobody"s), "params", "username"});
  rows.push_back({"ConnectPassword", "ssh_connect", connect_with("password", "pw\0rest"s), "params", "password"});
  rows.push_back({"ConnectKeyPath", "ssh_connect", connect_with("privateKeyPath", "/tmp/k\0ey"s), "params",
                  "privateKeyPath"});
  rows.push_back({"ConnectJumpUser", "ssh_connect",
                  connect_with("jumpHosts", Json::array({Json{{"host", "127.0.0.1"}, {"username", "a\0b"s}}})), "params",
                  "jumpHosts[0].username"});
  // No connection c1 exists, so an answer about the NUL, and not about the connection, shows that
  // the arguments are checked before the lookup.
  rows.push_back({"ExecCommand", "ssh_exec", Json{{"connectionId", "c1"}, {"command", "echo a\0; echo b"s}}, "command", ""});
  rows.push_back({"ExecConnection", "ssh_exec", Json{{"connectionId", "c\0"s}, {"command", "true"}}, "connectionId", ""});
  rows.push_back({"SftpListPath", "sftp_list", Json{{"connectionId", "c1"}, {"path", "/etc\0/x"s}}, "path", ""});
  rows.push_back({"ImportSource", "sessions_import", Json{{"sourcePath", (dir_ / "a\0.json"s).string()}}, "sourcePath", ""});
  // Shortened at the NUL, the target would be a file named "export" in the temporary folder, which
  // the check for an empty folder would catch.
  rows.push_back({"ExportTarget", "sessions_export", Json{{"targetPath", target}, {"contents", "[]"}}, "targetPath", ""});
  rows.push_back({"LogPath", "log_start",
                  Json{{"connectionId", "c1"}, {"path", nul_dir}, {"raw", true}, {"timestamps", false}, {"title", ""}},
                  "path", ""});
  rows.push_back({"LogTitle", "log_start",
                  Json{{"connectionId", "c1"},
                       {"path", (dir_ / "log.txt").string()},
                       {"raw", true},
                       {"timestamps", false},
                       {"title", "t\0"s}},
                  "title", ""});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto started = std::chrono::steady_clock::now();
    auto a = test::invoke(app_, r.command, r.args, std::chrono::seconds(5));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), refused(r.command, r.key, r.where));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  // Nothing was sent, opened or written.
  EXPECT_FALSE(listener_.contacted());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(NulArguments, TerminalInputAndFileContentsMayHoldNul) {
  // The argument passes the reader; the body then finds no such connection.
  auto typed = test::invoke(app_, "ssh_write", {{"connectionId", "c1"}, {"data", "\0"s}});
  EXPECT_EQ(typed.error(), "Connection c1 not found");
  // An export's text is written byte for byte.
  auto target = dir_ / "list.json";
  auto written = test::invoke(app_, "sessions_export", {{"targetPath", target.string()}, {"contents", "a\0b"s}});
  ASSERT_TRUE(written.ok) << written.error();
  // Three bytes: a, NUL and b. Text cut at the NUL would have left a file of one byte.
  EXPECT_EQ(fs::file_size(target), 3u);
}

}  // namespace
}  // namespace hv
