// The settings file and the two settings commands, driven through the application on a
// scratch application-data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/fs_util.h"
#include "sync_config/settings_file.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::invoke;

// Runs the two settings commands against a data folder inside a scratch folder and checks the
// answers together with the bytes of sync.json on disk. The fixture creates neither the data
// folder nor the file, so a test starts from the absent state unless it calls write() or set()
// itself. write() puts arbitrary bytes in place without going through the command; get() and set()
// go through the application. A parameterized subclass sends a table of file contents through the
// same get(), and the last test asks for the path directly, without an application.
class SyncSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  fs::path file() const { return data_ / "sync.json"; }
  void write(std::string_view bytes) {
    fs::create_directories(data_);
    test::write_text_file(file(), std::string(bytes), 0600);
  }
  test::Answer get() { return invoke(app_, "sync_config_get"); }
  test::Answer set(Json config) { return invoke(app_, "sync_config_set", {{"config", std::move(config)}}); }

  // The order of these members matters: data_ is built from tmp_, and shell_ from both.
  // Destruction runs backwards, so the application is gone before its folder is.
  test::TempDir tmp_{"halvaran-sync"};
  fs::path data_ = tmp_ / "data" / "io.quellmar.halvaran";
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>(data_, tmp_.path());
  Application app_;
};

TEST_F(SyncSettingsFile, GetWithoutAFolderCreatesItAndAnswersNull) {
  // Guards the premise: if the fixture had already made the folder, the is_directory check below
  // would prove nothing.
  ASSERT_FALSE(fs::exists(data_));
  auto a = get();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SyncSettingsFile, SetThenGetGivesTheSameNineValues) {
  Json config = {{"provider", "sftp"}, {"endpoint", "host"},      {"username", ""},  {"bucket", nullptr},
                 {"region", "eu"},     {"autoSync", true},        {"lastSyncedAt", -3}, {"port", 2222},
                 {"remotePath", nullptr}};
  auto s = set(config);
  ASSERT_TRUE(s.ok) << s.error();
  EXPECT_TRUE(s.value.is_null());
  auto a = get();
  ASSERT_TRUE(a.ok) << a.error();
  // Comparing the dumped text pins the key order as well as the values, and keeps an empty
  // username apart from a null bucket.
  EXPECT_EQ(a.value.dump(),
            R"({"provider":"sftp","endpoint":"host","username":"","bucket":null,"region":"eu","autoSync":true,)"
            R"("lastSyncedAt":-3,"port":2222,"remotePath":null})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SyncSettingsFile, MinimalRecordIsWrittenAsElevenLines) {
  // Seven fields are left out. username falls back to an empty string, autoSync to false and the
  // other five to null, and all of them are still written.
  ASSERT_TRUE(set({{"provider", "none"}, {"endpoint", ""}}).ok);
  // Two braces and nine members make the eleven lines; no line break follows the closing brace.
  EXPECT_EQ(test::read_text_file(file()),
            "{\n  \"provider\": \"none\",\n  \"endpoint\": \"\",\n  \"username\": \"\",\n  \"bucket\": null,\n"
            "  \"region\": null,\n  \"autoSync\": false,\n  \"lastSyncedAt\": null,\n  \"port\": null,\n"
            "  \"remotePath\": null\n}");
}

struct FileCase {
  const char* name;
  std::string bytes;
  bool reads;
};

// WithParamInterface is used instead of TestWithParam because the fixture already derives from
// Test, and TestWithParam would bring in a second Test base.
class SyncSettingsContent : public SyncSettingsFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SyncSettingsContent, ReadsOrCountsAsAbsent) {
  write(GetParam().bytes);
  auto a = get();
  // Unusable contents are no error: the command succeeds and answers null, just as it does for a
  // missing file.
  ASSERT_TRUE(a.ok) << a.error();
  if (GetParam().reads) {
    ASSERT_TRUE(a.value.is_object()) << a.value.dump();
    EXPECT_EQ(a.value["provider"], "s3");
  } else {
    EXPECT_TRUE(a.value.is_null()) << a.value.dump();
  }
  EXPECT_EQ(test::read_text_file(file()), GetParam().bytes);  // a read never changes the file
}

const std::string kValid = R"({"provider":"s3","endpoint":"https://x"})";

// A repeated key is refused even when both values agree, and so is a port given as text. An array
// is read by position, provider first and endpoint second. The case names become part of the test
// names, so they must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Contents, SyncSettingsContent,
    ::testing::Values(FileCase{"Empty", "", false}, FileCase{"Null", "null", false},
                      FileCase{"EmptyObject", "{}", false},
                      FileCase{"ByteOrderMark", "\xEF\xBB\xBF" + kValid, false},
                      FileCase{"TextAfterBrace", kValid + " x", false},
                      FileCase{"SecondValue", kValid + kValid, false},
                      FileCase{"RepeatedKey", R"({"provider":"s3","provider":"s3","endpoint":"e"})", false},
                      FileCase{"NotJson", "provider=s3", false},
                      FileCase{"WrongType", R"({"provider":"s3","endpoint":"e","port":"22"})", false},
                      FileCase{"WhiteSpaceAround", " \n\t" + kValid + "\r\n ", true},
                      FileCase{"ArrayForm", R"(["s3","e"])", true},
                      FileCase{"ExtraKeys", R"({"provider":"s3","endpoint":"e","note":"hand-edited"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncSettingsFile, ExtraKeysAreGoneAfterTheNextSave) {
  write(R"({"provider":"s3","endpoint":"e","note":"hand-edited","password":"x"})");
  auto a = get();
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(a.value.contains("note"));
  ASSERT_TRUE(set(Json::parse(a.value.dump())).ok);
  std::string text = test::read_text_file(file());
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST_F(SyncSettingsFile, CredentialsGivenWithTheSettingsNeverReachTheFile) {
  // The web UI may send one object that holds the keys of both records.
  Json both = {{"provider", "sftp"},      {"endpoint", "h"},        {"username", "u"},
               {"password", "pw-secret"}, {"privateKey", "key-secret"}, {"privateKeyPath", "/path/key"},
               {"passphrase", "pp-secret"}, {"secret", "code-secret"}, {"autoSync", true}};
  ASSERT_TRUE(set(both).ok);
  std::string text = test::read_text_file(file());
  // Key names are searched for as well as values, so a credential field written with an empty
  // value would be caught too.
  for (const char* word : {"pw-secret", "key-secret", "pp-secret", "code-secret", "password", "privateKey",
                           "passphrase", "secret", "/path/key"})
    EXPECT_EQ(text.find(word), std::string::npos) << word;
  auto doc = Json::parse(text);
  EXPECT_EQ(doc.size(), 9u);
}

TEST_F(SyncSettingsFile, RefusedConfigFailsAndLeavesTheFile) {
  ASSERT_TRUE(set({{"provider", "s3"}, {"endpoint", "e"}}).ok);
  std::string before = test::read_text_file(file());
  auto a = set({{"provider", "s3"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "invalid args `config` for command `sync_config_set`: missing field `endpoint`");
  // The repeated key has to be sent as raw message text, because a Json object holds a key only
  // once.
  auto dup = test::invoke_message(
      app_, R"({"cmd":"sync_config_set","args":{"config":{"provider":"s3","endpoint":"e","port":1,"port":2}}})");
  EXPECT_EQ(dup.error(), "invalid args `config` for command `sync_config_set`: duplicate field `port`");
  EXPECT_EQ(test::read_text_file(file()), before);
  EXPECT_EQ(invoke(app_, "sync_config_set").error(),
            "invalid args `config` for command `sync_config_set`: command sync_config_set missing required key config");
}

TEST_F(SyncSettingsFile, AFolderInPlaceOfTheFileIsAnIoErrorForBoth) {
  // This makes the data folder and, inside it, a folder named sync.json. The path exists but
  // cannot be read as a file, which must not pass for "no settings".
  fs::create_directories(file());
  auto g = get();
  EXPECT_FALSE(g.ok);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(g.error().rfind("I/O error: ", 0), 0u) << g.error();
  auto s = set({{"provider", "s3"}, {"endpoint", "e"}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error().rfind("I/O error: ", 0), 0u) << s.error();
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SyncSettingsFile, AFolderThatCannotBeCreatedIsAnIoError) {
  // Only the parent is created; a regular file then takes the data folder's name, so creating the
  // folder must fail.
  fs::create_directories(data_.parent_path());
  test::write_text_file(data_, "a file where the folder should be");
  auto g = get();
  EXPECT_EQ(g.error().rfind("I/O error: ", 0), 0u) << g.error();
  auto s = set({{"provider", "s3"}, {"endpoint", "e"}});
  EXPECT_EQ(s.error().rfind("I/O error: ", 0), 0u) << s.error();
}

TEST(SyncSettingsPath, AShellWithoutAFolderIsRefused) {
  test::RecordingShell shell{fs::path(), fs::path("/tmp")};
  auto p = sync_config_path(shell);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display().rfind("App data directory not found: ", 0), 0u);
}

}  // namespace
}  // namespace hv
