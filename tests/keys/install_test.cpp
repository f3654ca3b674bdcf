// ssh_install_public_key against a real sshd. Each test gets a home of its own: sshd's
// `SetEnv HOME=...` points the script at it, and `AuthorizedKeysFile` names its
// authorized_keys besides the file holding the fixture's own key, so a key installed there
// logs in (by OpenSSH's ssh and by our own connect) without touching the account's real
// home, which tests running in parallel share.
#include "keys/keys_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include "keys/install.h"
#include "lib/encoding.h"
#include "support/connect_params.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::KeysApp;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test::fresh_dir("install");
    ::chmod(base_.c_str(), 0711);
    home_ = base_ / "home";
    test::SshdOptions opts;
    opts.start = false;
    opts.config = {"SetEnv HOME=" + home_.string(),
                   "AuthorizedKeysFile " + (base_ / "fixture_keys").string() + " " + authorized().string()};
    server_ = std::make_unique<test::SshdFixture>(opts);
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), server_->account().uid, server_->account().gid), 0);
    test::spit(base_ / "fixture_keys", server_->public_key() + "\n");
    ::chmod((base_ / "fixture_keys").c_str(), 0644);
    server_->start();
    auto a = app_.call("ssh_connect", {{"params", test::key_login_params(*server_)}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    id_ = a.value["connectionId"];
  }
  void TearDown() override {
    if (!id_.empty()) app_.call("ssh_disconnect", {{"connectionId", id_}});
    server_.reset();
    fs::remove_all(base_);
  }

  fs::path authorized() const { return home_ / ".ssh" / "authorized_keys"; }
  test::Answer install(const std::string& key) {
    return app_.call("ssh_install_public_key", {{"connectionId", id_}, {"publicKey", key}});
  }
  // A key of our own making: its record, and its private text in a file for ssh -i.
  Json new_key(const std::string& comment, const std::string& file) {
    auto k = app_.call("key_generate", {{"comment", comment}});
    EXPECT_TRUE(k.ok);
    test::write_private(base_ / file, k.value["privateKey"]);
    return k.value;
  }
  // A file the account owns, written as root.
  void write_owned(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::spit(p, text);
    ASSERT_EQ(::chown(p.parent_path().c_str(), server_->account().uid, server_->account().gid), 0);
    ASSERT_EQ(::chown(p.c_str(), server_->account().uid, server_->account().gid), 0);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  test::TempHome local_home_{"install-local"};  // known_hosts learned on first contact lands here
  KeysApp app_;
  fs::path base_, home_;
  std::unique_ptr<test::SshdFixture> server_;
  std::string id_;
};

TEST_F(Install, AddedThenPresentThenLogsIn) {
  // The server's HOME is the test's own.
  auto home = app_.call("ssh_exec", {{"connectionId", id_}, {"command", "printf %s \"$HOME\""}});
  ASSERT_EQ(home.value, home_.string());

  auto key = new_key("laptop", "id_new");
  const std::string line = key["publicKey"];
  EXPECT_EQ(install("  " + line + " \n").value, "added");
  EXPECT_EQ(install(line).value, "present");
  EXPECT_EQ(test::slurp(authorized()), line + "\n");
  EXPECT_EQ(mode_of(home_ / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(authorized()), 0600u);

  // The same key under another comment, or after options, counts as present.
  auto fields = line.substr(0, line.rfind(' '));
  EXPECT_EQ(install(fields + " other comment").value, "present");

  // OpenSSH's ssh logs in with the installed key, and so does our own connect.
  test::SshClientOptions opts;
  opts.identity = base_ / "id_new";
  auto r = test::run_ssh(*server_, "echo in", opts);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "in\n");
  auto params = test::key_login_params(*server_);
  params.erase("privateKeyPath");
  params["privateKey"] = key["privateKey"];
  auto c = app_.call("ssh_connect", {{"params", params}});
  ASSERT_TRUE(c.ok) << c.value.dump();
  app_.call("ssh_disconnect", {{"connectionId", c.value["connectionId"]}});
}

TEST_F(Install, LineEndAddedFirstWhenTheFileLacksOne) {
  write_owned(authorized(), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old");
  ::chmod((home_ / ".ssh").c_str(), 0755);
  auto key = new_key("", "id_a");
  EXPECT_EQ(install(key["publicKey"]).value, "added");
  EXPECT_EQ(test::slurp(authorized()),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old\n" + std::string(key["publicKey"]) + "\n");
  EXPECT_EQ(mode_of(home_ / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(authorized()), 0600u);
}

TEST_F(Install, HostileCommentsAreStoredIntactAndRunNothing) {
  const fs::path witness = base_ / "witness";
  const std::string hostile[] = {
      "it's mine",
      "$(touch " + witness.string() + ")",
      "`touch " + witness.string() + "`",
      "a \"quoted\" one",
      "back\\slash \\n",
      "semi; touch " + witness.string(),
      "'; touch " + witness.string() + "; echo '",
  };
  std::string expected;
  for (const auto& comment : hostile) {
    SCOPED_TRACE(comment);
    auto key = app_.call("key_generate", {{"comment", comment}});
    ASSERT_TRUE(key.ok);
    const std::string line = key.value["publicKey"];
    ASSERT_EQ(line.substr(line.size() - comment.size()), comment);
    EXPECT_EQ(install(line).value, "added");
    expected += line + "\n";
  }
  EXPECT_EQ(test::slurp(authorized()), expected);
  EXPECT_FALSE(fs::exists(witness));
}

TEST_F(Install, RefusalsComeBeforeTheServerIsAsked) {
  auto key = new_key("c", "id_r");
  const std::string line = key["publicKey"];
  const std::string refused[] = {
      "",
      "ssh-ed25519",                                  // no key at all: would match any Ed25519 key
      "ssh-ed25519 not*base64",
      "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t",
      "no-pty " + line,                               // options before the key
      "SSH-ED25519 AAAA",
      line + "\n" + line,                             // two lines
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 x\rcommand=\"touch /tmp/x\"",
      std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 a\0b", 36),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(install(text).error(), "That does not look like a public key.");
  }
  EXPECT_FALSE(fs::exists(authorized()));
  // Line ends around the key are trimmed away.
  EXPECT_EQ(install(line + "\r\n").value, "added");

  const std::string other = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(app_.call("ssh_install_public_key", {{"connectionId", other}, {"publicKey", line}}).error(),
            "Connection " + other + " not found");
  // The key check comes first.
  EXPECT_EQ(app_.call("ssh_install_public_key", {{"connectionId", other}, {"publicKey", "x"}}).error(),
            "That does not look like a public key.");
}

TEST_F(Install, AFailingScriptIsNotConfirmed) {
  // A .ssh that is a file makes mkdir fail before any marker.
  write_owned(home_ / "x", "");
  fs::rename(home_ / "x", home_ / ".ssh");
  auto key = new_key("c", "id_f");
  EXPECT_EQ(install(key["publicKey"]).error(), "The server did not confirm the change: ");
}

// The script text itself, line by line.
TEST(InstallScript, TemplateAndQuoting) {
  EXPECT_EQ(quote_shell_arg("it's"), "'it'\\''s'");
  EXPECT_EQ(install_script("ssh-ed25519  AAAA it's"),
            "set -e\n"
            "umask 077\n"
            "mkdir -p \"$HOME/.ssh\"\n"
            "touch \"$HOME/.ssh/authorized_keys\"\n"
            "if grep -qF -- 'ssh-ed25519 AAAA' \"$HOME/.ssh/authorized_keys\"; then\n"
            "  printf 'HALVARAN:present\\n'\n"
            "else\n"
            "  if [ -s \"$HOME/.ssh/authorized_keys\" ] && [ -n \"$(tail -c 1 \"$HOME/.ssh/authorized_keys\")\" ]; then\n"
            "    printf '\\n' >> \"$HOME/.ssh/authorized_keys\"\n"
            "  fi\n"
            "  printf '%s\\n' 'ssh-ed25519  AAAA it'\\''s' >> \"$HOME/.ssh/authorized_keys\"\n"
            "  printf 'HALVARAN:added\\n'\n"
            "fi\n"
            "chmod 700 \"$HOME/.ssh\"\n"
            "chmod 600 \"$HOME/.ssh/authorized_keys\"\n");
  const std::pair<std::string, std::string> outputs[] = {
      {"HALVARAN:added\n", "added"},
      {"noise HALVARAN:present\n", "present"},
      {"HALVARAN:present HALVARAN:added", "added"},
  };
  for (const auto& [out, answer] : outputs) EXPECT_EQ(*judge_install_output(out), answer);
  EXPECT_EQ(judge_install_output("  oops \n").error().display(), "The server did not confirm the change: oops");
}

}  // namespace
}  // namespace hv
