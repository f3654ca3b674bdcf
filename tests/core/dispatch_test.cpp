/*
 * Checks the command table and the way a call travels through it. The table tests pin the names
 * and the synchronous commands, and the wipe test looks at memory after the texts were cleared.
 * The fixture tests send calls to an Application with a recording shell as its handle. A call
 * whose name matches no command is not taken; a taken one is answered through its reply, with ok
 * false when an argument is bad.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/application.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

TEST(CommandTable, NinetyOneNamesThirteenSynchronous) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : kCommandTable) {
    names.insert(c.name);
    sync += c.sync;
    // Both bounds are reached: quit_app has 8 characters and ssh_forget_host_key_conflict has 28,
    // so a shorter or longer new name means changing them.
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 28u) << c.name;
  }
  EXPECT_EQ(names.size(), 91u);
  EXPECT_EQ(sync, 13);
  // These are thirteen names, so together with the count above they are the whole synchronous set.
  for (auto s : {"quit_app", "sessions_import", "sessions_export", "update_install_kind", "log_start", "log_stop",
                 "log_statuses", "log_check_dir", "log_suggest_path", "ssh_host_key_conflict", "ssh_trust_host_key",
                 "ssh_forget_host_key_conflict", "sftp_cancel_transfer"}) {
    auto i = find_command(s);
    ASSERT_TRUE(i) << s;
    EXPECT_TRUE(kCommandTable[*i].sync) << s;
  }
  // The lookup must give back each entry's own index. Of two entries with the same name one would
  // get the other's index and fail here.
  for (const auto& c : kCommandTable) EXPECT_EQ(find_command(c.name), &c - kCommandTable.data());
}

// Command arguments are wiped when the call ends: a secret nested in a record or an array
// must be overwritten in place, not only the top-level texts.
TEST(CommandArguments, EveryNestedTextIsWipedInPlace) {
  const std::string secret(64, 's');  // longer than a short string, so it has its own buffer
  Json args = Json::parse(R"({"params": {"host": "h", "jump": [{"password": ""}]}, "password": ""})");
  args["params"]["jump"][0]["password"] = secret;
  args["password"] = secret;
  Json deep = Json::array();
  Json* at = &deep;
  // Each pass puts [[]] where at points and steps into the inner array, so the secret ends up
  // inside 100000 arrays. A wipe that called itself for each level would need as many stack
  // frames.
  for (int i = 0; i < 100000; ++i) at = &(*at = Json::array({Json::array()}))[0];
  *at = secret;
  args["deep"] = std::move(deep);

  // The pointer and capacity are taken before the wipe, because the check reads the old buffer
  // through them. The wipe must therefore clear the text without releasing its memory.
  auto& nested = args["params"]["jump"][0]["password"].get_ref<std::string&>();
  const char* bytes = nested.data();
  const std::size_t capacity = nested.capacity();
  wipe_texts(args);
  EXPECT_TRUE(std::all_of(bytes, bytes + capacity, [](char c) { return c == 0; }));
  EXPECT_EQ(args["params"]["jump"][0]["password"], "");
  EXPECT_EQ(args["password"], "");
  EXPECT_EQ(args["params"]["host"], "");
  const Json* v = &args["deep"];
  while (v->is_array()) v = &(*v)[0];
  EXPECT_EQ(*v, "");
}

// app_ is declared after shell_, so it is destroyed first, while the fixture still holds the
// shell.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
};

TEST_F(Dispatch, NamesMatchExactlyAndCaseSensitively) {
  for (const char* name : {"quit_App", "quit_app ", " quit_app", "quit_ap", "quit_appp", "QUIT_APP", "sftp_", "",
                           "sftp_cancel_transferX", "plugin:clipboard|read_text",
                           "a_name_that_is_far_too_long_to_be_any_command"}) {
    auto a = test::invoke(app_, name);
    EXPECT_FALSE(a.taken) << name;
    EXPECT_EQ(command_not_found(name), std::string("Command ") + name + " not found");
  }
}

TEST_F(Dispatch, SynchronousCommandAnswersBeforeReturning) {
  bool answered = false;
  CommandCall call;
  call.name = "sftp_cancel_transfer";
  call.args = Json{{"transferId", "t-1"}};
  call.reply = [&](bool ok, Json v) {
    answered = true;
    EXPECT_TRUE(ok);
    EXPECT_TRUE(v.is_null());
  };
  EXPECT_TRUE(dispatch_command(app_, std::move(call)));
  EXPECT_TRUE(answered);
}

TEST_F(Dispatch, ArgumentErrorsRejectWithTheWholeSentence) {
  auto missing = test::invoke(app_, "sftp_cancel_transfer", Json::object());
  EXPECT_TRUE(missing.taken);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(),
            "invalid args `transferId` for command `sftp_cancel_transfer`: command sftp_cancel_transfer missing "
            "required key transferId");
  auto bytes = test::invoke(app_, "sftp_cancel_transfer", Json(), std::chrono::seconds(5), /*bytes=*/true);
  EXPECT_EQ(bytes.error(),
            "invalid args `transferId` for command `sftp_cancel_transfer`: command sftp_cancel_transfer expected a "
            "value for key transferId but the IPC call used a bytes payload");
}

// An asynchronous call is taken at once; its answer comes later from its task.
TEST_F(Dispatch, AsynchronousCallIsTakenAtOnce) {
  std::promise<std::pair<bool, Json>> answer;
  CommandCall call;
  call.name = "mcp_generate_token";
  call.reply = [&](bool ok, Json v) { answer.set_value({ok, std::move(v)}); };
  EXPECT_TRUE(dispatch_command(app_, std::move(call)));
  // Fetching the future after the dispatch loses nothing: a value set earlier stays in the
  // promise's shared state.
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [ok, v] = f.get();
  EXPECT_TRUE(ok);
  ASSERT_TRUE(v.is_string());
  // 32 bytes make 43 characters of unpadded base64: ten groups of three give 40, and the two bytes
  // left give 3.
  EXPECT_EQ(v.get<std::string>().size(), 43u);
  EXPECT_EQ(v.get<std::string>().find_first_of("+/="), std::string::npos);
}

}  // namespace
}  // namespace hv
