// Two devices, each an Application with its own app-data folder, vault and master password,
// pushing to the same storage at once through the dispatcher: the storage ends with one
// device's whole blob, never a mix of both, and (over SFTP) no temporary beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fixtures/sshd_fixture.h"
#include "ssh/ssh_test_support.h"
#include "sync/operations.h"
#include "sync/s3_stub.h"
#include "sync/sync_device.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// A document big enough that the two uploads overlap on the wire.
Json device_document(const std::string& name) {
  Json sessions = Json::array();
  for (int i = 0; i < 4000; ++i)
    sessions.push_back(
        {{"id", fmt::format("{}-{}", name, i)}, {"updatedAt", i}, {"notes", std::string(400, name[0])}});
  return Json{{"revision", 1}, {"updatedAt", 1}, {"sessions", std::move(sessions)}};
}

class DevicesAtOnce : public ::testing::Test {
 protected:
  // Both push their own document at once; the blob `stored` gives is then checked: it
  // opens with one device's password alone, to exactly the document that device pushed,
  // and that device's push succeeded.
  template <class Stored>
  void push_at_once(const Json& settings, Stored stored) {
    auto fa = a_.start("sync_push", settings, {{"payload", doc_a_}});
    auto fb = b_.start("sync_push", settings, {{"payload", doc_b_}});
    auto ra = fa.get();
    auto rb = fb.get();
    ASSERT_TRUE(ra.ok || rb.ok) << ra.error() << " / " << rb.error();
    auto blob = stored();
    ASSERT_TRUE(blob) << "no blob stored";
    auto as_a = a_.open(*blob);
    auto as_b = b_.open(*blob);
    ASSERT_NE(bool(as_a), bool(as_b)) << "the blob must open with exactly one device's password";
    if (as_a) {
      EXPECT_TRUE(ra.ok) << ra.error();
      EXPECT_EQ(*as_a, doc_a_);
    } else {
      EXPECT_TRUE(rb.ok) << rb.error();
      EXPECT_EQ(*as_b, doc_b_);
    }
  }

  const Json doc_a_ = device_document("alpha");
  const Json doc_b_ = device_document("beta");
  test::SyncDevice a_{"device A's password", Json{{"revision", 0}, {"updatedAt", 0}, {"sessions", Json::array()}}};
  test::SyncDevice b_{"device B's password", Json{{"revision", 0}, {"updatedAt", 0}, {"sessions", Json::array()}}};
};

TEST_F(DevicesAtOnce, PushingToOneSftpFolderAtOnceLeavesOneWholeBlob) {
  test::TempHome home("sync-two-devices");
  fs::create_directories(home.known_hosts().parent_path());
  // With posix-rename, and without it (the old blob then steps aside for the new one).
  for (std::vector<std::string> config : {std::vector<std::string>{},
                                          std::vector<std::string>{"Subsystem sftp internal-sftp -P posix-rename"}}) {
    SCOPED_TRACE(config.empty() ? "posix-rename" : "plain RENAME");
    test::SshdOptions options;
    options.config = config;
    test::SshdFixture sshd(options);
    sshd.write_known_hosts(home.known_hosts());
    const fs::path dir = sshd.scratch_dir();
    const fs::path blob_path = dir / "halvaran-vault.enc";
    std::ofstream(blob_path) << "an older blob";
    ASSERT_EQ(::chown(blob_path.c_str(), sshd.account().uid, sshd.account().gid), 0);
    const Json settings = test::sftp_sync_settings(sshd, dir);
    push_at_once(settings, [&]() -> std::optional<std::vector<std::uint8_t>> {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"halvaran-vault.enc"});
      auto text = test::read_text_file(blob_path);
      return std::vector<std::uint8_t>(text.begin(), text.end());
    });
  }
}

// Against the botocore stub, whose store takes each PUT whole, as S3 does. (The s3rver
// package writes an object's file in place, so two PUTs at once there interleave into one
// file that opens with neither password: its store, not our requests.)
TEST_F(DevicesAtOnce, PushingToOneS3ObjectAtOnceLeavesOneWholeBlob) {
  test::TempDir dir("halvaran-s3-devices");
  int port = 0;
  test::Daemon stub;
  test::start_s3_stub(dir.path(), "S3CRET", port, stub);
  struct Stop {
    test::Daemon& d;
    ~Stop() { test::stop_daemon(d); }
  } stop{stub};
  SyncConfig c;
  c.provider = "s3";
  c.endpoint = fmt::format("http://127.0.0.1:{}", port);
  c.bucket = "vaults";
  c.username = "AKID";
  c.password = secure_copy("S3CRET");
  const Json settings{
      {"provider", c.provider}, {"endpoint", c.endpoint}, {"bucket", *c.bucket}, {"username", c.username},
      {"password", "S3CRET"}};
  push_at_once(settings, [&]() -> std::optional<std::vector<std::uint8_t>> {
    auto got = test::run_task(download_remote_vault(c));
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : std::nullopt;
  });
}

}  // namespace
}  // namespace hv
