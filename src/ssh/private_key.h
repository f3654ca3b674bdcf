// Decoding private keys for public-key login: OpenSSH, PEM and PKCS#8 text, encrypted or
// not, from a text or from a file. The key text and the passphrase stay in wiping buffers;
// libssh never prompts on a terminal for a missing passphrase.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "lib/app_error.h"
#include "lib/secure_buffer.h"

namespace hv {

struct AuthParams;

struct SshKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

// A `Key` error on failure; its message says whether a passphrase was missing or wrong.
AppResult<SshKey> decode_private_key(const SecureString& text, const std::optional<SecureString>& passphrase);
AppResult<SshKey> read_private_key_file(const std::string& path, const std::optional<SecureString>& passphrase);

// The key of the key method: `privateKey` when present, else the file at `privateKeyPath`
// when present. nullopt when neither is given.
std::optional<AppResult<SshKey>> load_key(const AuthParams& params);
// The key the password method tries first: absent when none is given or it cannot be used.
SshKey load_optional_key(const AuthParams& params);

}  // namespace hv
