// Private keys: OpenSSH texts are read by our own codec and handed to libssh re-encoded
// without protection (in wiping memory only), so libssh never runs bcrypt itself and the
// rounds bound and the comment are ours. PEM and PKCS#8 go to OpenSSL's PEM reader through
// libssh, which takes both traditional ("BEGIN RSA/EC PRIVATE KEY", with DEK-Info
// encryption) and PKCS#8 ("BEGIN PRIVATE KEY", "BEGIN ENCRYPTED PRIVATE KEY").
#include "ssh/private_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/fs_util.h"
#include "lib/wire.h"
#include "ssh/auth.h"

namespace hv {
namespace {

using Kind = KeyDecodeError::Kind;

// Without a passphrase libssh would let OpenSSL ask on the controlling terminal, which a
// desktop program has not got (and a test would hang on). Refusing makes it fail instead.
int refuse_passphrase_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

bool pem_encrypted(std::string_view text) {
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

SshKey import_unprotected(const SecureString& text) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase_prompt, nullptr, &key) != SSH_OK) {
    if (key) ssh_key_free(key);
    return nullptr;
  }
  return SshKey(key);
}

// The public blob of a libssh key; empty when libssh cannot write it.
Bytes public_blob_of(ssh_key key) {
  ssh_key pub = nullptr;
  Bytes out;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) return out;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) == SSH_OK && b64) {
    if (auto blob = base64_decode(b64)) out = std::move(*blob);
  }
  ssh_string_free_char(b64);
  ssh_key_free(pub);
  return out;
}

std::string blob_type(const Bytes& blob) {
  WireReader r(std::span<const std::uint8_t>(blob.data(), blob.size()));
  auto type = r.text();
  return type ? *type : std::string();
}

Expected<DecodedKey, KeyDecodeError> decode_openssh(const SecureString& text, const std::optional<SecureString>& passphrase) {
  auto parsed = decode_openssh_private_key(std::string_view(text.data(), text.size()), passphrase);
  if (!parsed) return unexpected(std::move(parsed).error());
  auto plain = encode_openssh_private_key(parsed->public_blob, parsed->private_fields, parsed->comment);
  if (!plain) return unexpected(KeyDecodeError{Kind::Unreadable, std::move(plain).error()});
  // libssh 0.10 takes no security-key key from a text; such a key is still described, but
  // a login cannot use it (nor could it without the token).
  SshKey key = import_unprotected(*plain);
  return DecodedKey{std::move(key), std::move(parsed->public_blob), std::move(parsed->algorithm),
                    std::move(parsed->comment), parsed->encrypted};
}

// libssh 0.10 decodes an Ed25519 key in PEM or PKCS#8 form without its public half, so it
// can neither name nor use it. OpenSSL decodes such a key completely; re-encoding it in the
// OpenSSH form (unprotected, in wiping memory only) gives libssh a key it can use.
SshKey ed25519_via_openssh(const SecureString& text, const std::optional<SecureString>& passphrase) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return nullptr;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                           const_cast<char*>(passphrase ? passphrase->c_str() : ""));
  BIO_free(bio);
  if (!pkey) return nullptr;
  std::uint8_t seed[32];
  std::size_t seed_len = sizeof seed;
  bool got = EVP_PKEY_base_id(pkey) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_private_key(pkey, seed, &seed_len) == 1 &&
             seed_len == sizeof seed;
  EVP_PKEY_free(pkey);
  std::optional<Ed25519Key> pair;
  if (got) pair = ed25519_from_seed(std::span<const std::uint8_t, 32>(seed));
  wipe(seed, sizeof seed);
  if (!pair) return nullptr;
  auto plain = encode_openssh_private_key(pair->public_blob, pair->private_fields, "");
  return plain ? import_unprotected(*plain) : nullptr;
}

Expected<DecodedKey, KeyDecodeError> decode_pem(const SecureString& text, const std::optional<SecureString>& passphrase) {
  const bool encrypted = pem_encrypted(std::string_view(text.data(), text.size()));
  ssh_key raw = nullptr;
  int rc = passphrase ? ssh_pki_import_privkey_base64(text.c_str(), passphrase->c_str(), nullptr, nullptr, &raw)
                      : ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase_prompt, nullptr, &raw);
  SshKey key(rc == SSH_OK ? raw : nullptr);
  if (rc != SSH_OK && raw) ssh_key_free(raw);
  if (!key) {
    if (encrypted && !passphrase) return unexpected(KeyDecodeError{Kind::PassphraseRequired, "the key is protected with a passphrase"});
    if (encrypted) return unexpected(KeyDecodeError{Kind::WrongPassphrase, "wrong passphrase"});
    return unexpected(KeyDecodeError{Kind::Unreadable, "not an OpenSSH, PEM or PKCS#8 private key"});
  }
  Bytes blob = public_blob_of(key.get());
  if (blob.empty() && ssh_key_type(key.get()) == SSH_KEYTYPE_ED25519) {
    key = ed25519_via_openssh(text, passphrase);
    if (key) blob = public_blob_of(key.get());
  }
  if (!key || blob.empty()) return unexpected(KeyDecodeError{Kind::Unreadable, "the public half of the key could not be derived"});
  std::string algorithm = blob_type(blob);
  return DecodedKey{std::move(key), std::move(blob), std::move(algorithm), std::string(), encrypted};
}

}  // namespace

Expected<DecodedKey, KeyDecodeError> decode_key_text(const SecureString& text,
                                                     const std::optional<SecureString>& passphrase) {
  std::string_view view(text.data(), text.size());
  if (is_openssh_private_key(view)) return decode_openssh(text, passphrase);
  // libssh recognises a PEM text only at its very start; a pasted key often comes with a
  // line end or spaces before it.
  auto start = view.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || start == 0) return decode_pem(text, passphrase);
  return decode_pem(SecureString(view.substr(start)), passphrase);
}

AppResult<SecureString> read_key_file_text(const std::filesystem::path& path) {
  auto text = read_secret_file(path, kMaxKeyFileBytes);
  if (text && text->size() > kMaxKeyFileBytes)
    return unexpected(AppError::io("the file is larger than 1 MiB, too large for a key file"));
  return text;
}

AppResult<SshKey> decode_private_key(const SecureString& text, const std::optional<SecureString>& passphrase) {
  auto decoded = decode_key_text(text, passphrase);
  if (decoded && decoded->key) return std::move(decoded->key);
  if (decoded)
    return unexpected(AppError::key("Keys of the type \u201c" + decoded->algorithm + "\u201d cannot be used to log in here"));
  switch (decoded.error().kind) {
    case Kind::PassphraseRequired: return unexpected(AppError::key("The key is encrypted and no passphrase was given"));
    case Kind::WrongPassphrase: return unexpected(AppError::key("The key could not be decrypted: wrong passphrase"));
    case Kind::Unreadable: break;
  }
  return unexpected(AppError::key("Could not decode the private key (" + decoded.error().description + ")"));
}

AppResult<SshKey> read_private_key_file(const std::string& path, const std::optional<SecureString>& passphrase) {
  auto text = read_key_file_text(path);
  if (!text) return unexpected(AppError::key("Cannot read " + path + ": " + text.error().message()));
  return decode_private_key(*text, passphrase);
}

namespace {
bool blank(std::string_view s) { return trim_unicode(s).empty(); }
}  // namespace

std::optional<AppResult<SshKey>> load_key(const AuthParams& p) {
  if (p.private_key && !blank(std::string_view(p.private_key->data(), p.private_key->size())))
    return decode_private_key(*p.private_key, p.passphrase);
  if (p.private_key_path && !blank(*p.private_key_path))
    return read_private_key_file(*p.private_key_path, p.passphrase);
  return std::nullopt;
}

SshKey load_optional_key(const AuthParams& params) {
  auto key = load_key(params);
  if (!key || !*key) return nullptr;
  return std::move(**key);
}

}  // namespace hv
