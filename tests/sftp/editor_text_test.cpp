// The editor's load and save against a local sftp-server behind a scripted peer: the real
// server does the file work, and the script in front of it changes what the client hears
// (attributes without size or mode, a size of 0, no posix-rename, a STAT or FSTAT that
// fails once the file has been written) and keeps the list of requests it passed on.
#include "sftp/editor_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/encoding.h"
#include "sftp/packet.h"
#include "sftp/replace.h"
#include "support/run_task.h"
#include "support/sftp_server_process.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

// Each flag is off by default and acts on its own, so Script{} is a peer that changes nothing the
// client sees. The tables below set flags with designated initializers, which must follow the
// order of declaration here.
struct Script {
  bool drop_size = false;
  bool zero_size = false;
  bool drop_permissions = false;
  bool hide_posix_rename = false;
  bool fail_stat_after_write = false;
  bool fail_fstat = false;
};

// What the peer saw: the type of every request, in order.
struct Seen {
  // Guards types and wrote. write() takes it once per packet and list() returns a copy made under
  // it, so a test can read the list while a transport is still in use.
  std::mutex mu;
  std::vector<std::uint8_t> types;
  // Set by the first WRITE and not cleared again. It belongs to the host, not to one stream, so
  // with fail_stat_after_write a later session on the same host has its STATs redirected from the
  // start.
  bool wrote = false;
  std::vector<std::uint8_t> list() {
    std::lock_guard lk(mu);
    return types;
  }
};

// Puts the packet length in front of a body as four bytes, highest first. The length counts the
// body alone: a body of 300 bytes starts with 00 00 01 2C.
sftp::Bytes with_length(std::span<const std::uint8_t> body) {
  // Sized at once: GCC 12 takes an insert from a span for a read past its end.
  sftp::Bytes out(4 + body.size());
  std::uint32_t n = std::uint32_t(body.size());
  out[0] = std::uint8_t(n >> 24), out[1] = std::uint8_t(n >> 16), out[2] = std::uint8_t(n >> 8), out[3] = std::uint8_t(n);
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

// The request id follows the type byte as four bytes, highest first, so 00 00 01 02 gives 258. A
// body too short to hold one gives 0. A redirected request has to keep this id, or the server's
// answer would not match the request the client is waiting on.
std::uint32_t id_of(std::span<const std::uint8_t> body) {
  return body.size() < 5 ? 0 : (std::uint32_t(body[1]) << 24) | (body[2] << 16) | (body[3] << 8) | body[4];
}

// Sits between the client and the real stream. Both directions are cut into whole packets, since a
// chunk of bytes may hold several packets or end in the middle of one.
class ScriptedTransport : public SftpTransport {
 public:
  ScriptedTransport(std::unique_ptr<SftpTransport> inner, Script script, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), script_(script), seen_(std::move(seen)) {}

  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) override {
    out_.feed(bytes);
    sftp::Bytes forward;
    // Takes out every packet that is complete so far. The start of an unfinished one stays in out_
    // until a later write brings the rest, so what is forwarded need not match what this call was
    // given.
    for (;;) {
      auto p = out_.next();
      if (!p || !*p) break;
      const auto& body = **p;
      sftp::Bytes packet = with_length(body);
      {
        // The lock is held for this block alone and is released before the co_await below: a
        // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
        // locked it.
        std::lock_guard lk(seen_->mu);
        seen_->types.push_back(body[0]);
        if (body[0] == sftp::kWrite) seen_->wrote = true;
        // The failures are the server's own: the request is sent on about something else.
        if (body[0] == sftp::kStat && script_.fail_stat_after_write && seen_->wrote)
          packet = sftp::encode_stat(id_of(body), "/nonexistent/halvaran-scripted");
        // The type recorded above is the client's own FSTAT; the replacement differs from it in
        // the handle alone, so the server answers with a genuine error.
        if (body[0] == sftp::kFstat && script_.fail_fstat) packet = sftp::encode_fstat(id_of(body), "no-such-handle");
      }
      forward.insert(forward.end(), packet.begin(), packet.end());
    }
    co_return co_await inner_->write(std::move(forward));
  }

  Task<AppResult<std::vector<std::uint8_t>>> read_some() override {
    // An empty result is passed up as the inner stream gave it. A chunk that completes no packet
    // must therefore not be returned as an empty one; the loop reads on until there is at least
    // one whole reply.
    for (;;) {
      auto got = co_await inner_->read_some();
      if (!got || got->empty()) co_return got;
      in_.feed(*got);
      sftp::Bytes out;
      for (;;) {
        auto p = in_.next();
        if (!p || !*p) break;
        // Every reply is decoded and encoded again, even when no flag is set, so a reply the codec
        // cannot read ends the read with an I/O error instead of passing through.
        auto reply = sftp::decode_reply(**p);
        if (!reply) co_return unexpected(AppError::io("scripted peer: " + reply.error()));
        rewrite(*reply);
        auto packet = sftp::encode_reply(*reply);
        out.insert(out.end(), packet.begin(), packet.end());
      }
      if (!out.empty()) co_return out;
    }
  }

  void close() override { inner_->close(); }

 private:
  // Changes VERSION and ATTRS replies in place; other kinds pass as they came. SFTP servers
  // announce their extensions in the VERSION reply, so taking posix-rename out there hides it for
  // the whole session.
  void rewrite(sftp::Reply& r) {
    if (auto* v = std::get_if<sftp::VersionReply>(&r); v && script_.hide_posix_rename)
      std::erase_if(v->extensions, [](const auto& e) { return e.first == sftp::kPosixRenameExtension; });
    if (auto* a = std::get_if<sftp::AttrsReply>(&r)) {
      if (script_.drop_size) a->attrs.size.reset();
      // Runs after drop_size, so with both flags set the client is told 0 and not "no size".
      if (script_.zero_size) a->attrs.size = 0;
      if (script_.drop_permissions) a->attrs.permissions.reset();
    }
  }

  std::unique_ptr<SftpTransport> inner_;
  Script script_;
  std::shared_ptr<Seen> seen_;
  // One framer for each direction: requests and replies can both be half received at the same
  // moment, and their bytes must not mix.
  sftp::PacketFramer out_, in_;
};

class ScriptedHost : public PipeSftpHost {
 public:
  explicit ScriptedHost(Script s) : script_(s) {}
  // Each stream gets its own transport, and so fresh framers, but all of them share this host's
  // script and its record. A failure to open is handed on unchanged.
  Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_stream(std::chrono::milliseconds limit) override {
    auto t = co_await PipeSftpHost::open_sftp_stream(limit);
    if (!t) co_return unexpected(std::move(t).error());
    co_return std::make_unique<ScriptedTransport>(std::move(*t), script_, seen);
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  Script script_;
};

class EditorScripted : public ::testing::Test {
 protected:
  // The random part of the name keeps tests that run side by side out of each other's folder,
  // which matters because names() expects to find nothing foreign there.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv-editor-" + uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the file is flushed and closed before the next statement. The
  // mode is set explicitly afterwards, which makes it independent of the umask.
  std::string put(const std::string& name, const std::string& bytes, unsigned mode = 0644) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, fs::perms(mode));
    return p.string();
  }
  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of throwing.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Tells the two ways of saving apart: a rename over the path brings in another inode, while
  // writing into the existing file keeps it.
  static ino_t inode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
  // Sorted because directory iteration has no defined order. The tests use it to show that no
  // temporary was left beside the target.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// An expected time of 0 is what the tests pass when they save without a time from an earlier load
// or save.
TextSave save_of(std::string path, std::string content, std::uint64_t expected = 0, std::string encoding = "utf-8") {
  return TextSave{std::move(path), std::move(content), false, expected, std::move(encoding)};
}

}  // namespace

TEST_F(EditorScripted, AServerThatReportsNoSizeIsStoppedByTheReadCap) {
  Script s;
  s.drop_size = true;
  auto host = std::make_shared<ScriptedHost>(s);
  // 10 MB against a limit of 8 MB. With no size in the attributes, the excess can be noticed only
  // by counting the bytes as they arrive.
  auto path = put("big.txt", std::string(10 * 1024 * 1024, 'a'));
  auto got = run_task(read_remote_text(host, path));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "File is too large for the editor (limit 8 MB)");
  // A small file still loads, with size 0 for the size the server did not give.
  auto small = run_task(read_remote_text(host, put("small.txt", "hello")));
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(small->content, "hello");
  EXPECT_EQ(small->size, 0u);
}

TEST_F(EditorScripted, ASizeOfZeroForANonEmptyFileLoadsItAll) {
  Script s;
  s.zero_size = true;
  auto host = std::make_shared<ScriptedHost>(s);
  // 204800 bytes, while the attributes say 0: the reader must go on to the real end of the file
  // and not stop at the reported size.
  std::string text(200 * 1024, 'z');
  auto got = run_task(read_remote_text(host, put("z.txt", text)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->content, text);
  EXPECT_EQ(got->size, 0u);
}

struct SaveWay {
  const char* name;
  Script script;
  unsigned mode;
  const char* permissions;  // what load and save answer
  // Expected outcome of the inode comparison: true where the old file was written into, false
  // where a new one took its place.
  bool in_place;
};

class EditorSaveWay : public EditorScripted, public ::testing::WithParamInterface<SaveWay> {};

TEST_P(EditorSaveWay, ReplacesOnlyWhereTheFileStaysWhatItWas) {
  const auto& c = GetParam();
  auto host = std::make_shared<ScriptedHost>(c.script);
  auto path = put("f.txt", "old old old", c.mode);
  auto got = run_task(read_remote_text(host, path));
  ASSERT_TRUE(got) << got.error().display();
  // With no mode reported, the answer is "0644" although the file on disk has 0600, so this value
  // and the real mode are checked separately.
  EXPECT_EQ(got->permissions, c.permissions);
  auto before = inode(path);
  auto saved = run_task(write_remote_text(host, save_of(path, "new")));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(inode(path) == before, c.in_place);
  // The modes 0640 and 0600 differ from 0644, so a save that dropped the old mode and fell back to
  // that value would show here.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(c.mode));
  EXPECT_EQ(saved->permissions, c.permissions);
  EXPECT_EQ(saved->size, 3u);
  EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
}

// Without the old mode or a rename that replaces, a temporary could not stand in for the
// file: it is written over.
INSTANTIATE_TEST_SUITE_P(Table, EditorSaveWay,
                         ::testing::Values(SaveWay{"Replaced", Script{}, 0640, "0640", false},
                                           SaveWay{"NoPermissionsReported", Script{.drop_permissions = true}, 0600, "0644", true},
                                           SaveWay{"NoPosixRename", Script{.hide_posix_rename = true}, 0640, "0640", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorScripted, ANewPathIsCreatedWithoutAPermissionCall) {
  auto host = std::make_shared<ScriptedHost>(Script{});
  auto fresh = (dir_ / "new.txt").string();
  auto created = run_task(write_remote_text(host, save_of(fresh, "brand new")));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(slurp(fresh), "brand new");
  EXPECT_EQ(created->size, 9u);
  // The answer to a save carries size and attributes but not the text that was just sent.
  EXPECT_EQ(created->content, "");
  auto types = host->seen->list();
  // Shows first that the record works: without a WRITE in the list, the two absences checked next
  // would prove nothing.
  EXPECT_NE(std::find(types.begin(), types.end(), sftp::kWrite), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), sftp::kSetstat), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), sftp::kFsetstat), types.end());
}

struct AfterWrite {
  const char* name;
  Script script;
};

class EditorAttributesAfterTheWrite : public EditorScripted, public ::testing::WithParamInterface<AfterWrite> {};

TEST_P(EditorAttributesAfterTheWrite, AWrittenFileIsNotReportedAsAFailure) {
  auto host = std::make_shared<ScriptedHost>(GetParam().script);
  auto path = put("w.txt", "one", 0644);
  auto saved = run_task(write_remote_text(host, save_of(path, "two and more")));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(slurp(path), "two and more");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(saved->size, 12u);
  // The time must be the file's real one even though the script made a STAT or FSTAT fail, because
  // the next save sends it back as the expected time.
  EXPECT_EQ(saved->modified, std::uint64_t(st.st_mtime));
  // The retry the editor then makes with that time is not "changed on the server".
  auto again = run_task(write_remote_text(host, save_of(path, "three", saved->modified)));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(slurp(path), "three");
}

INSTANTIATE_TEST_SUITE_P(Table, EditorAttributesAfterTheWrite,
                         ::testing::Values(AfterWrite{"StatFailsAfterTheWrite", Script{.fail_stat_after_write = true}},
                                           AfterWrite{"FstatFails", Script{.fail_fstat = true}},
                                           AfterWrite{"InPlaceAndStatFailsAfterTheWrite",
                                                      Script{.hide_posix_rename = true, .fail_stat_after_write = true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorScripted, AFailedWriteIntoTheTemporaryLeavesTheTargetAndNoTemporary) {
  auto host = std::make_shared<ScriptedHost>(Script{});
  // Works on a session directly, below write_remote_text, so that the test can supply its own
  // source of bytes.
  auto session = run_task(open_sftp_session(*host));
  ASSERT_TRUE(session) << session.error().display();
  auto path = put("keep.txt", "precious", 0644);
  auto attrs = run_task((*session)->stat(path));
  ASSERT_TRUE(attrs);
  // The source gives some bytes, then fails: the way a cancelled upload ends.
  int calls = 0;
  SftpSession::WriteSource source = [&calls](std::span<std::uint8_t> buf) -> AppResult<std::size_t> {
    // Calls 0, 1 and 2 fill the whole buffer and the fourth fails, so the failure comes after data
    // has been handed over.
    if (calls++ > 2) return unexpected(AppError::other("cancelled: stopped on request"));
    std::fill(buf.begin(), buf.end(), std::uint8_t('x'));
    return buf.size();
  };
  auto r = run_task(replace_remote_file(*session, path, *attrs, source));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cancelled: stopped on request");
  EXPECT_EQ(slurp(path), "precious");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
}
