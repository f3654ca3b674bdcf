// The vault commands by situation: what each answers, counts, writes and leaves in
// VaultState when the vault is missing, locked, unlocked or locked out.
#include "commands_support.h"

namespace hv {
namespace {

using test::kMaster;

// The states a row can start from. LockedOut and NoVaultLockedOut hold five failures and a
// deadline ten minutes ahead, so password attempts are refused. LockedThreeFailed holds three
// failures and no deadline, so attempts still go through, and a row can tell a cleared count (0)
// from an untouched one (3).
enum class Situation { NoVault, NoVaultLockedOut, Locked, LockedThreeFailed, Unlocked, LockedOut };

// One command called once from one situation. failed_after is the total the guard holds
// afterwards, not the increase: change_short_new starts at three failures and expects 3.
struct Row {
  std::string name;
  Situation situation;
  std::string command;
  Json args;
  std::string answer;  // exact; a trailing "*" matches a prefix
  std::uint32_t failed_after;
  bool unlocked_after;
  // True when the vault file's text differs after the call. A vault moved out of the way counts
  // too, which is why reset_locked_out expects true although it seals nothing.
  bool vault_written;
};

class ByCommand : public test::VaultCommandTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ByCommand, AnswersCountsWritesAndLeaves) {
  const Row& r = GetParam();
  auto s = r.situation;
  // The vault is put in place for the four situations that have one, before anything is held
  // unlocked or counted on top of it.
  if (s != Situation::NoVault && s != Situation::NoVaultLockedOut) put_known_vault();
  if (s == Situation::Unlocked) hold_unlocked();
  if (s == Situation::LockedOut || s == Situation::NoVaultLockedOut) set_guard(Guard{5, unix_now() + 600});
  if (s == Situation::LockedThreeFailed) set_guard(Guard{3, 0});
  // Read after the setup, so that the vault the setup itself puts down is not taken for a write by
  // the command.
  const std::string before = vault_text();

  std::string got = text(call(r.command, r.args));
  // The star is cut off and the rest must start the answer. For "\"*" a single double quote
  // remains, so reset_locked_out accepts whatever string is answered, since the path holds a time
  // that differs from run to run.
  if (!r.answer.empty() && r.answer.back() == '*')
    EXPECT_TRUE(got.starts_with(r.answer.substr(0, r.answer.size() - 1))) << got;
  else
    EXPECT_EQ(got, r.answer);
  EXPECT_EQ(guard().failed, r.failed_after);
  EXPECT_EQ(master_password().has_value(), r.unlocked_after);
  EXPECT_EQ(vault_text() != before, r.vault_written);
}

// A length check that counted bytes would see 14 and let this through; the row
// create_seven_wide_chars expects a refusal, so characters are what must be counted.
const std::string kSevenWide = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xAA";  // 7 chars, 14 bytes
const std::string kEightWide = kSevenWide + "\xC3\xA0";
// Each character takes four bytes in UTF-8 and two units in UTF-16, so counting either (28 or 14)
// would wrongly pass the minimum of 8.
const std::string kSevenEmoji = "\xF0\x9F\x94\x91\xF0\x9F\x94\x92\xF0\x9F\x94\x93\xF0\x9F\x94\x94\xF0\x9F\x94\x95"
                                "\xF0\x9F\x94\x96\xF0\x9F\x94\x97";  // 7 chars, 28 bytes
const std::string kNotFound = "error: Vault: Vault file not found";
const std::string kWrong = "error: Vault: Wrong master password";
// Cut before the number of seconds, which depends on how much time passed since the guard was set.
const std::string kLockedOut = "error: Vault: Too many failed attempts. Please wait *";
const std::string kIo = "error: I/O error: No such file or directory (os error 2)";

// Several rows fix the order of checks. A missing vault is answered before a running lock-out, so
// unlock_no_vault_locked_out gets kNotFound with its five failures kept. A short new password is
// answered before the old one can clear the count, so change_short_new stays at 3. Verifying with
// the right password clears the count without unlocking, while a change from the locked state does
// both. Create and reset go through during a lock-out and leave 0 failures.
INSTANTIATE_TEST_SUITE_P(
    Table, ByCommand,
    ::testing::Values(
        Row{"unlock_no_vault", Situation::NoVault, "vault_unlock", {{"masterPassword", kMaster}}, kNotFound, 0, false, false},
        Row{"unlock_no_vault_locked_out", Situation::NoVaultLockedOut, "vault_unlock", {{"masterPassword", kMaster}}, kNotFound, 5, false, false},
        Row{"unlock_locked_right", Situation::Locked, "vault_unlock", {{"masterPassword", kMaster}},
            R"({"revision":3,"sessions":[{"id":"s1","updatedAt":1}]})", 0, true, false},
        Row{"unlock_locked_wrong", Situation::Locked, "vault_unlock", {{"masterPassword", "nope"}}, kWrong, 1, false, false},
        Row{"unlock_unlocked_wrong_stays_unlocked", Situation::Unlocked, "vault_unlock", {{"masterPassword", "nope"}}, kWrong, 1, true, false},
        Row{"unlock_locked_out_right", Situation::LockedOut, "vault_unlock", {{"masterPassword", kMaster}}, kLockedOut, 5, false, false},
        Row{"unlock_missing_argument", Situation::Locked, "vault_unlock", Json::object(),
            "error: invalid args `masterPassword` for command `vault_unlock`: command vault_unlock missing required key masterPassword", 0, false, false},
        Row{"create_seven_wide_chars", Situation::NoVault, "vault_create", {{"masterPassword", kSevenWide}, {"payload", Json::object()}},
            "error: Vault: Master password must be at least 8 characters", 0, false, false},
        Row{"create_eight_wide_chars", Situation::NoVault, "vault_create", {{"masterPassword", kEightWide}, {"payload", Json::object()}}, "null", 0, true, true},
        Row{"create_over_locked_out", Situation::LockedOut, "vault_create", {{"masterPassword", kEightWide}, {"payload", 1}}, "null", 0, true, true},
        Row{"save_locked", Situation::Locked, "vault_save", {{"payload", Json::object()}}, "error: Vault: Vault is locked", 0, false, false},
        Row{"save_unlocked", Situation::Unlocked, "vault_save", {{"payload", Json::array()}}, "null", 0, true, true},
        Row{"lock_locked", Situation::Locked, "vault_lock", Json::object(), "null", 0, false, false},
        Row{"lock_unlocked", Situation::Unlocked, "vault_lock", Json::object(), "null", 0, false, false},
        Row{"verify_no_vault", Situation::NoVault, "vault_verify_master", {{"password", kMaster}}, kIo, 0, false, false},
        Row{"verify_after_three_wrong", Situation::LockedThreeFailed, "vault_verify_master", {{"password", kMaster}}, "null", 0, false, false},
        Row{"verify_wrong", Situation::Unlocked, "vault_verify_master", {{"password", "nope"}}, kWrong, 1, true, false},
        Row{"verify_locked_out", Situation::LockedOut, "vault_verify_master", {{"password", kMaster}}, kLockedOut, 5, false, false},
        Row{"change_short_new", Situation::LockedThreeFailed, "vault_change_password", {{"oldPassword", kMaster}, {"newPassword", kSevenEmoji}},
            "error: Vault: New master password must be at least 8 characters", 3, false, false},
        Row{"change_no_vault", Situation::NoVault, "vault_change_password", {{"oldPassword", kMaster}, {"newPassword", kEightWide}}, kIo, 0, false, false},
        Row{"change_locked_right", Situation::LockedThreeFailed, "vault_change_password", {{"oldPassword", kMaster}, {"newPassword", kEightWide}}, "null", 0, true, true},
        Row{"change_wrong_old", Situation::Unlocked, "vault_change_password", {{"oldPassword", "nope"}, {"newPassword", kEightWide}}, kWrong, 1, true, false},
        Row{"change_locked_out", Situation::LockedOut, "vault_change_password", {{"oldPassword", kMaster}, {"newPassword", kEightWide}}, kLockedOut, 5, false, false},
        Row{"restore_locked_out", Situation::LockedOut, "vault_restore_backup", {{"masterPassword", kMaster}}, kLockedOut, 5, false, false},
        Row{"restore_no_backup", Situation::Unlocked, "vault_restore_backup", {{"masterPassword", kMaster}},
            "error: Vault: No backup could be opened with this password", 1, true, false},
        Row{"reset_locked_out", Situation::LockedOut, "vault_reset", Json::object(), "\"*", 0, false, true},
        Row{"export_no_vault", Situation::NoVault, "vault_export", {{"targetPath", "/tmp/never-written"}, {"masterPassword", kMaster}}, kIo, 0, false, false},
        Row{"export_locked_out", Situation::LockedOut, "vault_export", {{"targetPath", "/tmp/never-written"}, {"masterPassword", kMaster}}, kLockedOut, 5, false, false},
        Row{"import_with_password_locked_out", Situation::LockedOut, "vault_import", {{"sourcePath", "/etc/hostname"}, {"password", ""}}, kLockedOut, 5, false, false},
        Row{"import_plain_not_json", Situation::Locked, "vault_import", {{"sourcePath", "/etc/hostname"}, {"password", nullptr}},
            "error: Vault: File is neither valid JSON nor an unencrypted vault: *", 0, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hv
