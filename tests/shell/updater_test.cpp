// The updater's checks: minisign signatures made by the real minisign tool (prehashed and
// legacy), each tampering refused; the installation settings; the manifest and versions.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "updater/minisign.h"
#include "updater/update_manifest.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Signs a small package with the installed minisign tool, then checks verify_minisign against the
// genuine results and against altered ones; the later tests feed JSON and version texts to the
// settings, manifest and version functions and need no tool. Scratch gives a test its own
// temporary directory and deletes it at the end. The Minisign fixture creates two key pairs there
// and writes the package to disk, which has to happen before sign() runs. sign() signs the file
// while the checks pass the in-memory `package`, so the two must hold the same bytes.
struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "halvaran-updater-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // With an error_code remove_all reports failure instead of throwing, and an exception leaving
    // a destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be read gives an empty string, so the failure shows up in whichever check
// uses the text.
std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}
// The stream is a temporary: it is flushed and closed at the end of the statement, so the next
// call can read the file at once. An existing file is replaced.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dir.path.string();
    // -W makes keys without a password, so neither this step nor sign() stops at a prompt.
    for (std::string name : {"k", "other"}) {
      auto r = test::run_process({"minisign", "-G", "-W", "-p", d + "/" + name + ".pub", "-s", d + "/" + name + ".key"});
      ASSERT_TRUE(r.ok()) << "minisign (installed by scripts/install-deps.sh): " << r.describe();
    }
    package = std::string("package bytes \x00\x01\x02 of the update\n", 33);
    // The explicit length keeps the NUL byte inside the text; built from the bare literal, the
    // string would end after "package bytes ".
    write(dir.path / "pkg", package);
  }
  // Every call overwrites pkg.sig, so the returned text is the copy to keep. The -t text becomes
  // the trusted comment, which a successful verification hands back.
  std::string sign(bool legacy, const std::string& key = "k") {
    auto d = dir.path.string();
    std::vector<std::string> argv{"minisign", "-S"};
    if (legacy) argv.push_back("-l");
    argv.insert(argv.end(), {"-s", d + "/" + key + ".key", "-m", d + "/pkg", "-x", d + "/pkg.sig", "-t",
                             "halvaran 0.22.0"});
    auto r = test::run_process(argv);
    EXPECT_TRUE(r.ok()) << r.describe();
    return slurp(dir.path / "pkg.sig");
  }
  // A parse failure is recorded and a default key returned, so the caller goes on without reading
  // an empty result.
  MinisignPublicKey key(const std::string& name = "k") {
    auto k = parse_minisign_public_key(slurp(dir.path / (name + ".pub")));
    EXPECT_TRUE(k) << k.error();
    return k ? *k : MinisignPublicKey{};
  }
  Scratch dir;
  std::string package;
};

TEST_F(Minisign, AcceptsBothSignatureFormsInEveryWrapping) {
  for (bool legacy : {false, true}) {
    std::string sig = sign(legacy);
    auto r = verify_minisign(package, sig, key());
    ASSERT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
    EXPECT_EQ(*r, "halvaran 0.22.0");
    // The settings' form: Base64 of the files.
    std::string pub = slurp(dir.path / "k.pub");
    auto k64 = parse_minisign_public_key(base64_encode(pub));
    ASSERT_TRUE(k64) << k64.error();
    EXPECT_TRUE(verify_minisign(package, base64_encode(sig), *k64));
    // The key line alone.
    auto line = pub.substr(pub.find('\n') + 1);
    // Skipping past the first newline drops the untrusted comment and leaves only the encoded key.
    auto kline = parse_minisign_public_key(line);
    ASSERT_TRUE(kline) << kline.error();
    EXPECT_EQ(kline->key, k64->key);
  }
  EXPECT_EQ(base64_encode(slurp(dir.path / "k.pub")).size() >= 150, true);
}

TEST_F(Minisign, RefusesEveryTampering) {
  for (bool legacy : {false, true}) {
    std::string sig = sign(legacy);
    std::string changed = package;
    // Flips the lowest bit of one byte, 'k' to 'j', so the length stays the same; the next check
    // changes the length instead.
    changed[3] ^= 1;
    EXPECT_EQ(verify_minisign(changed, sig, key()).error(), "the signature does not match the file");
    EXPECT_EQ(verify_minisign(package + "x", sig, key()).error(), "the signature does not match the file");
    EXPECT_EQ(verify_minisign(package, sig, key("other")).error(), "the signature was made with another key");

    std::string comment = sig;
    auto at = comment.find("halvaran 0.22.0");
    ASSERT_NE(at, std::string::npos);
    // Old and new text are both 15 characters, so the signature lines stay as they were and only
    // the trusted comment differs.
    comment.replace(at, 15, "halvaran 9.99.0");
    EXPECT_EQ(verify_minisign(package, comment, key()).error(), "the signature's trusted comment was altered");

    // A key with another key's id but this key's bytes: the id check alone must not pass it.
    auto forged = key("other");
    // Only the id comes from `k`; the key bytes remain those of `other`. The ids therefore match
    // and the refusal has to come from the signature check itself.
    forged.key_id = key().key_id;
    EXPECT_EQ(verify_minisign(package, sig, forged).error(), "the signature does not match the file");
  }
  for (const char* junk : {"", "untrusted comment: x\n", "not a signature", "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n"})
    EXPECT_EQ(verify_minisign(package, junk, key()).error(), "the signature is not a minisign signature") << junk;
  EXPECT_FALSE(parse_minisign_public_key("RWQ"));
  EXPECT_FALSE(parse_minisign_public_key(""));
}

TEST(UpdaterSettings, ReadFromTheFirstFileThatExists) {
  Scratch dir;
  auto a = dir.path / "a.json", b = dir.path / "b.json";
  // Having no settings file is not an error: the outer result succeeds and the optional inside it
  // is empty.
  auto none = load_updater_settings({a, b});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  write(b, R"({"endpoints": ["https://u1.example/halvaran/latest.json", "https://u2.example/halvaran/latest.json"],
               "pubkey": "KEY"})");
  auto s = load_updater_settings({a, b});
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->endpoints.size(), 2u);
  EXPECT_EQ((*s)->pubkey, "KEY");

  struct Case {
    const char* text;
    const char* error_end;
  };
  const Case bad[] = {
      {"[]", "not a JSON object"},
      {R"({"pubkey": "K"})", "`endpoints` must be a non-empty list"},
      {R"({"endpoints": ["http://u.example/latest.json"], "pubkey": "K"})", "every endpoint must be an https:// address"},
      {R"({"endpoints": ["https://u.example/latest.json"]})", "`pubkey` must be the minisign public key"},
  };
  for (const auto& c : bad) {
    // From here on a.json exists and comes first, while b.json still holds valid settings. Each
    // error thus shows that a broken first file is reported and not passed over for the next one.
    write(a, c.text);
    auto r = load_updater_settings({a, b});
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().ends_with(c.error_end)) << r.error();
  }
}

TEST(UpdateManifest, PlatformEntriesAndFlatForm) {
  auto doc = Json::parse(R"({"version": "0.22.0", "notes": "n", "pub_date": "2026-01-01T00:00:00Z",
    "platforms": {"linux-x86_64": {"url": "https://d.example/h.AppImage", "signature": "U0lH"}}})");
  auto m = parse_update_manifest(doc, "linux-x86_64");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.22.0");
  EXPECT_EQ(m->url, "https://d.example/h.AppImage");
  EXPECT_EQ(m->signature, "U0lH");
  EXPECT_EQ(parse_update_manifest(doc, "linux-aarch64").error(), "the update manifest has no package for linux-aarch64");

  auto flat = Json::parse(R"({"version": "v1.0.0", "url": "https://d.example/h.deb", "signature": "S"})");
  EXPECT_TRUE(parse_update_manifest(flat, "linux-x86_64"));
  flat["url"] = "http://d.example/h.deb";
  EXPECT_EQ(parse_update_manifest(flat, "linux-x86_64").error(), "the update package's address must be https://");
  flat["url"] = "https://d.example/h.deb";
  flat["signature"] = "";
  EXPECT_EQ(parse_update_manifest(flat, "linux-x86_64").error(), "the update manifest carries no signature");
  // The signature is still empty here, so this message also shows that the version is checked
  // before the signature.
  flat["version"] = "one";
  EXPECT_EQ(parse_update_manifest(flat, "linux-x86_64").error(), "the update manifest has no valid `version`");
}

TEST(UpdateManifest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers (10 is above 9), missing parts count as zero, a leading v and a
  // +build suffix are ignored, and a pre-release comes before its release.
  const Case cases[] = {
      {"0.21.0", "0.21.0", 0},  {"0.21.0", "0.21.1", -1}, {"0.22.0", "0.21.9", 1},   {"0.21.10", "0.21.9", 1},
      {"1.0", "1.0.0", 0},      {"v0.22.0", "0.21.0", 1}, {"0.22.0-beta.1", "0.22.0", -1},
      {"0.22.0+build5", "0.22.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  EXPECT_FALSE(compare_versions("0..1", "0"));
  EXPECT_FALSE(compare_versions("", "0"));
  EXPECT_FALSE(compare_versions("1.x", "0"));
}

}  // namespace
}  // namespace hv
