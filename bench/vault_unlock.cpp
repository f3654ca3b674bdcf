// How long unlocking the vault takes: the `vault_unlock` command on an Application whose
// application-data folder holds a vault of about 1 MiB (hundreds of sessions and keys),
// against the `argon2` tool deriving the same key (same password, salt and parameters) as
// a child process. The two are interleaved, and each figure is the median of
// `HV_BENCH_REPS` runs (default 9, at least 7), so that a busy machine swings both alike.
//
// Our figure is the whole command as the shell sees it: reading the file, the derivation,
// decryption, parsing and the answer. The tool's is its process from start to exit. Our
// derivation fills its memory through huge pages where the system gives them and the tool
// does not, so where it does, a ratio below 1 is what to expect.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "bench_mode.h"
#include "fixtures/subprocess.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "vault/container.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using hv::bench::median;
using hv::bench::seconds;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "vault_unlock: %s\n", why.c_str());
  std::exit(1);
}

// A document like a heavy user's: sessions with notes and tunnels, keys with key text.
hv::Json big_document() {
  hv::Json sessions = hv::Json::array();
  for (int i = 0; i < 600; ++i) {
    hv::Json tunnels = hv::Json::array();
    for (int t = 0; t < 3; ++t)
      tunnels.push_back({{"id", fmt::format("t-{}-{}", i, t)}, {"kind", "local"}, {"listenHost", "127.0.0.1"},
                         {"listenPort", 10000 + t}, {"destHost", fmt::format("db{}.internal", t)}, {"destPort", 5432}});
    sessions.push_back({{"id", fmt::format("session-{:04}", i)},
                        {"name", fmt::format("Server number {} in rack {}", i, i / 40)},
                        {"host", fmt::format("host{}.example.internal", i)},
                        {"port", 22},
                        {"username", "operator"},
                        {"authMethod", "key"},
                        {"keyId", fmt::format("key-{:03}", i % 300)},
                        {"notes", std::string(600, static_cast<char>('a' + i % 26))},
                        {"tunnels", tunnels},
                        {"updatedAt", 1700000000 + i}});
  }
  hv::Json keys = hv::Json::array();
  for (int i = 0; i < 300; ++i) {
    std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (int l = 0; l < 26; ++l) pem += std::string(70, static_cast<char>('A' + (i + l) % 26)) + "\n";
    pem += "-----END OPENSSH PRIVATE KEY-----\n";
    keys.push_back({{"id", fmt::format("key-{:03}", i)},
                    {"name", fmt::format("deploy key {}", i)},
                    {"privateKey", pem},
                    {"publicKey", "ssh-ed25519 " + std::string(68, 'Q') + " key" + std::to_string(i)},
                    {"updatedAt", 1700000000 + i}});
  }
  return {{"sessions", sessions}, {"keys", keys}, {"revision", 42}};
}

}  // namespace

int main() {
  const int reps = hv::bench::bench_reps(9, 7);

  const std::string password = "correct horse battery staple 42";
  // Printable, so that the tool can take the very same bytes as its salt argument.
  const std::string salt_text = "halvaran-bench-s";
  std::array<std::uint8_t, hv::VaultKey::kSaltSize> salt{};
  static_assert(sizeof(salt) == 16);
  std::copy(salt_text.begin(), salt_text.end(), salt.begin());

  hv::test::TempDir scratch("hv-bench-vault");
  auto shell = std::make_shared<hv::test::RecordingShell>(scratch.path() / "data", scratch.path() / "temp");
  fs::create_directories(scratch.path() / "data");
  fs::create_directories(scratch.path() / "temp");

  auto key = hv::derive_vault_key(password, salt);
  if (!key) die("derivation failed: " + key.error().display());
  auto sealed = hv::seal_vault(big_document(), *key);
  if (!sealed) die("sealing failed: " + sealed.error().display());
  const auto vault_path = scratch.path() / "data" / "vault.json.enc";
  hv::test::write_text_file(vault_path, std::string(sealed->begin(), sealed->end()), 0600);

  // The key the tool derives must be ours, or the comparison means nothing.
  std::string ours_hex;
  for (auto b : key->key) ours_hex += fmt::format("{:02x}", b);
  const std::vector<std::string> tool = {"argon2", salt_text, "-id", "-v", "13", "-t", "3",
                                         "-m", "16", "-p", "4", "-l", "32", "-r"};
  hv::test::ProcessOptions tool_opts;
  tool_opts.stdin_data = password;
  {
    auto r = hv::test::run_checked(tool, tool_opts);
    if (r.out.rfind(ours_hex, 0) != 0) die("the tool derived another key: " + r.out);
  }

  hv::Application app;
  app.set_handle(shell);
  std::printf("vault file: %.2f MiB, Argon2id 64 MiB, 3 passes, 4 lanes; %d runs each\n",
              static_cast<double>(sealed->size()) / (1 << 20), reps);

  std::vector<double> ours, theirs;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    auto a = hv::test::invoke(app, "vault_unlock", {{"masterPassword", password}}, std::chrono::seconds(120));
    double t = seconds(Clock::now() - t0);
    if (!a.ok) die("vault_unlock failed: " + a.error());
    if (!a.value.is_object() || a.value.at("revision") != 42) die("vault_unlock answered another document");
    ours.push_back(t);
    if (auto l = hv::test::invoke(app, "vault_lock"); !l.ok) die("vault_lock failed: " + l.error());

    t0 = Clock::now();
    auto r = hv::test::run_checked(tool, tool_opts);
    theirs.push_back(seconds(Clock::now() - t0));
    std::printf("  run %d: ours %.3f s, argon2 %.3f s\n", i + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }
  double o = median(ours), a = median(theirs);
  std::printf("vault_unlock: ours %.3f s, argon2 %.3f s, ratio %.2f\n", o, a, o / a);
  return 0;
}
