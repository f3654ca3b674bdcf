// Shared pieces of the vault tests: a scratch application-data folder behind a recording
// shell, and the independent implementations of the format (the argon2 command-line tool
// for keys, a small Python reader and writer on python3-cryptography's AES-GCM).
#pragma once

#include <string>
#include <vector>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "support/recording_shell.h"
#include "vault/vault_files.h"

namespace hv::test {

class VaultFolder {
 public:
  VaultFolder() : shell(std::make_shared<RecordingShell>(tmp.path() / "data", tmp.path() / "temp")) {
    (void)app_data_dir(*shell);
  }
  std::filesystem::path dir() const { return tmp.path() / "data"; }
  std::filesystem::path vault() const { return dir() / "vault.json.enc"; }
  std::filesystem::path sibling(std::string_view ext) const { return vault_sibling(vault(), ext); }
  std::filesystem::path guard() const { return dir() / "vault.guard.json"; }

  TempDir tmp{"halvaran-vault"};
  std::shared_ptr<RecordingShell> shell;
};

inline std::string file_text(const std::filesystem::path& p) { return read_text_file(p); }
inline Bytes file_bytes(const std::filesystem::path& p) {
  auto s = read_text_file(p);
  return Bytes(s.begin(), s.end());
}

// The key as the argon2 tool derives it with the container's parameters (hex). The tool
// takes the password on standard input and the salt as an argument.
inline std::string argon2_tool_key(const std::string& password, const std::string& salt) {
  ProcessOptions o;
  o.stdin_data = password;
  auto r = run_checked({"argon2", salt, "-id", "-v", "13", "-t", "3", "-m", "16", "-p", "4", "-l", "32", "-r"}, o);
  auto hex = r.out;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

inline constexpr const char* kPythonOpen = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
assert data[:8] == b'ZARVAULT' and data[8] == 1
sys.stdout.buffer.write(AESGCM(key).decrypt(data[25:37], data[37:], None))
)";

inline constexpr const char* kPythonSeal = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
salt = sys.argv[2].encode()
assert len(salt) == 16
nonce = os.urandom(12)
body = AESGCM(key).encrypt(nonce, sys.stdin.buffer.read(), None)
open(sys.argv[3], 'wb').write(b'ZARVAULT' + bytes([1]) + salt + nonce + body)
)";

// The plaintext of a container file, decrypted by the Python reader with a hex key.
inline std::string python_open(const std::string& key_hex, const std::filesystem::path& file) {
  return run_checked({"python3", "-c", kPythonOpen, key_hex, file.string()}).out;
}
// A container sealed by the Python writer.
inline void python_seal(const std::string& key_hex, const std::string& salt, const std::string& plaintext,
                        const std::filesystem::path& out) {
  ProcessOptions o;
  o.stdin_data = plaintext;
  run_checked({"python3", "-c", kPythonSeal, key_hex, salt, out.string()}, o);
}

}  // namespace hv::test
