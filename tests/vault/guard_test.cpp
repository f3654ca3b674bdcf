// The lock-out guard: its file, the schedule, and try_master_password's counting, also
// for attempts started together and across a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <limits>

#include "app/application.h"
#include "support/run_task.h"
#include "vault/guard.h"
#include "vault_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

}  // namespace
// Stands in hv itself, outside the unnamed namespace, because googletest finds it by
// argument-dependent lookup in the namespace of Guard, and that lookup does not see into an
// unnamed one.
void PrintTo(const Guard& g, std::ostream* os) { *os << to_json(g).dump(); }
namespace {

struct ParseCase {
  std::string name;
  std::string text;
  // nullopt means that the text as a whole is refused; there is no half-read guard with one good
  // field.
  std::optional<Guard> expected;
};
class GuardText : public ::testing::TestWithParam<ParseCase> {};
TEST_P(GuardText, Reads) { EXPECT_EQ(parse_guard(GetParam().text), GetParam().expected); }
// Two forms are read: an object with both keys in any order, and an array of exactly failed and
// locked_until. The number limits are exact: 18446744073709551615 is the largest 64-bit value and
// is accepted, while 4294967296 is one more than the 32-bit count can hold. 3.0 is refused
// although it is whole, and a repeated key is refused rather than letting one of the two win.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardText,
    ::testing::Values(
        ParseCase{"compact", R"({"failed":3,"locked_until":1700000000})", Guard{3, 1700000000}},
        ParseCase{"other_order_and_spaces", " {\n \"locked_until\" : 9 ,\t\"failed\": 2 }\r\n", Guard{2, 9}},
        ParseCase{"other_keys_skipped", R"({"v":[1],"failed":1,"locked_until":0,"x":"y"})", Guard{1, 0}},
        ParseCase{"array", R"([4, 18446744073709551615])", Guard{4, std::numeric_limits<std::uint64_t>::max()}},
        ParseCase{"missing_key", R"({"failed":3})", std::nullopt},
        ParseCase{"repeated_key", R"({"failed":3,"failed":4,"locked_until":0})", std::nullopt},
        ParseCase{"fraction", R"({"failed":3.0,"locked_until":0})", std::nullopt},
        ParseCase{"negative", R"({"failed":-1,"locked_until":0})", std::nullopt},
        ParseCase{"too_wide", R"({"failed":4294967296,"locked_until":0})", std::nullopt},
        ParseCase{"text_value", R"({"failed":"3","locked_until":0})", std::nullopt},
        ParseCase{"trailing_text", R"({"failed":3,"locked_until":0} x)", std::nullopt},
        ParseCase{"short_array", R"([3])", std::nullopt},
        ParseCase{"long_array", R"([3,4,5])", std::nullopt},
        ParseCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct ScheduleCase {
  std::uint32_t failed_before;
  std::uint32_t failed_after;
  std::uint64_t period;  // 0: locked_until keeps its value
};
class Schedule : public ::testing::TestWithParam<ScheduleCase> {};
// The failure happens at time 1000 with an old locked_until of 77. A period of 30 must give 1030,
// counted from now and not from the old value, and with no period the 77 has to survive.
TEST_P(Schedule, FollowsTheCount) {
  const auto& c = GetParam();
  Guard g = count_failure(Guard{c.failed_before, 77}, 1000);
  EXPECT_EQ(g.failed, c.failed_after);
  EXPECT_EQ(g.locked_until, c.period ? 1000 + c.period : 77);
}
// The rows sit on both sides of each change: counts up to 4 start no lock-out, 5 starts 30
// seconds, 8 starts 120, 12 starts 600, and 15 and above 3600.
INSTANTIATE_TEST_SUITE_P(Counts, Schedule,
                         ::testing::Values(ScheduleCase{0, 1, 0}, ScheduleCase{3, 4, 0}, ScheduleCase{4, 5, 30},
                                           ScheduleCase{6, 7, 30}, ScheduleCase{7, 8, 120}, ScheduleCase{10, 11, 120},
                                           ScheduleCase{11, 12, 600}, ScheduleCase{13, 14, 600},
                                           ScheduleCase{14, 15, 3600}, ScheduleCase{40, 41, 3600},
                                           // The count stops at its maximum instead of wrapping to 0.
                                           ScheduleCase{4294967294u, 4294967295u, 3600},
                                           ScheduleCase{4294967295u, 4294967295u, 3600}),
                         [](const auto& info) { return "after_" + std::to_string(info.param.failed_before); });

class LockOut : public ::testing::Test {
 protected:
  // Sealed once and shared by the tests of this fixture, since sealing with a password needs a
  // slow derivation. No test changes it.
  static const Bytes& vault() {
    static const Bytes b = *seal_vault_with_password(Json{{"sessions", Json::array()}}, "right password");
    return b;
  }
  // Runs the task to its end and reduces the result to "ok" or the error sentence, so the tests
  // compare exactly what a user would be shown.
  std::string attempt(std::span<const std::uint8_t> bytes, const std::string& password) {
    auto r = test::run_task(try_master_password(*folder_.shell, state_, bytes, password));
    return r ? "ok" : r.error().display();
  }
  // An absent or unreadable file reads as the default guard, with no failures and no lock-out. A
  // test that cares whether the file exists has to look at the disk itself.
  Guard guard() { return read_guard(*folder_.shell); }
  void set_guard(Guard g) { write_guard(*folder_.shell, g); }
  unsigned mode_of_guard() {
    struct stat st {};
    EXPECT_EQ(::stat(folder_.guard().c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  test::VaultFolder folder_;
  VaultState state_;
};

// Goes through one whole life of the guard: counting, lock-out, refusal, lock-out over, and reset
// by a success. Later counts are put in place with set_guard, which saves the many slow attempts
// that would be needed to reach them.
TEST_F(LockOut, FiveWrongPasswordsStartALockOut) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(attempt(vault(), "wrong"), "Vault: Wrong master password") << i;
    EXPECT_EQ(guard(), (Guard{static_cast<std::uint32_t>(i), 0}));
  }
  EXPECT_EQ(test::file_text(folder_.guard()), R"({"failed":4,"locked_until":0})");
  EXPECT_EQ(attempt(vault(), "wrong"),
            "Vault: Wrong master password (5 failed attempts). Further attempts in 30 seconds.");
  Guard locked = guard();
  EXPECT_EQ(locked.failed, 5u);
  // The clock is read again after the attempt, so the two times may lie a second or so apart.
  EXPECT_NEAR(static_cast<double>(locked.locked_until), static_cast<double>(unix_now() + 30), 2.0);

  // The right password is refused while it runs, and nothing changes.
  auto refused = attempt(vault(), "right password");
  // A second may tick over between starting the lock-out and asking again, hence 30 or 29.
  EXPECT_TRUE(refused == "Vault: Too many failed attempts. Please wait 30 seconds." ||
              refused == "Vault: Too many failed attempts. Please wait 29 seconds.")
      << refused;
  // A refused attempt is not counted and does not extend the lock-out, even though it was made
  // with the right password.
  EXPECT_EQ(guard(), locked);

  // Once it has passed, the next failure starts the period of the new count at once.
  set_guard(Guard{5, unix_now() - 1});
  EXPECT_EQ(attempt(vault(), "wrong"),
            "Vault: Wrong master password (6 failed attempts). Further attempts in 30 seconds.");
  set_guard(Guard{7, 0});
  EXPECT_EQ(attempt(vault(), "wrong"),
            "Vault: Wrong master password (8 failed attempts). Further attempts in 120 seconds.");
  // A locked_until of 1 is long past, so the attempt is let through, and its success clears both
  // fields.
  set_guard(Guard{8, 1});
  EXPECT_EQ(attempt(vault(), "right password"), "ok");
  EXPECT_EQ(guard(), Guard{});
  EXPECT_EQ(test::file_text(folder_.guard()), R"({"failed":0,"locked_until":0})");
  EXPECT_EQ(mode_of_guard(), 0600u);
}

// A success writes the guard only when it does not read as reset already: the write is
// flushed to disk, and unlocking waited for it every time.
TEST_F(LockOut, SuccessRewritesOnlyAGuardThatIsNotReset) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no guard file
    // Whether the success is expected to write the file. Any field that is not 0 asks for a write,
    // even an expired locked_until beside a count of 0.
    bool rewritten;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"reset", R"({"failed":0,"locked_until":0})", false},
      {"reset_other_form", "[0, 0]", false},
      {"counting", R"({"failed":3,"locked_until":0})", true},
      {"lock_out_over", R"({"failed":6,"locked_until":5})", true},
      {"old_lock_out_without_count", R"({"failed":0,"locked_until":5})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, so that the absent case really starts without a file.
    fs::remove(folder_.guard());
    struct stat before {};
    if (c.before) {
      test::write_text_file(folder_.guard(), *c.before, 0600);
      ASSERT_EQ(::stat(folder_.guard().c_str(), &before), 0);
    }
    EXPECT_EQ(attempt(vault(), "right password"), "ok");
    // Holds for all cases, the absent one too, because a missing file reads as a reset guard.
    EXPECT_EQ(guard(), Guard{});
    if (!c.before) {
      EXPECT_FALSE(fs::exists(folder_.guard()));
    } else if (!c.rewritten) {
      struct stat after {};
      ASSERT_EQ(::stat(folder_.guard().c_str(), &after), 0);
      // A guard write puts a new file in place, so the same inode number means that none took
      // place. For the "reset" case this is the only evidence, since a rewrite would have produced
      // the very same text.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(test::file_text(folder_.guard()), *c.before);
    } else {
      EXPECT_EQ(test::file_text(folder_.guard()), R"({"failed":0,"locked_until":0})");
    }
  }
}

// Bytes that are no vault count like a wrong password. The first four failures keep the opener's
// own message, but once a failure starts a lock-out the sentence speaks of the master password
// whatever the cause was.
TEST_F(LockOut, AnythingThatDoesNotOpenCounts) {
  auto junk = as_bytes("not a vault");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(attempt(junk, "pw"), "Vault: Not a valid vault file");
  EXPECT_EQ(attempt(junk, "pw"), "Vault: Wrong master password (5 failed attempts). Further attempts in 30 seconds.");
  set_guard(Guard{14, 0});
  EXPECT_EQ(attempt(junk, "pw"), "Vault: Wrong master password (15 failed attempts). Further attempts in 3600 seconds.");
  set_guard(Guard{15, 0});
  EXPECT_EQ(attempt(junk, "pw"), "Vault: Wrong master password (16 failed attempts). Further attempts in 3600 seconds.");
}

// One day is far more than the schedule's longest period of 3600 seconds, and it is still obeyed
// as it stands in the file.
TEST_F(LockOut, FarFutureLockOutIsNotCapped) {
  set_guard(Guard{2, unix_now() + 86400});
  auto r = attempt(as_bytes("junk"), "pw");
  EXPECT_TRUE(r == "Vault: Too many failed attempts. Please wait 86400 seconds." ||
              r == "Vault: Too many failed attempts. Please wait 86399 seconds.")
      << r;
  EXPECT_EQ(guard().failed, 2u);
  // Deleting the guard file clears the count and the lock-out.
  fs::remove(folder_.guard());
  EXPECT_EQ(attempt(as_bytes("junk"), "pw"), "Vault: Not a valid vault file");
  EXPECT_EQ(guard(), (Guard{1, 0}));
}

// The 3.0 spoils the whole guard, so the far-off locked_until beside it does not refuse the
// attempt, and counting starts again at 1.
TEST_F(LockOut, UnreadableGuardIsResetAndUnwritableIsIgnored) {
  test::write_text_file(folder_.guard(), R"({"failed":3.0,"locked_until":99999999999})");
  EXPECT_EQ(attempt(as_bytes("junk"), "pw"), "Vault: Not a valid vault file");
  EXPECT_EQ(test::file_text(folder_.guard()), R"({"failed":1,"locked_until":0})");
  fs::remove(folder_.guard());
  // A folder in the guard's place can be neither read as a guard nor replaced by one. Each attempt
  // therefore starts from a count of 0 and is still answered.
  fs::create_directory(folder_.guard());
  EXPECT_EQ(attempt(as_bytes("junk"), "pw"), "Vault: Not a valid vault file");
  EXPECT_EQ(attempt(as_bytes("junk"), "pw"), "Vault: Not a valid vault file");
  EXPECT_TRUE(fs::is_directory(folder_.guard()));
}

// All eight share one state and one guard file. Reading the count, trying the password and writing
// the count back must not overlap between attempts, or two failures could be counted as one. In
// turn they give four plain failures, a fifth that starts the lock-out, and three refusals that
// are not counted: 4 + 1 + 3.
TEST_F(LockOut, AttemptsStartedTogetherCountExactly) {
  std::vector<std::future<AppResult<OpenedVault>>> running;
  for (int i = 0; i < 8; ++i)
    running.push_back(test::start_task(try_master_password(*folder_.shell, state_, vault(), "wrong")));
  std::map<std::string, int> answers;
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_FALSE(r);
    std::string text = r.error().display();
    // The seconds left can differ between the refusals, so they are gathered under one key. Which
    // attempt gets which answer is not fixed, so only the totals are compared.
    if (text.starts_with("Vault: Too many failed attempts.")) text = "refused";
    ++answers[text];
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{
                         {"Vault: Wrong master password", 4},
                         {"Vault: Wrong master password (5 failed attempts). Further attempts in 30 seconds.", 1},
                         {"refused", 3}}));
  EXPECT_EQ(guard().failed, 5u);
}

// The second Application has a fresh VaultState and shares nothing but the folder with the first.
// The refusal can therefore only come from the guard file.
TEST_F(LockOut, ARestartStillRefuses) {
  for (int i = 0; i < 5; ++i) (void)attempt(as_bytes("junk"), "pw");
  Application restarted;
  auto shell = std::make_shared<test::RecordingShell>(folder_.dir(), folder_.tmp.path() / "temp");
  restarted.set_handle(shell);
  auto r = test::run_task(try_master_password(restarted.handle(), restarted.state<VaultState>(), vault(), "right password"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Vault: Too many failed attempts. Please wait ")) << r.error().display();
}

TEST_F(LockOut, GuardIsReplacedNotRewrittenInPlace) {
  set_guard(Guard{4, 0});
  struct stat before {};
  ASSERT_EQ(::stat(folder_.guard().c_str(), &before), 0);
  // A guard write killed midway leaves at most a stray temporary sibling, never a
  // truncated guard.
  test::write_text_file(folder_.dir() / ".vault.guard.json.0123456789ab.tmp", "{\"fai", 0600);
  // The stray file has a name of its own and read_guard does not look at it, so its broken text
  // has no effect.
  EXPECT_EQ(guard(), (Guard{4, 0}));
  set_guard(Guard{5, 7});
  struct stat after {};
  ASSERT_EQ(::stat(folder_.guard().c_str(), &after), 0);
  // The old file still exists while the new one is being written, so its inode number cannot be
  // reused, and a different number proves that the file was replaced.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(guard(), (Guard{5, 7}));
}

}  // namespace
}  // namespace hv
