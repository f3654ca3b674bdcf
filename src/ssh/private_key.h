// Decoding private keys, for public-key login and for the key commands alike: OpenSSH text
// through our own codec (ssh/openssh_key.h), PEM and PKCS#8 through OpenSSL via libssh,
// encrypted or not, from a text or from a file. Both callers go through `decode_key_text`,
// so they never disagree about a key. The key text and the passphrase stay in wiping
// buffers; libssh never prompts on a terminal for a missing passphrase. Decoding a
// protected key runs a slow key derivation: callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "ssh/openssh_key.h"
#include "lib/app_error.h"
#include "lib/encoding.h"
#include "lib/secure_buffer.h"

namespace hv {

struct Credentials;
using AuthParams = Credentials;

struct SshKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

// A decoded private key: libssh's handle for signing and what is shown of the key.
struct DecodedKey {
  SshKey key;             // null for a key libssh cannot sign with (security-key keys)
  Bytes public_blob;
  std::string algorithm;  // the key type as the public blob states it
  std::string comment;    // empty when the form has none (PEM, PKCS#8)
  bool encrypted = false; // the text is protected by a passphrase
};

// The one key decoder. A present passphrase is used even when it is empty.
Expected<DecodedKey, KeyDecodeError> decode_key_text(const SecureString& text,
                                                     const std::optional<SecureString>& passphrase);

// Key files are small; the cap keeps a wrong path (a disk image) from being read whole.
inline constexpr std::uint64_t kMaxKeyFileBytes = 1 << 20;
// The text of a key file: a regular file only, at most kMaxKeyFileBytes, in a wiping buffer.
// Failures are the system's (Io), or the size sentence.
AppResult<SecureString> read_key_file_text(const std::filesystem::path& path);

// For login: a `Key` error on failure; its message says whether a passphrase was missing
// or wrong.
AppResult<SshKey> decode_private_key(const SecureString& text, const std::optional<SecureString>& passphrase);
AppResult<SshKey> read_private_key_file(const std::string& path, const std::optional<SecureString>& passphrase);

// The key of the key method: `privateKey` when present, else the file at `privateKeyPath`
// when present. nullopt when neither is given.
std::optional<AppResult<SshKey>> load_key(const AuthParams& params);
// The key the password method tries first: absent when none is given or it cannot be used.
SshKey load_optional_key(const AuthParams& params);

}  // namespace hv
