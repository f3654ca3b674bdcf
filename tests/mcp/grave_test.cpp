// The command risk rules: one table of command lines and answers, and the four operations
// under the classifier.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "mcp/grave.h"

// The heap is watched through AddressSanitizer's allocation hooks, which the test command's
// build has; elsewhere the memory test is skipped.
#if defined(__SANITIZE_ADDRESS__)
#define HV_GRAVE_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro tested first. The test
// is nested because a preprocessor without __has_feature could not parse the call, even behind a
// defined() on the same line.
#define HV_GRAVE_HEAP_HOOKS 1
#endif
#endif

#ifdef HV_GRAVE_HEAP_HOOKS
extern "C" {
// Declared by hand with C linkage, so the names match those in the sanitizer runtime that the test
// binary is linked with.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
// The free hook is given only a pointer, so the size of the block has to be looked up here.
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace hv::mcp {
namespace {

struct GraveCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string line;
  bool grave;
};

class GraveCommands : public ::testing::TestWithParam<GraveCase> {};

// Runs once for each row. The line is streamed into the failure message because the row's name
// alone does not show the command.
TEST_P(GraveCommands, AnswerAsTheRulesSay) {
  EXPECT_EQ(is_grave_command(GetParam().line), GetParam().grave) << GetParam().line;
}

// Many rows come in near pairs that fix both sides of a rule: "init 0" is grave and "init 3" is
// not, "of=/dev/sda" is grave and "of=/tmp/x" is not. A rule made wider or narrower therefore
// tends to flip a row here. A false is as binding as a true.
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
        GraveCase{"cd_prefix_ending_options", "cd -- '/srv/app' && ls", false},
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
        // A wrapper's option argument in front of dd, init and telinit.
        GraveCase{"sudo_user_dd", "sudo -u root dd if=/dev/zero of=/dev/sda bs=1M", true},
        GraveCase{"nice_dd", "nice -n 10 dd if=/dev/zero of=/dev/sda", true},
        GraveCase{"timeout_dd", "timeout 60 dd if=/dev/zero of=/dev/sda", true},
        GraveCase{"sh_c_dd", "sh -c 'dd if=/dev/zero of=/dev/sda'", true},
        GraveCase{"sudo_user_init", "sudo -u root init 0", true},
        GraveCase{"nice_telinit", "nice -n 5 telinit 6", true},
        GraveCase{"timeout_init", "timeout 5 init 0", true},
        GraveCase{"sh_c_init", "sh -c 'init 0'", true},
        GraveCase{"wrapped_init_3", "sudo -u root init 3", false},
        GraveCase{"wrapped_dd_to_a_file", "timeout 60 dd if=/dev/zero of=/tmp/x", false},
        GraveCase{"echo_init_0", "echo init 0", false},
        // The device operand quoted or with a doubled slash.
        GraveCase{"dd_double_quoted", "dd if=/dev/zero of=\"/dev/sda\"", true},
        GraveCase{"dd_single_quoted", "dd if=/dev/zero of='/dev/sda'", true},
        GraveCase{"dd_double_slash", "dd if=/dev/zero of=//dev/sda", true},
        GraveCase{"redirect_quoted", "cat img > \"/dev/sda\"", true},
        // White space or ">|" in a redirection.
        GraveCase{"redirect_two_spaces", "cat img >  /dev/sda", true},
        GraveCase{"redirect_tab", "cat img >\t/dev/sda", true},
        GraveCase{"redirect_clobber", "cat img >| /dev/sda", true},
        GraveCase{"redirect_nvme_two_spaces", "cat img >  /dev/nvme0n1", true},
        GraveCase{"redirect_to_null", "cat img > /dev/null", false},
        GraveCase{"redirect_to_a_relative_path", "cat img > ./dev/sda", false},
        // Other spellings of the recursive chmod.
        GraveCase{"chmod_leading_zero", "chmod -R 0777 /", true},
        GraveCase{"chmod_two_spaces", "chmod -R  777 /", true},
        GraveCase{"chmod_long_option", "chmod --recursive 777 /", true},
        GraveCase{"chmod_option_cluster", "chmod -Rv 777 /", true},
        GraveCase{"wrapped_chmod", "sudo -u root chmod -R 0777 /srv", true},
        GraveCase{"chmod_not_recursive", "chmod 0777 /tmp/x", false},
        GraveCase{"chmod_other_mode", "chmod -R 0755 /srv", false},
        GraveCase{"chmod_relative", "chmod -R 0777 build", false},
        // Quoted root, other globs over the root.
        GraveCase{"rm_double_quoted_root_glob", "rm -rf \"/\"*", true},
        GraveCase{"rm_single_quoted_root_glob", "rm -rf '/'*", true},
        GraveCase{"rm_root_question_glob", "rm -rf /?*", true},
        GraveCase{"rm_root_class_glob", "rm -rf /[a-z]*", true},
        GraveCase{"rm_glob_below_root", "rm -rf /tmp/[a-z]*", false},
        // Left as they are: the rules do not parse shell grammar.
        GraveCase{"quoted_inside_word", "r''m -rf /", false},
        GraveCase{"home_without_slash", "rm -rf ~", false},
        GraveCase{"home_with_slash", "rm -rf ~/", true},
        GraveCase{"without_force", "rm -r /*", false},
        GraveCase{"find_delete", "find / -delete", false},
        GraveCase{"other_disk", "echo x > /dev/vda", false},
        GraveCase{"find_exec", "find / -exec chmod -R 777 {} \\;", false},
        GraveCase{"awk_system", "awk 'BEGIN { system(\"rm -rf /\") }'", false},
        GraveCase{"ifs_spaces", "rm${IFS}-rf${IFS}/", false},
        GraveCase{"upper_case", "SUDO RM -RF /", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraveOperations, SplitKeepsEmptyPiecesAndCutsInOrder) {
  using V = std::vector<std::string_view>;
  // An empty line gives one empty piece, not an empty list.
  EXPECT_EQ(split_command_segments(""), V{""});
  // A separator at the end leaves an empty piece after it. The extra parentheses keep the macro
  // from taking the commas in the braces as its own.
  EXPECT_EQ(split_command_segments("a;b;"), (V{"a", "b", ""}));
  // Five separators give six pieces, and the spaces around them stay in the pieces. "&&" and "||"
  // are each taken whole; cut as two single characters, they would leave empty pieces between.
  EXPECT_EQ(split_command_segments("a && b||c | d&e\nf"), (V{"a ", " b", "c ", " d", "e", "f"}));
  // The longer separator is matched first: "&&" and then "&", with one empty piece between them.
  // Cutting at each "&" would give two empty pieces.
  EXPECT_EQ(split_command_segments("a&&&b"), (V{"a", "", "b"}));
}

TEST(GraveOperations, CommandWordAndFirstArgument) {
  // The wrapper and the assignment are passed over, then the folder is dropped from the path.
  EXPECT_EQ(command_word("env LANG=C /usr/bin/rm -rf /"), "rm");
  // Leading spaces, the wrapper's option, and the quotes and parentheses around the word all go.
  EXPECT_EQ(command_word("  sudo -i \"(ls)\""), "ls");
  // An option, an assignment, a wrapper, an empty pair of quotes and a bare slash yield no name,
  // and the answer is nullopt rather than an empty word.
  EXPECT_EQ(command_word("-x A=1 sudo '' /"), std::nullopt);
  // The no-break space and the ideographic space also separate words. Both take several bytes in
  // UTF-8, so a test for ASCII white space alone would miss them.
  EXPECT_EQ(command_word("\u00a0reboot\u3000now"), "reboot");
  // Options after the command are skipped, so "-q" is not taken for the argument; with nothing
  // else after it, as in the next check, there is no argument.
  EXPECT_EQ(first_argument_after("sudo init -q 0", "init"), "0");
  EXPECT_EQ(first_argument_after("init -q", "init"), std::nullopt);
  EXPECT_EQ(first_argument_after("ls /tmp", "init"), std::nullopt);
  // One dangerous segment is enough, and the space left by the split does not hide it. Below, the
  // same word as an argument of echo does not count.
  EXPECT_TRUE(has_dangerous_command({"ls", " halt"}));
  EXPECT_FALSE(has_dangerous_command({"ls", " echo halt", ""}));
}

#ifdef HV_GRAVE_HEAP_HOOKS
// The most the watched thread had allocated at once while it watched, beyond what it held
// before.
struct GraveHeapWatch {
  // The hooks see the whole process; the flag is per thread so that allocations made by other
  // threads are left out.
  static inline thread_local bool watching = false;
  // Signed, because freeing a block that was allocated before the watch began can take the count
  // below zero.
  static inline std::atomic<std::int64_t> held{0}, peak{0};
  // Nothing in here may allocate, since that would enter the hook again. Example: allocate 100 and
  // 50, free the 100, allocate 60; held goes 100, 150, 50, 110 and peak stays 150.
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!watching) return;
    auto now = held += static_cast<std::int64_t>(size);
    // A failed exchange reloads p, so the loop ends once this total is stored or a peak at least
    // as high is found.
    for (auto p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
  }
  static void on_free(const volatile void* ptr) {
    if (watching && ptr) held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr));
  }
  template <class F>
  static std::int64_t peak_of(F f) {
    // A static, so the hooks are installed once per process; installing them again for each row
    // would count every allocation more than once.
    [[maybe_unused]] static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    // The counters are cleared before the flag goes up, so each call measures only its own f. They
    // are shared, so only one thread may measure at a time.
    held = 0;
    peak = 0;
    watching = true;
    f();
    watching = false;
    return peak;
  }
};

// Appends whole units, so the result may run past the asked size: "ls;" for 262144 bytes gives
// 87382 units, 262146 bytes. The unit must not be empty, or the loop would not end.
std::string units_repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}
#endif

// A request may carry a command of many MiB, and many calls may run at once: the classifier
// holds one lower-cased copy of the line and nothing that grows with its segments or words.
TEST(GraveOperations, ALongLineCostsOneCopyOfItself) {
#ifndef HV_GRAVE_HEAP_HOOKS
  GTEST_SKIP() << "the heap is watched through AddressSanitizer's hooks";
#else
  // Far larger than the 4096 bytes of slack allowed below, so a cost per segment or word stands
  // out: "x;" makes 131072 segments, and a 16-byte view of each would take 2 MiB.
  constexpr std::size_t kSize = 256u << 10;
  // Each row is long in a different way. The last has its only grave command at the very end, so
  // the right answer needs the whole line to be read.
  const struct {
    const char* name;
    std::string line;
    bool grave;
  } rows[] = {
      {"separators", std::string(kSize, ';'), false},
      {"doubled_separators", units_repeated("&&||", kSize), false},
      {"one_word_segments", units_repeated("x;", kSize), false},
      {"words", units_repeated("a ", kSize), false},
      {"one_long_word", std::string(kSize, 'a'), false},
      {"options_of_rm", "rm -rf " + units_repeated("-x ", kSize), false},
      {"redirections", units_repeated("> ", kSize), false},
      {"grave_at_the_end", units_repeated("ls;", kSize) + "reboot", true},
  };
  for (const auto& row : rows) {
    bool grave = false;
    // The line is built beforehand and captured by reference, and the checks come after the watch,
    // so neither adds to the peak.
    auto peak = GraveHeapWatch::peak_of([&] { grave = is_grave_command(row.line); });
    EXPECT_EQ(grave, row.grave) << row.name;
    // For a line of 262144 bytes the limit is 266240: room for one copy and small extras, but not
    // for a second copy.
    EXPECT_LE(peak, static_cast<std::int64_t>(row.line.size() + 4096)) << row.name;
  }
#endif
}

}  // namespace
}  // namespace hv::mcp
