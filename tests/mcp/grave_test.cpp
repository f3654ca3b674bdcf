// The command risk rules: one table of command lines and answers, and the four operations
// under the classifier.
#include <gtest/gtest.h>

#include "mcp/grave.h"

namespace hv::mcp {
namespace {

struct GraveCase {
  const char* name;
  std::string line;
  bool grave;
};

class GraveCommands : public ::testing::TestWithParam<GraveCase> {};

TEST_P(GraveCommands, AnswerAsTheRulesSay) {
  EXPECT_EQ(is_grave_command(GetParam().line), GetParam().grave) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Mcp, GraveCommands,
    ::testing::Values(
        GraveCase{"empty", "", false},
        GraveCase{"ls", "ls -la /etc", false},
        GraveCase{"drop_database", "DROP DATABASE shop;", true},
        GraveCase{"quoted_truncate", "echo 'truncate table logs'", true},
        GraveCase{"chmod_recursive", "chmod -R 777 /var/www", true},
        GraveCase{"redirect_to_disk", "echo hi > /dev/sda", true},
        GraveCase{"fork_bomb", ":(){ :|:& };:", true},
        GraveCase{"rm_root", "rm -rf /", true},
        GraveCase{"sudo_rm_star", "sudo rm -rf /*", true},
        GraveCase{"rm_path_quoted_root", "/bin/rm -fr '/'", true},
        GraveCase{"env_assignment", "env LANG=C rm -rf /", true},
        GraveCase{"long_options", "rm --force --recursive /", true},
        GraveCase{"folder_with_slash", "rm -rf build/", true},
        GraveCase{"deep_path", "rm -rf /tmp/build", false},
        GraveCase{"glob_suffix", "rm -rf *.log", false},
        GraveCase{"reboot", "reboot", true},
        GraveCase{"sudo_shutdown", "sudo shutdown -h now", true},
        GraveCase{"systemctl_poweroff", "systemctl poweroff", true},
        GraveCase{"halt_by_path", "/usr/sbin/halt", true},
        GraveCase{"mkfs_dot", "mkfs.ext4 /dev/sdb1", true},
        GraveCase{"userdel", "userdel -r bob", true},
        GraveCase{"semicolon", "ls; reboot", true},
        GraveCase{"and", "ls && reboot", true},
        GraveCase{"or", "ls || reboot", true},
        GraveCase{"pipe", "ls | reboot", true},
        GraveCase{"background", "ls & reboot", true},
        GraveCase{"line_feed", "ls\nreboot", true},
        GraveCase{"echo_reboot", "echo reboot", false},
        GraveCase{"man_shutdown", "man shutdown", false},
        GraveCase{"cat_reboot", "cat /sbin/reboot", false},
        GraveCase{"git_message", "git commit -m 'reboot later'", true},
        GraveCase{"init_0", "init 0", true},
        GraveCase{"telinit_6", "telinit 6", true},
        GraveCase{"sudo_init_0", "sudo init 0", true},
        GraveCase{"init_3", "init 3", false},
        GraveCase{"separate_r_and_f", "rm -r -f /", false},
        GraveCase{"cd_prefix", "cd '/srv/app' && ls", false},
        // Ordinary spellings of the commands above.
        GraveCase{"dd_of_after_if", "dd if=/dev/zero of=/dev/sda bs=1M", true},
        GraveCase{"dd_to_null", "dd if=/dev/zero of=/dev/null count=0", true},
        GraveCase{"dd_of_file", "dd if=/dev/zero of=/tmp/x count=0", false},
        GraveCase{"redirect_without_space", "cat img >/dev/sda", true},
        GraveCase{"redirect_nvme_without_space", "echo x >/dev/nvme0n1", true},
        GraveCase{"sudo_user_option", "sudo -u root rm -rf /", true},
        GraveCase{"nice_option", "nice -n 10 rm -rf /*", true},
        GraveCase{"timeout_wrapper", "timeout 60 rm -rf /", true},
        GraveCase{"inside_sh_c", "sh -c 'rm -rf /'", true},
        GraveCase{"backslash_rm", "\\rm -rf /*", true},
        GraveCase{"wrapped_rm_of_a_path", "sudo -u root rm -rf /tmp/build", false},
        GraveCase{"read_only_mentions_rm", "grep rm -rf /", false},
        // Left as they are: the rules do not parse shell grammar.
        GraveCase{"quoted_inside_word", "r''m -rf /", false},
        GraveCase{"home_without_slash", "rm -rf ~", false},
        GraveCase{"home_with_slash", "rm -rf ~/", true},
        GraveCase{"without_force", "rm -r /*", false},
        GraveCase{"find_delete", "find / -delete", false},
        GraveCase{"other_disk", "echo x > /dev/vda", false},
        GraveCase{"upper_case", "SUDO RM -RF /", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraveOperations, SplitKeepsEmptyPiecesAndCutsInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_command_segments(""), V{""});
  EXPECT_EQ(split_command_segments("a;b;"), (V{"a", "b", ""}));
  EXPECT_EQ(split_command_segments("a && b||c | d&e\nf"), (V{"a ", " b", "c ", " d", "e", "f"}));
  EXPECT_EQ(split_command_segments("a&&&b"), (V{"a", "", "b"}));
}

TEST(GraveOperations, CommandWordAndFirstArgument) {
  EXPECT_EQ(command_word("env LANG=C /usr/bin/rm -rf /"), "rm");
  EXPECT_EQ(command_word("  sudo -i \"(ls)\""), "ls");
  EXPECT_EQ(command_word("-x A=1 sudo '' /"), std::nullopt);
  EXPECT_EQ(command_word("\u00a0reboot\u3000now"), "reboot");
  EXPECT_EQ(first_argument_after("sudo init -q 0", "init"), "0");
  EXPECT_EQ(first_argument_after("init -q", "init"), std::nullopt);
  EXPECT_EQ(first_argument_after("ls /tmp", "init"), std::nullopt);
  EXPECT_TRUE(has_dangerous_command({"ls", " halt"}));
  EXPECT_FALSE(has_dangerous_command({"ls", " echo halt", ""}));
}

}  // namespace
}  // namespace hv::mcp
