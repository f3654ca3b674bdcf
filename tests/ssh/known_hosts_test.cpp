/*
 * Checks reading, matching, learning and rewriting of known_hosts entries, with ssh-keygen as the
 * reference for fingerprints, hashed names and lookups. The first tests mostly call functions that
 * take the file's contents as a string and return a verdict or new text. The KnownHostsFileTest
 * cases then go through check_server_key and KnownHostsFile in a temporary home and read the file
 * back byte for byte. All of them draw on one key set that keys() makes on first use, and the
 * fixture empties the process-wide conflict registry before each of its tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "ssh/host_key_check.h"
#include "ssh/known_hosts.h"
#include "ssh_test_support.h"

namespace hv {
namespace {

namespace kh = known_hosts;
namespace fs = std::filesystem;
using test::run;
using test::shell_quote;

// Keys made once per test program by ssh-keygen.
struct Keys {
  test::GeneratedKey ed_a, ed_b, rsa, ecdsa256, ecdsa384;
  fs::path dir;
};
const Keys& keys() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe, so a first call from several threads still makes one set.
  static Keys k = [] {
    Keys k;
    k.dir = fs::temp_directory_path() / ("hv-kh-keys-" + std::to_string(::getpid()));
    // The process id keeps test programs running side by side apart, but ids are reused, so a
    // folder left by an earlier process is cleared first.
    fs::remove_all(k.dir);
    fs::create_directories(k.dir);
    k.ed_a = test::make_key(k.dir, "ed_a", "ed25519");
    k.ed_b = test::make_key(k.dir, "ed_b", "ed25519");
    k.rsa = test::make_key(k.dir, "rsa", "rsa");
    k.ecdsa256 = test::make_key(k.dir, "ec256", "ecdsa");
    k.ecdsa384 = test::make_key(k.dir, "ec384", "ecdsa384");
    return k;
  }();
  return k;
}
// Builds one entry: hosts, a space, the key's type and base64, then the line end. The tail is a
// parameter so that tests can ask for a carriage return line end.
std::string line(const std::string& hosts, const kh::HostKey& k, const std::string& tail = "\n") {
  return hosts + " " + kh::openssh_public_key(k) + tail;
}

TEST(KnownHostsFingerprint, EqualsSshKeygen) {
  for (const auto* g : {&keys().ed_a, &keys().rsa, &keys().ecdsa256, &keys().ecdsa384}) {
    // Naming sha256 keeps the result independent of ssh-keygen's default hash. The fingerprint is
    // the second word of the output, after the bit count.
    auto r = run("ssh-keygen -l -E sha256 -f " + shell_quote(g->private_path.string() + ".pub"));
    ASSERT_EQ(r.status, 0);
    // "256 SHA256:... test (ED25519)"
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    EXPECT_EQ(kh::fingerprint_sha256(g->key.blob), fp) << g->key.type;
    // The prefix "SHA256:" has 7 characters. A 32-byte digest takes 44 base64 characters including
    // one '=' of padding, which OpenSSH drops, leaving 43.
    EXPECT_EQ(fp.size(), 7u + 43u);
  }
  EXPECT_EQ(kh::describe_stored_key(keys().ed_a.key), "ssh-ed25519 " + kh::fingerprint_sha256(keys().ed_a.key.blob));
}

TEST(KnownHostsHostText, PlainForPort22BracketedOtherwise) {
  EXPECT_EQ(kh::host_text("db1", 22), "db1");
  EXPECT_EQ(kh::host_text("db1", 2222), "[db1]:2222");
  // An IPv6 address has colons of its own, so the brackets are what separates it from the port.
  EXPECT_EQ(kh::host_text("::1", 2200), "[::1]:2200");
}

TEST(KnownHostsParse, LineForms) {
  const auto& a = keys().ed_a.key;
  // "ssh-ed25519 " is 12 characters long, so this leaves only the base64 field, which the cases
  // below join to types and separators of their own.
  std::string b64 = kh::openssh_public_key(a).substr(12);
  // The last three fields count only when entry is true. An entry without a key is a line whose
  // hosts were read but whose key could not be decoded; it stays an entry so that check() can
  // report it for its host instead of treating that host as unknown.
  struct Case {
    std::string text;
    bool entry;
    kh::Marker marker;
    std::size_t patterns;
    bool key;
  } cases[] = {
      {"host ssh-ed25519 " + b64 + "\n", true, kh::Marker::None, 1, true},
      {"a,b,[c]:2222 ssh-ed25519 " + b64 + " a comment with spaces\n", true, kh::Marker::None, 3, true},
      {"host\tssh-ed25519  " + b64 + "\r\n", true, kh::Marker::None, 1, true},
      {"@revoked * ssh-ed25519 " + b64, true, kh::Marker::Revoked, 1, true},
      {"@cert-authority *.example ssh-ed25519 " + b64, true, kh::Marker::CertAuthority, 1, true},
      {"@unknown host ssh-ed25519 " + b64, false, kh::Marker::None, 0, false},
      {"# host ssh-ed25519 " + b64, false, kh::Marker::None, 0, false},
      {"", false, kh::Marker::None, 0, false},
      {"   \r\n", false, kh::Marker::None, 0, false},
      {"host ssh-ed25519\n", false, kh::Marker::None, 0, false},
      {"host ssh-ed25519 %%%notbase64\n", true, kh::Marker::None, 1, false},
      {"host ssh-rsa " + b64 + "\n", true, kh::Marker::None, 1, false},  // blob is not of that type
      {",, ssh-ed25519 " + b64 + "\n", false, kh::Marker::None, 0, false},
  };
  for (const auto& c : cases) {
    auto e = kh::parse_line(c.text);
    // parse_line gives nothing both for comments and blanks and for lines it cannot use, such as
    // an unknown marker, a missing key field or a host list made of commas only.
    ASSERT_EQ(e.has_value(), c.entry) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->marker, c.marker) << c.text;
    EXPECT_EQ(e->patterns.size(), c.patterns) << c.text;
    EXPECT_EQ(e->key.has_value(), c.key) << c.text;
    if (e->key) {
      EXPECT_EQ(*e->key, a);
    }
  }
}

TEST(KnownHostsParse, NumbersSkipCommentsButCountBlankLines) {
  // The five pieces are "# c\n", "\n", "x\r\n", "#d\n" and "y". Comments get number 0 and the
  // others 1, 2 and 3. Each text keeps its own line end, and a last line without one still counts.
  auto lines = kh::split_lines("# c\n\nx\r\n#d\ny");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].number, 0u);
  EXPECT_EQ(lines[1].number, 1u);
  EXPECT_EQ(lines[2].number, 2u);
  EXPECT_EQ(lines[2].text, "x\r\n");
  EXPECT_EQ(lines[3].number, 0u);
  EXPECT_EQ(lines[4].number, 3u);
  EXPECT_EQ(lines[4].text, "y");
}

TEST(KnownHostsHashed, MatchesEntriesHashedBySshKeygen) {
  auto dir = test::fresh_dir("kh-hash");
  auto file = dir / "known_hosts";
  // One plain and one bracketed name, because the hash covers the whole host text, including
  // brackets and port.
  test::spit(file, "# kept\n" + line("db1", keys().ed_a.key) + line("[db1]:2222", keys().rsa.key));
  ASSERT_EQ(run("ssh-keygen -H -f " + shell_quote(file.string())).status, 0);
  std::string text = test::slurp(file);
  // These two assertions prove that the file really was hashed; without them the lookups below
  // could pass on plain names.
  ASSERT_NE(text.find("|1|"), std::string::npos);
  ASSERT_EQ(text.find("db1"), std::string::npos);

  auto r = kh::check(text, "db1", keys().ed_a.key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, kh::Verdict::Known);
  r = kh::check(text, "[db1]:2222", keys().rsa.key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, kh::Verdict::Known);
  r = kh::check(text, "db2", keys().ed_a.key);
  EXPECT_EQ(r->verdict, kh::Verdict::Absent);

  // Our own hashing agrees with OpenSSH's.
  Bytes salt(20, 7);
  // A fixed salt makes the hash repeatable. hash_host returns a complete pattern, which
  // pattern_matches recognises and tests by hashing the candidate name with the same salt.
  EXPECT_TRUE(kh::pattern_matches(kh::hash_host("db1", salt), "db1"));
  EXPECT_FALSE(kh::pattern_matches(kh::hash_host("db1", salt), "db2"));
  // A malformed hashed pattern is simply no match, not an error.
  EXPECT_FALSE(kh::pattern_matches("|1|bad|bad", "db1"));
}

// An equal key is not enough for Known: another key of the same algorithm for that host gives
// Changed, and a revoked entry for the offered key wins over an equal plain one. Entries of other
// algorithms leave the verdict at Absent, so a caller that wants to refuse a new algorithm for a
// known host has to look further, as check_server_key does.
TEST(KnownHostsCheck, RulesTable) {
  const auto& A = keys().ed_a.key;
  const auto& B = keys().ed_b.key;
  const auto& R = keys().rsa.key;
  const auto& E256 = keys().ecdsa256.key;
  const auto& E384 = keys().ecdsa384.key;
  struct Case {
    const char* name;
    std::string text;
    std::string host;
    kh::HostKey offered;
    kh::Verdict verdict;
    // Number of the entry that decided a Changed or Revoked verdict, counted as split_lines
    // counts; 0 when no entry is to blame. Two comments before the bad entry still give 1, two
    // blank lines give 3.
    unsigned line;
  } cases[] = {
      {"empty file", "", "h", A, kh::Verdict::Absent, 0},
      {"equal key", line("h", A), "h", A, kh::Verdict::Known, 0},
      {"equal key in a comma list", line("x,h,y", A), "h", A, kh::Verdict::Known, 0},
      {"other host only", line("g", B), "h", A, kh::Verdict::Absent, 0},
      {"changed", line("h", B), "h", A, kh::Verdict::Changed, 1},
      {"changed beside an equal entry", line("h", A) + line("h", B), "h", A, kh::Verdict::Changed, 2},
      {"comments take no number", "# one\n#two\n" + line("h", B), "h", A, kh::Verdict::Changed, 1},
      {"blank lines take a number", "\n\n" + line("h", B), "h", A, kh::Verdict::Changed, 3},
      {"other algorithm only", line("h", R), "h", A, kh::Verdict::Absent, 0},
      {"curves are different algorithms", line("h", E384), "h", E256, kh::Verdict::Absent, 0},
      {"several keys per host", line("h", R) + line("h", A) + line("h", E256), "h", A, kh::Verdict::Known, 0},
      {"port 22 entry does not name port 2222", line("h", B), "[h]:2222", A, kh::Verdict::Absent, 0},
      {"bracketed entry names its port", line("[h]:2222", A), "[h]:2222", A, kh::Verdict::Known, 0},
      {"bracketed entry is not port 22", line("[h]:2222", B), "h", A, kh::Verdict::Absent, 0},
      {"matching is byte for byte", line("H", B), "h", A, kh::Verdict::Absent, 0},
      {"carriage return line end", line("h", B, "\r\n"), "h", A, kh::Verdict::Changed, 1},
      {"revoked key", "@revoked h " + kh::openssh_public_key(A) + "\n" + line("h", A), "h", A, kh::Verdict::Revoked, 1},
      {"revoked other key", "@revoked h " + kh::openssh_public_key(B) + "\n" + line("h", A), "h", A, kh::Verdict::Known, 0},
      {"cert-authority lines are no host keys", "@cert-authority h " + kh::openssh_public_key(B) + "\n", "h", A,
       kh::Verdict::Absent, 0},
  };
  for (const auto& c : cases) {
    auto r = kh::check(c.text, c.host, c.offered);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->verdict, c.verdict) << c.name;
    EXPECT_EQ(r->line, c.line) << c.name;
  }
}

TEST(KnownHostsCheck, UndecodableEntryOfTheHostIsAnError) {
  // The host matches but '%' is not in the base64 alphabet. Answering Absent here would let the
  // offered key be learnt over an entry that nobody could compare, so check() fails instead.
  auto r = kh::check("h ssh-ed25519 AAAA%%\n", "h", keys().ed_a.key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Key);
  // ... but only the host's own entries matter.
  EXPECT_TRUE(kh::check("g ssh-ed25519 AAAA%%\n", "h", keys().ed_a.key));
}

TEST(KnownHostsRewrite, RemovesOnlyTheNumberedLinesAndKeepsEveryOtherByte) {
  // Counted lines are the h entry (1), the blank (2), the g entry (3), the authority (4) and the
  // unfinished last line (5); the two comments have no number. Removing 1 and 2 must therefore
  // leave "#mid", which stands right after them.
  std::string text = "# head\r\n" + line("h", keys().ed_b.key, "\r\n") + "\n#mid\n" + line("g", keys().ed_a.key) +
                     "@cert-authority * " + kh::openssh_public_key(keys().rsa.key) + "\n" + "last-no-newline";
  EXPECT_EQ(kh::remove_lines(text, {1, 2}),
            "# head\r\n#mid\n" + line("g", keys().ed_a.key) + "@cert-authority * " +
                kh::openssh_public_key(keys().rsa.key) + "\nlast-no-newline");
  EXPECT_EQ(kh::remove_lines(text, {}), text);
  // append_text returns only the bytes to add, not the whole new file. They start with a newline
  // unless the text already ends in one, so an entry never runs on from an unfinished line. Empty
  // text gets that newline too.
  EXPECT_EQ(kh::append_text("", "h", keys().ed_a.key), "\n" + line("h", keys().ed_a.key));
  EXPECT_EQ(kh::append_text("x", "h", keys().ed_a.key), "\n" + line("h", keys().ed_a.key));
  EXPECT_EQ(kh::append_text("x\n", "h", keys().ed_a.key), line("h", keys().ed_a.key));
}

class KnownHostsFileTest : public ::testing::Test {
 protected:
  // The registry is a singleton that outlives each test, so a conflict recorded for db1 by one
  // test would otherwise be found by the next.
  void SetUp() override { HostKeyConflictRegistry::instance().clear(); }
  // Must be declared before file_, whose initialiser asks home_ for the path; members are built in
  // declaration order.
  test::TempHome home_{"khfile"};
  kh::KnownHostsFile file_{home_.known_hosts()};
};

TEST_F(KnownHostsFileTest, LearnCreatesFolderAndFileThatOpenSshReads) {
  ASSERT_TRUE(check_server_key("127.0.0.1", 2222, keys().ed_a.key, file_));
  EXPECT_TRUE(fs::is_directory(home_.dir() / ".ssh"));
  // The blank first line is the newline that append_text puts before an entry when the file is
  // empty. The second entry below gets none, since the file then ends in a newline.
  EXPECT_EQ(test::slurp(home_.known_hosts()), "\n" + line("[127.0.0.1]:2222", keys().ed_a.key));
  ASSERT_TRUE(check_server_key("db1", 22, keys().rsa.key, file_));
  EXPECT_EQ(test::slurp(home_.known_hosts()),
            "\n" + line("[127.0.0.1]:2222", keys().ed_a.key) + line("db1", keys().rsa.key));
  // The second connection finds what the first learned.
  ASSERT_TRUE(check_server_key("127.0.0.1", 2222, keys().ed_a.key, file_));
  // ssh-keygen -F exits with 0 only when it finds the host, so this shows that OpenSSH accepts the
  // blank first line and the bracketed name.
  auto f = run("ssh-keygen -F '[127.0.0.1]:2222' -f " + shell_quote(home_.known_hosts().string()));
  EXPECT_EQ(f.status, 0);
  EXPECT_NE(f.out.find(kh::openssh_public_key(keys().ed_a.key)), std::string::npos);
  EXPECT_EQ(run("ssh-keygen -F db1 -f " + shell_quote(home_.known_hosts().string())).status, 0);
}

// A missing file counts as empty and leads to learning, as the test above shows. Every other
// failure to read must stop the check, or a host with a stored key would look new.
TEST_F(KnownHostsFileTest, UnreadableFileFailsWithIoInsteadOfLearning) {
  fs::create_directories(home_.known_hosts());  // a folder where the file should be
  auto r = check_server_key("h", 22, keys().ed_a.key, file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().display(), "I/O error: Is a directory (os error 21)");

  // Now the parent is a plain file, so the path fails with "Not a directory" and not with "No such
  // file", and must not be taken for a missing file.
  fs::remove_all(home_.dir() / ".ssh");
  test::spit(home_.dir() / ".ssh", "a file where the folder should be");
  r = check_server_key("h", 22, keys().ed_a.key, file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: Not a directory (os error 20)");
}

// A FIFO would hang the check, a link to /dev/zero would read without end; both are
// refused at once, and nothing is learnt into them.
TEST_F(KnownHostsFileTest, SpecialFilesAreRefusedAtOnce) {
  fs::create_directories(home_.known_hosts().parent_path());
  // The message names the known_hosts path itself, also when that path is a link to something
  // else.
  const std::string sentence = "I/O error: " + home_.known_hosts().string() + " is not a regular file.";
  for (bool fifo : {true, false}) {
    std::error_code ec;
    fs::remove(home_.known_hosts(), ec);
    if (fifo) ASSERT_EQ(::mkfifo(home_.known_hosts().c_str(), 0600), 0);
    else fs::create_symlink("/dev/zero", home_.known_hosts());
    auto started = std::chrono::steady_clock::now();
    auto r = check_server_key("h", 22, keys().ed_a.key, file_);
    ASSERT_FALSE(r) << fifo;
    EXPECT_EQ(r.error().display(), sentence);
    // learn() is called directly as well, since it opens the file on its own and must refuse
    // without relying on an earlier check.
    auto learnt = file_.learn("h", keys().ed_a.key);
    ASSERT_FALSE(learnt) << fifo;
    EXPECT_EQ(learnt.error().display(), sentence);
    // A bound against a hang (a FIFO never ends, /dev/zero fills memory), not a speed check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

// The offered key equals the second entry, yet the first one, of the same algorithm, makes it a
// change.
TEST_F(KnownHostsFileTest, ChangedKeyIsRecordedAsConflict) {
  fs::create_directories(home_.dir() / ".ssh");
  test::spit(home_.known_hosts(), line("db1", keys().ed_b.key) + line("db1", keys().ed_a.key));
  auto r = check_server_key("db1", 22, keys().ed_a.key, file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::HostKeyChanged);
  EXPECT_TRUE(r.error().display().starts_with("host-key-changed[db1|22]: "));
  auto p = HostKeyConflictRegistry::instance().get("db1", 22);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->conflict.kind, "changed");
  EXPECT_EQ(p->conflict.algorithm, "ssh-ed25519");
  EXPECT_EQ(p->conflict.offered_fingerprint, kh::fingerprint_sha256(keys().ed_a.key.blob));
  // Both stored keys are listed in file order, including the one equal to the offered key.
  EXPECT_EQ(p->conflict.stored_fingerprint,
            kh::describe_stored_key(keys().ed_b.key) + ", " + kh::describe_stored_key(keys().ed_a.key));
  EXPECT_EQ(p->offered, keys().ed_a.key);
}

// check() alone answers Absent for this text, as the rules table shows. The refusal comes from
// check_server_key, which will not learn a key for a host that already has one of another
// algorithm.
TEST_F(KnownHostsFileTest, NewAlgorithmForKnownHostIsRecordedAsConflict) {
  fs::create_directories(home_.dir() / ".ssh");
  test::spit(home_.known_hosts(), line("[db1]:2222", keys().rsa.key));
  auto r = check_server_key("db1", 2222, keys().ed_a.key, file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::HostKeyChanged);
  auto p = HostKeyConflictRegistry::instance().get("db1", 2222);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->conflict.kind, "new-algorithm");
  EXPECT_EQ(p->conflict.stored_fingerprint, kh::describe_stored_key(keys().rsa.key));
  // The file is not touched by a refusal.
  EXPECT_EQ(test::slurp(home_.known_hosts()), line("[db1]:2222", keys().rsa.key));
}

// A revoked key is reported as a Key error, not as HostKeyChanged, and leaves nothing in the
// registry that could be looked up and accepted later.
TEST_F(KnownHostsFileTest, RevokedKeyIsRefusedWithoutConflict) {
  fs::create_directories(home_.dir() / ".ssh");
  test::spit(home_.known_hosts(), "@revoked db1 " + kh::openssh_public_key(keys().ed_a.key) + "\n");
  auto r = check_server_key("db1", 22, keys().ed_a.key, file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Key);
  EXPECT_FALSE(HostKeyConflictRegistry::instance().get("db1", 22));
}

// Only db1's entries of the new key's algorithm go: the plain ed_b line and the hashed ed_a line.
// The RSA key of db1, other hosts, comments, blanks and the authority line stay in place, and the
// new entry goes to the end.
TEST_F(KnownHostsFileTest, ReplaceRewritesAtomicallyAndKeepsOtherLines) {
  fs::create_directories(home_.dir() / ".ssh");
  std::string before = "# my hosts\r\n" + line("other", keys().rsa.key, "\r\n") + line("db1", keys().ed_b.key) +
                       "\n#note\n" + line("db1", keys().rsa.key) + "@cert-authority *.corp " +
                       kh::openssh_public_key(keys().ecdsa256.key) + "\n";
  test::spit(home_.known_hosts(), before);
  ::chmod(home_.known_hosts().c_str(), 0644);
  // Entries hashed by OpenSSH are removed like plain ones.
  test::spit(home_.dir() / "hashme", line("db1", keys().ed_a.key));
  // Hashing is done in a separate file because -H converts every plain name in the file it is
  // given, and the other entries here must stay plain.
  ASSERT_EQ(run("ssh-keygen -H -f " + shell_quote((home_.dir() / "hashme").string())).status, 0);
  std::string hashed = test::slurp(home_.dir() / "hashme");
  before += hashed;
  test::spit(home_.known_hosts(), before);

  auto fresh = test::make_key(home_.dir(), "fresh", "ed25519");
  ASSERT_TRUE(file_.replace_host_key("db1", fresh.key));
  std::string after = test::slurp(home_.known_hosts());
  EXPECT_EQ(after, "# my hosts\r\n" + line("other", keys().rsa.key, "\r\n") + "\n#note\n" + line("db1", keys().rsa.key) +
                       "@cert-authority *.corp " + kh::openssh_public_key(keys().ecdsa256.key) + "\n" +
                       line("db1", fresh.key));
  EXPECT_FALSE(fs::exists(home_.dir() / ".ssh" / "known_hosts.halvaran-tmp"));
  struct stat st;
  ASSERT_EQ(::stat(home_.known_hosts().c_str(), &st), 0);
  // The rewrite goes through a new file, so the mode set above survives only if it is carried
  // over.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto f = run("ssh-keygen -F db1 -f " + shell_quote(home_.known_hosts().string()));
  EXPECT_EQ(f.status, 0);
  EXPECT_NE(f.out.find(kh::openssh_public_key(fresh.key)), std::string::npos);
  EXPECT_EQ(f.out.find(kh::openssh_public_key(keys().ed_b.key)), std::string::npos);
}

TEST_F(KnownHostsFileTest, FailedRewriteLeavesTheFileAsItWas) {
  fs::create_directories(home_.dir() / ".ssh");
  std::string before = line("db1", keys().ed_b.key);
  test::spit(home_.known_hosts(), before);
  fs::create_directories(home_.dir() / ".ssh" / "known_hosts.halvaran-tmp");  // blocks the temporary
  // The new text goes to the temporary first, so a failure there comes before known_hosts is
  // touched.
  auto r = file_.replace_host_key("db1", keys().ed_a.key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(test::slurp(home_.known_hosts()), before);
}

TEST_F(KnownHostsFileTest, RewriteRefusesTextThatIsNotUtf8) {
  fs::create_directories(home_.dir() / ".ssh");
  // A lone 0xE9 followed by a newline is not valid UTF-8. It sits in a comment, away from the db1
  // entry, and still stops the whole rewrite.
  std::string before = "# caf\xe9\n" + line("db1", keys().ed_b.key);
  test::spit(home_.known_hosts(), before);
  auto r = file_.replace_host_key("db1", keys().ed_a.key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(test::slurp(home_.known_hosts()), before);
}

// Eight threads add 25 hosts each through one KnownHostsFile. Names are i * 100 + j, so thread 3
// writes host300 to host324 and no two threads share a name.
TEST_F(KnownHostsFileTest, ConcurrentLearnsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j)
        ASSERT_TRUE(file_.learn("host" + std::to_string(i * 100 + j), keys().rsa.key));
    });
  for (auto& t : threads) t.join();
  auto text = test::slurp(home_.known_hosts());
  auto lines = kh::split_lines(text);
  // Exactly one blank line also shows that looking at the file's end and appending are one step:
  // two threads that both saw an empty file would each add a leading newline.
  ASSERT_EQ(lines.size(), 201u);  // the leading empty line, then one line per learn
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto e = kh::parse_line(lines[i].text);
    ASSERT_TRUE(e && e->key) << lines[i].text;
    EXPECT_EQ(*e->key, keys().rsa.key);
  }
}

}  // namespace
}  // namespace hv
