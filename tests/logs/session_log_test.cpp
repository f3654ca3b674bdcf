// Session logs through the commands of the web UI (dispatched as the shell would) and
// through the feeding operations that the terminal parts call. Local time is pinned to a
// zone with a half-hour offset, so that a stamp in UTC or with the offset dropped shows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/application.h"
#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "logging/session_log.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::invoke;

// In a POSIX TZ string the sign is reversed: a minus means east of Greenwich.
constexpr const char* kZone = "XST-05:30";  // UTC+05:30, no daylight saving
constexpr std::int64_t kZoneOffset = 5 * 3600 + 30 * 60;

// An unreadable file gives a marker text, so a comparison fails with something readable instead of
// dereferencing an error.
std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// The wall-clock text of a Unix instant in the pinned zone, computed without the C
// library's time zone support.
std::string zone_time(std::int64_t unix_seconds, const char* format) {
  // The offset is added first and the result read as UTC, so 08:37:09 becomes 14:07:09 without
  // consulting TZ. That makes it an independent check of the code under test.
  std::time_t t = static_cast<std::time_t>(unix_seconds + kZoneOffset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// Pins the time zone, makes a folder of its own and drives an Application through a recording
// shell. Open logs live in a process-wide registry and not in the fixture, so each test has to
// leave that registry empty for the next.
class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", kZone, 1);
    // The C library takes over a changed TZ reliably only after tzset; localtime_r need not look
    // at the variable again.
    tzset();
    char tmpl[] = "/tmp/halvaran-logs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    app_.set_handle(shell_);
  }
  void TearDown() override {
    // Runs before the folder is removed, so that no log left open by a test is carried into the
    // next one.
    LogRegistry::global().reset_for_test();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts a log through the command; the answer holds the log's status, or the error if it could
  // not be opened.
  test::Answer start(const std::string& id, const fs::path& path, bool raw, bool timestamps = false,
                     const std::string& title = "web-01") {
    return invoke(app_, "log_start",
                  {{"connectionId", id}, {"path", path.string()}, {"raw", raw}, {"timestamps", timestamps}, {"title", title}});
  }
  // Bytes skip the command layer and enter by the function the terminal parts call, so there is no
  // answer to check, only the file and the statuses.
  void append(const std::string& id, std::string_view bytes) { append_session_log(id, as_bytes(bytes)); }
  Json statuses() { return invoke(app_, "log_statuses").value; }

  fs::path dir_;
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
};

// Starts with the line feed that sets the footer apart from the body. The digits stay open because
// the closing time is not known to the test.
const std::regex kFooter(R"(\n--- Halvaran log closed \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---\n$)");

TEST_F(SessionLog, LocalTimeFollowsTheZone) {
  const std::int64_t instant = 1709627829;  // 2024-03-05 08:37:09 UTC
  EXPECT_EQ(format_local_time(instant, "%Y-%m-%d %H:%M:%S"), "2024-03-05 14:07:09");
  EXPECT_EQ(format_local_time(instant, "%H:%M:%S"), "14:07:09");
  EXPECT_EQ(log_header("web-01", "2024-03-05 14:07:09"), "--- Halvaran log: web-01 --- started 2024-03-05 14:07:09 ---\n");
  // An empty title is replaced by the word "session".
  EXPECT_EQ(log_header("", "2024-03-05 14:07:09"), "--- Halvaran log: session --- started 2024-03-05 14:07:09 ---\n");
  EXPECT_EQ(log_footer("2024-03-05 14:07:09"), "\n--- Halvaran log closed 2024-03-05 14:07:09 ---\n");
}

TEST_F(SessionLog, HeaderCarriesTheStartInLocalTimeAndFooterEndsTheFile) {
  fs::path p = dir_ / "a.log";
  auto a = start("c1", p, false, false, "");
  ASSERT_TRUE(a.ok) << a.error();
  // startedAt is in milliseconds, hence the division by 1000 below. Building the expected header
  // from it also proves that the file and the answer show the same second.
  std::int64_t started = a.value["startedAt"].get<std::int64_t>();
  std::string header =
      "--- Halvaran log: session --- started " + zone_time(started / 1000, "%Y-%m-%d %H:%M:%S") + " ---\n";
  EXPECT_EQ(slurp(p), header);
  // The byte count includes the header, so later tests take this first value as the offset where
  // the body begins.
  EXPECT_EQ(a.value["bytes"], header.size());
  EXPECT_EQ(a.value["path"], p.string());
  EXPECT_EQ(a.value["raw"], false);
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // A value in seconds would make this difference enormous, so the check also pins the unit.
  EXPECT_LE(now - started, 60'000);

  ASSERT_TRUE(invoke(app_, "log_stop", {{"connectionId", "c1"}}).ok);
  std::string all = slurp(p);
  ASSERT_EQ(all.rfind(header, 0), 0u);
  EXPECT_TRUE(std::regex_search(all, kFooter)) << all;
  // The date format has a fixed width, so a footer with any date gives the right length.
  EXPECT_EQ(all.size(), header.size() + log_footer("2024-03-05 14:07:09").size());
}

TEST_F(SessionLog, RawLogCopiesTheBytesAndCountsThem) {
  fs::path p = dir_ / "raw.log";
  auto a = start("r1", p, true);
  ASSERT_TRUE(a.ok) << a.error();
  std::uint64_t header = a.value["bytes"].get<std::uint64_t>();
  // The length is given because the chunk contains a zero byte, at which the plain constructor
  // would stop: 5 + 3 + 4 bytes of colour codes and text, then 00 and FF.
  const std::string chunks[] = {"ls\r\n", std::string("\x1b[31mred\x1b[0m\0\xff", 14), "tail without end"};
  std::string body;
  for (const auto& c : chunks) {
    append("r1", c);
    body += c;
    // The count has to be right after each append, not just at the end.
    EXPECT_EQ(statuses()["r1"]["bytes"], header + body.size());
  }
  EXPECT_EQ(slurp(p).substr(header), body);  // every append is flushed at once
  EXPECT_EQ(statuses()["r1"]["raw"], true);
  close_session_log("r1");
  std::string all = slurp(p);
  EXPECT_EQ(all.substr(header, body.size()), body);
  EXPECT_TRUE(std::regex_search(all.substr(header + body.size()), kFooter));
  EXPECT_EQ(all.size(), header + body.size() + log_footer("2024-03-05 14:07:09").size());  // only the footer
}

TEST_F(SessionLog, CleanLogWritesLinesWithOneStampPerChunk) {
  fs::path p = dir_ / "clean.log";
  auto a = start("k1", p, false, true);
  ASSERT_TRUE(a.ok) << a.error();
  std::uint64_t header = a.value["bytes"].get<std::uint64_t>();
  // The last line is spread over two chunks and has no line feed, so it stays in the interpreter
  // until the log is closed.
  append("k1", "\x1b[1mone\x1b[0m\r\n\r\ntwo\r\npart");
  append("k1", "ial");
  std::string body = slurp(p).substr(header);
  std::smatch m;
  // regex_match has to cover the whole body, which proves that nothing of the unfinished line is
  // in the file yet.
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"(\[(\d\d:\d\d:\d\d)\] one\n\n\[(\d\d:\d\d:\d\d)\] two\n)"))) << body;
  // The stamp is taken once per chunk, so both lines agree even if the second changes in between.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(statuses()["k1"]["bytes"], header + body.size());
  close_session_log("k1");
  std::string all = slurp(p);
  // The unfinished line is written without a stamp before the footer.
  EXPECT_EQ(all.substr(header + body.size(), 8), "partial\n");
  EXPECT_TRUE(std::regex_search(all, kFooter));
}

TEST_F(SessionLog, StartingAgainEndsTheOpenLogFirst) {
  // "same" is the same path as "first", so the restart appends to the file just closed. "other"
  // lies in a folder that does not exist yet.
  fs::path first = dir_ / "first.log", same = dir_ / "first.log", other = dir_ / "sub" / "other.log";
  ASSERT_TRUE(start("s1", first, false).ok);
  append("s1", "half a line");
  auto again = start("s1", same, false, false, "again");
  ASSERT_TRUE(again.ok) << again.error();
  std::string all = slurp(first);
  std::smatch m;
  // Order in the file: the pending text with its line feed, the old footer, then the new header.
  // The empty line between comes from the footer's own leading line feed.
  ASSERT_TRUE(std::regex_match(all, m,
      std::regex(R"(--- Halvaran log: web-01 --- started [^\n]+ ---\nhalf a line\n\n--- Halvaran log closed [^\n]+ ---\n)"
                 R"((--- Halvaran log: again --- started [^\n]+ ---\n))"))) << all;
  // The count starts over with the new header and leaves out what the file already held.
  EXPECT_EQ(again.value["bytes"], m[1].length());

  auto third = start("s1", other, true);
  ASSERT_TRUE(third.ok) << third.error();
  EXPECT_TRUE(std::regex_search(slurp(first), kFooter));
  EXPECT_TRUE(fs::exists(other));
  // A connection has one log at most: the third start replaced the entry instead of adding one.
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(SessionLog, FilesAreCreatedPrivateAndExistingFilesKeptAndAppended) {
  // Missing parent folders are created here, unlike for an export of the session list.
  fs::path fresh = dir_ / "deep" / "er" / "fresh.log";
  ASSERT_TRUE(start("m1", fresh, true).ok);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path existing = dir_ / "existing.log";
  { std::ofstream(existing) << "earlier content\n"; }
  fs::permissions(existing, fs::perms(0644));
  ASSERT_TRUE(start("m2", existing, true).ok);
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  // The private mode is for new files only; an existing one keeps its permissions and its content.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(slurp(existing).rfind("earlier content\n--- Halvaran log: ", 0), 0u);
}

TEST_F(SessionLog, StartThatCannotOpenFailsAndStillEndsTheOldLog) {
  fs::path p = dir_ / "old.log";
  ASSERT_TRUE(start("f1", p, false).ok);
  append("f1", "pending");
  // The old log is finished even though the new one cannot be opened, so a failed start leaves the
  // connection with no log at all.
  auto bad = start("f1", dir_, false);  // a folder cannot be opened for appending
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "I/O error: Is a directory (os error 21)");
  std::string all = slurp(p);
  // The pending text was flushed and the footer written after it.
  EXPECT_NE(all.find("pending\n\n--- Halvaran log closed "), std::string::npos) << all;
  EXPECT_TRUE(statuses().empty());

  { std::ofstream(dir_ / "plain") << "x"; }
  auto under_file = start("f2", dir_ / "plain" / "x.log", true);
  EXPECT_EQ(under_file.error(), "I/O error: Not a directory (os error 20)");
}

// Output can arrive when no log was started or after it was stopped, so appending and closing have
// to be harmless then. Stopping an unknown connection is a success, not an error.
TEST_F(SessionLog, AppendsWithoutAnOpenLogChangeNothing) {
  append("nobody", "text\n");
  close_session_log("nobody");
  EXPECT_TRUE(statuses().empty());
  auto stop = invoke(app_, "log_stop", {{"connectionId", "nobody"}});
  EXPECT_TRUE(stop.ok);
  EXPECT_TRUE(stop.value.is_null());

  fs::path p = dir_ / "stopped.log";
  ASSERT_TRUE(start("g1", p, true).ok);
  ASSERT_TRUE(invoke(app_, "log_stop", {{"connectionId", "g1"}}).ok);
  std::string before = slurp(p);
  append("g1", "late output");
  EXPECT_EQ(slurp(p), before);
}

TEST_F(SessionLog, StatusesListEveryOpenLog) {
  // With nothing open the answer is an empty object, not null.
  EXPECT_EQ(statuses(), Json::object());
  ASSERT_TRUE(start("a", dir_ / "a.log", true).ok);
  ASSERT_TRUE(start("b", dir_ / "b.log", false).ok);
  Json s = statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s["a"]["raw"], true);
  EXPECT_EQ(s["b"]["raw"], false);
  EXPECT_EQ(s["b"]["path"], (dir_ / "b.log").string());
  std::set<std::string> keys;
  for (auto& [k, v] : s["a"].items()) keys.insert(k);
  // Compares the complete set, so an added or renamed key fails here.
  EXPECT_EQ(keys, (std::set<std::string>{"path", "bytes", "startedAt", "raw"}));
}

// Once the registry is marked broken, starting reports an error, while statuses, append and close
// quietly do nothing. The log opened before that stays as it was, without a footer.
TEST_F(SessionLog, BrokenRegistryIsUnusable) {
  ASSERT_TRUE(start("x", dir_ / "x.log", true).ok);
  LogRegistry::global().mark_broken_for_test();
  fs::path p = dir_ / "late.log";
  auto a = start("y", p, true);
  EXPECT_EQ(a.error(), "The log registry is unusable.");
  // The file is opened and its header written before the registry is consulted, so the failed
  // start still leaves a file behind.
  EXPECT_EQ(slurp(p).rfind("--- Halvaran log: web-01 --- started ", 0), 0u);  // the header was written
  EXPECT_EQ(statuses(), Json::object());
  std::string before = slurp(dir_ / "x.log");
  append("x", "ignored");
  close_session_log("x");
  EXPECT_EQ(slurp(dir_ / "x.log"), before);
}

// Appends of several threads to one log land one whole chunk at a time.
TEST_F(SessionLog, ConcurrentAppendsWriteWholeChunks) {
  fs::path p = dir_ / "busy.log";
  auto a = start("busy", p, true);
  ASSERT_TRUE(a.ok);
  std::uint64_t header = a.value["bytes"].get<std::uint64_t>();
  constexpr int kThreads = 4, kChunks = 500;
  // Each chunk names its thread and number and carries 3000 copies of one letter per thread, so a
  // chunk torn apart by another breaks the run of letters.
  auto chunk_of = [](int t, int n) { return fmt::format("<{}:{}:{}>\n", t, n, std::string(3000, char('a' + t))); };
  std::size_t total = 0;
  // Summed chunk by chunk because the number in the tag has one to three digits, so the sizes
  // differ.
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kChunks; ++n) total += chunk_of(t, n).size();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &chunk_of] {
      for (int n = 0; n < kChunks; ++n) append_session_log("busy", as_bytes(chunk_of(t, n)));
    });
  for (auto& th : threads) th.join();
  std::string body = slurp(p).substr(header);
  // The back reference asks for 2999 more of the captured letter, 3000 in all.
  std::regex line(R"(<(\d):(\d+):([a-d])\3{2999}>\n)");
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), line); it != std::sregex_iterator(); ++it) ++lines;
  // 4 * 500 = 2000 whole chunks. The size check after it shows that nothing else lies between
  // them.
  EXPECT_EQ(lines, std::size_t(kThreads * kChunks));
  EXPECT_EQ(body.size(), total);
  EXPECT_EQ(statuses()["busy"]["bytes"], header + total);
}

TEST_F(SessionLog, CheckDirCreatesTheFolderAndLeavesNothing) {
  fs::path d = dir_ / "new" / "logs";
  auto a = invoke(app_, "log_check_dir", {{"dir", d.string()}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(fs::is_directory(d));
  // The check writes a probe file, which must be gone again afterwards.
  EXPECT_TRUE(fs::is_empty(d));

  { std::ofstream(dir_ / "file") << "x"; }
  EXPECT_EQ(invoke(app_, "log_check_dir", {{"dir", (dir_ / "file").string()}}).error(),
            "I/O error: Not a directory (os error 20)");
  // A link planted under the probe's name is not followed.
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep me"; }
  // Opening the probe through this link would overwrite or empty the victim. The command has to
  // fail instead, and the victim's text shows that it was not touched.
  fs::create_symlink(victim, d / ".halvaran-write-test");
  EXPECT_FALSE(invoke(app_, "log_check_dir", {{"dir", d.string()}}).ok);
  EXPECT_EQ(slurp(victim), "keep me");
}

TEST_F(SessionLog, ArgumentsAreReadByTheirKeys) {
  // Everything but "raw" is given, so the message has to name that key.
  auto a = invoke(app_, "log_start", {{"connectionId", "c"}, {"path", "/tmp/x.log"}, {"timestamps", false}, {"title", ""}});
  EXPECT_EQ(a.error().rfind("invalid args `raw` for command `log_start`: ", 0), 0u) << a.error();
}

// ---- file names -------------------------------------------------------------------------

TEST(LogNames, ReplaceFileNameChars) {
  // The nine characters between the letters each become a hyphen.
  EXPECT_EQ(replace_file_name_chars("a\"b*c/d:e<f>g?h\\i|j"), "a-b-c-d-e-f-g-h-i-j");
  // Control characters below 0x20 are replaced, while 0x7F stays. The explicit length is needed
  // because the text starts with a zero byte.
  EXPECT_EQ(replace_file_name_chars(std::string("\x00\x01\x1f\x7f", 4)), std::string("---\x7f"));
  EXPECT_EQ(replace_file_name_chars("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(LogNames, CleanNamePartTable) {
  // White space is trimmed, then the dots at the end, then white space once more. "  . . ..  "
  // becomes ". . ..", then ". . ", then ". ."; the dot now at the end stays, as the steps are not
  // repeated. What ends up empty becomes "session". The tab in "a\tb" is inside the name, so it
  // turns into a hyphen.
  const std::pair<std::string, std::string> cases[] = {
      {"web:01/prod", "web-01-prod"},
      {"  ...  ", "session"},
      {"  . . ..  ", ". ."},  // only the dots at the very end go
      {"", "session"},
      {"name...", "name"},
      {" name . ", "name"},
      {"\xE2\x80\x83name\xE2\x80\x83", "name"},  // em spaces are white space too
      {"..", "session"},
      {"a\tb", "a-b"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_log_name_part(in), want) << in;
  std::string euros;
  for (int i = 0; i < 70; ++i) euros += "\xE2\x82\xAC";
  // 64 euro signs of three bytes each, 192 bytes: a cut by bytes would keep far fewer and could
  // split one.
  EXPECT_EQ(clean_log_name_part(euros), euros.substr(0, 64 * 3));  // code points, not bytes
}

TEST_F(SessionLog, SuggestPathTable) {
  struct C {
    std::string dir, name, stamp, want;
  };
  const std::string d = (dir_ / "logs").string();
  // Name and stamp are cleaned separately and joined by an underscore. An empty name becomes
  // "session", but an empty stamp drops out along with its underscore. " . ." cleans to a single
  // dot, which gives "web_" + "." + ".log". A slash at the end of the folder is not doubled.
  const C cases[] = {
      {d, "web:01/prod", "2024-05-01 10:00", d + "/web-01-prod_2024-05-01 10-00.log"},
      {d + "/", "web", "s", d + "/web_s.log"},
      {d, " .. ", "x", d + "/session_x.log"},
      {d, "web", "", d + "/web.log"},
      {d, "web", "  ..  ", d + "/web.log"},
      {d, "web", " . .", d + "/web_..log"},
      {d, std::string(70, 'n'), std::string(70, 's'), d + "/" + std::string(64, 'n') + "_" + std::string(64, 's') + ".log"},
  };
  for (const auto& c : cases) {
    auto a = invoke(app_, "log_suggest_path", {{"dir", c.dir}, {"name", c.name}, {"stamp", c.stamp}});
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value, c.want);
  }
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_TRUE(fs::is_empty(d));  // nothing is created but the folder

  // The example as written for a folder at /tmp/logs (removed again when this made it).
  bool had = fs::exists("/tmp/logs");
  EXPECT_EQ(*log_suggest_path("/tmp/logs", "web:01/prod", "2024-05-01 10:00"), "/tmp/logs/web-01-prod_2024-05-01 10-00.log");
  // Removed only if it was not there before, so a folder that belongs to somebody else is kept.
  if (!had) fs::remove("/tmp/logs");

  { std::ofstream(dir_ / "f") << "x"; }
  // The parent "f" is a regular file, so creating the folder below it fails and no path is
  // suggested.
  EXPECT_EQ(invoke(app_, "log_suggest_path", {{"dir", (dir_ / "f" / "g").string()}, {"name", "n"}, {"stamp", ""}}).error(),
            "I/O error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace hv
