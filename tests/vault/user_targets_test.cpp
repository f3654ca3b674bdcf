// Every writer that replaces a file at a path the user or the system names: a link is
// written where it leads and stays a link; a FIFO, a device or a dangling link is refused
// and left as it was.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "commands_support.h"
#include "lib/app_commands.h"
#include "ssh/known_hosts.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
namespace kh = known_hosts;
using test::kMaster;

// A wire blob of the given type with a body of 32 `fill` bytes.
kh::HostKey fake_key(const std::string& type, std::uint8_t fill) {
  Bytes blob;
  auto put = [&blob](std::string_view s) {
    for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<std::uint8_t>(s.size() >> shift));
    blob.insert(blob.end(), s.begin(), s.end());
  };
  put(type);
  put(std::string(32, static_cast<char>(fill)));
  return kh::HostKey{type, blob};
}

std::string key_line(const std::string& host, const kh::HostKey& k) {
  return host + " " + k.type + " " + base64_encode(k.blob) + "\n";
}

enum class Target { LinkToFile, Fifo, Device, DanglingLink };

class UserTargets : public test::VaultCommandTest {
 public:
  using test::VaultCommandTest::call;
};

struct WriterCase {
  std::string name;
  // What a regular file it was given holds afterwards, as `read` reads it.
  std::string want;
  std::function<std::string(const fs::path& real)> read;
  // Writes to `path`; answers the error text, empty on success.
  std::function<std::string(UserTargets& t, const fs::path& path)> write;
  // Appending to a missing file creates it where a dangling link leads, as ssh does.
  bool creates_through_dangling_link = false;
};

std::string answer_error(const test::Answer& a) { return a.ok ? std::string() : a.error(); }

const std::vector<WriterCase>& writers() {
  static const std::vector<WriterCase> cases{
      {"vault_export_plain", "{\n  \"v\": 1\n}", test::file_text,
       [](UserTargets& t, const fs::path& p) {
         return answer_error(t.call(
             "vault_export", {{"targetPath", p.string()}, {"masterPassword", kMaster}}));
       }},
      {"vault_export_sealed", R"({"v":1})",
       [](const fs::path& real) {
         auto doc = open_remote_vault(test::file_bytes(real), "export pw");
         return doc ? doc->dump() : std::string("not sealed under the export password");
       },
       [](UserTargets& t, const fs::path& p) {
         return answer_error(t.call(
             "vault_export", {{"targetPath", p.string()}, {"masterPassword", kMaster}, {"password", "export pw"}}));
       }},
      {"sessions_export", "the session list", test::file_text,
       [](UserTargets&, const fs::path& p) {
         auto r = sessions_export(p.string(), "the session list");
         return r ? std::string() : r.error().display();
       }},
      {"known_hosts_replace", key_line("db1", fake_key("ssh-ed25519", 2)),
       [](const fs::path& real) {
         // Entries only: the empty line left where the old entry was is not ours to judge.
         std::string t = test::file_text(real);
         t.erase(0, t.find_first_not_of('\n'));
         return t;
       },
       [](UserTargets&, const fs::path& p) {
         // Only a file with an entry to drop is replaced; other targets get none.
         std::error_code ec;
         if (fs::is_regular_file(p, ec)) test::write_text_file(p, key_line("db1", fake_key("ssh-ed25519", 1)));
         auto r = kh::KnownHostsFile(p).replace_host_key("db1", fake_key("ssh-ed25519", 2));
         return r ? std::string() : r.error().display();
       },
       true},
  };
  return cases;
}

TEST_F(UserTargets, LinksAreWrittenThroughAndOtherFilesRefused) {
  ASSERT_EQ(text(call("vault_create", {{"masterPassword", kMaster}, {"payload", {{"v", 1}}}})), "null");
  const fs::path dir = folder_.tmp.path() / "targets";
  fs::create_directory(dir);
  for (const auto& w : writers()) {
    for (auto kind : {Target::LinkToFile, Target::Fifo, Target::Device, Target::DanglingLink}) {
      SCOPED_TRACE(w.name + " target " + std::to_string(static_cast<int>(kind)));
      fs::remove_all(dir);
      fs::create_directory(dir);
      const fs::path path = dir / "target";
      const fs::path real = dir / "real.json";
      switch (kind) {
        case Target::LinkToFile:
          test::write_text_file(real, "old", 0640);
          fs::create_symlink(real.filename(), path);
          break;
        case Target::Fifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          break;
        case Target::Device:  // a private node of the null device
          ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
          break;
        case Target::DanglingLink:
          fs::create_symlink("nowhere", path);
          break;
      }
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      std::string error = w.write(*this, path);

      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the target itself was replaced";
      EXPECT_EQ(after.st_ino, before.st_ino);
      if (kind == Target::DanglingLink && w.creates_through_dangling_link) {
        EXPECT_EQ(error, "");
        continue;
      }
      if (kind == Target::LinkToFile) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(w.read(real), w.want);
      } else {
        EXPECT_EQ(error, "I/O error: " + path.string() + " is not a regular file.");
      }
      // No temporary is left beside the target.
      std::size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
      EXPECT_EQ(entries, kind == Target::LinkToFile ? 2u : 1u);
    }
  }
  EXPECT_EQ(guard().failed, 0u);
}

}  // namespace
}  // namespace hv
