// A test base for commands that work on remote files over a real sshd: one server and one
// logged-in connection per suite, and per test a fresh Application with a recording shell
// whose temporary folder is a scratch folder of the test, plus a folder of the server's
// account to put the test's remote files in.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/actor_login.h"
#include "ssh/ssh_state.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"

namespace hv::test {

class SshdAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = new SshdFixture();
    auto conn = std::make_shared<SshConnection>();
    conn->host = sshd_->host();
    conn->username = sshd_->user();
    conn->handle = login_actor(*sshd_);
    conn->has_shell = true;
    conn_ = new std::shared_ptr<SshConnection>(std::move(conn));
  }
  static void TearDownTestSuite() {
    (*conn_)->handle->close();
    delete conn_;
    delete sshd_;
  }

  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    remote_ = sshd_->scratch_dir() / name;
    std::filesystem::remove_all(remote_);
    std::filesystem::create_directories(remote_);
    own(remote_);
    temp_ = std::filesystem::temp_directory_path() / ("hv-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(temp_);
    std::filesystem::create_directories(temp_ / "app-data");
    shell_ = std::make_shared<RecordingShell>(temp_ / "app-data", temp_);
    app_ = std::make_unique<Application>();
    app_->set_handle(shell_);
    add_connection(kConnectionId);
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(temp_);
    std::filesystem::remove_all(remote_);
  }

  static constexpr const char* kConnectionId = "0b6f3c2a-5d4e-4f1a-9b8c-7d6e5f4a3b2c";

  // The suite's connection, known to this test's application under `id`.
  void add_connection(const std::string& id) {
    run_task([](App& a, std::string key, std::shared_ptr<SshConnection> c) -> Task<int> {
      auto map = co_await a.state<SshState>().connections.write();
      (*map)[key] = std::move(c);
      co_return 0;
    }(*app_, id, *conn_));
  }
  // What ssh_disconnect does to the registry.
  void remove_connection(const std::string& id) {
    run_task([](App& a, std::string key) -> Task<int> {
      auto map = co_await a.state<SshState>().connections.write();
      map->erase(key);
      co_return 0;
    }(*app_, id));
  }

  Answer call(const std::string& name, Json args) { return invoke(*app_, name, std::move(args)); }

  const TestAccount& account() const { return sshd_->account(); }
  void own(const std::filesystem::path& p) const {
    ASSERT_EQ(::lchown(p.c_str(), account().uid, account().gid), 0) << p;
  }
  // A file of the server's account below the test's remote folder.
  std::string put(const std::string& name, std::string_view bytes, unsigned mode = 0644) const {
    auto p = remote_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    own(p);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<OrderedJson> payloads(std::string_view event) const {
    std::vector<OrderedJson> out;
    for (auto& e : shell_->events_named(event)) out.push_back(e.payload);
    return out;
  }

  static inline SshdFixture* sshd_ = nullptr;
  static inline std::shared_ptr<SshConnection>* conn_ = nullptr;
  std::filesystem::path remote_, temp_;
  std::shared_ptr<RecordingShell> shell_;
  std::unique_ptr<Application> app_;
};

}  // namespace hv::test
