// Private keys: libssh decodes the OpenSSH form itself and hands PEM and PKCS#8 to
// OpenSSL's PEM reader, which takes both traditional ("BEGIN RSA/EC PRIVATE KEY", with
// DEK-Info encryption) and PKCS#8 ("BEGIN PRIVATE KEY", "BEGIN ENCRYPTED PRIVATE KEY").
#include "ssh/private_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/encoding.h"
#include "lib/wire.h"
#include "ssh/auth.h"

namespace hv {
namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
// Key files are small; a cap keeps a wrong path (a disk image, /dev/zero) from being read whole.
constexpr off_t kMaxKeyFile = 1 << 20;

// Without a passphrase libssh would let OpenSSL ask on the controlling terminal, which a
// desktop program has not got (and a test would hang on). Refusing makes it fail instead.
int refuse_passphrase_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

// Whether the key text is encrypted, to tell a missing or wrong passphrase from a text
// that is no key at all.
bool looks_encrypted(std::string_view text) {
  if (auto begin = text.find(kOpensshBegin); begin != std::string_view::npos) {
    auto body_start = begin + kOpensshBegin.size();
    auto end = text.find(kOpensshEnd, body_start);
    if (end == std::string_view::npos) return false;
    std::string b64;
    for (char c : text.substr(body_start, end - body_start))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
    auto raw = base64_decode(b64);
    wipe(b64);
    if (!raw) return false;
    WireReader r(std::span<const std::uint8_t>(raw->data(), raw->size()));
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    auto m = r.raw(magic.size());
    bool encrypted = false;
    if (m && as_chars(*m) == magic) {
      auto cipher = r.text();
      encrypted = cipher && *cipher != "none";
    }
    wipe(raw->data(), raw->size());
    return encrypted;
  }
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

// libssh 0.10 decodes an Ed25519 key in PEM or PKCS#8 form without its public half, so it
// can neither name nor use it. OpenSSL decodes such a key completely; re-encoding it in the
// OpenSSH form (unencrypted, in wiping memory only) gives libssh a key it can use.
std::optional<SecureString> ed25519_as_openssh(const SecureString& text, const std::optional<SecureString>& passphrase) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                           const_cast<char*>(passphrase ? passphrase->c_str() : ""));
  BIO_free(bio);
  if (!pkey) return std::nullopt;
  std::uint8_t priv[32], pub[32];
  std::size_t priv_len = sizeof priv, pub_len = sizeof pub;
  bool got = EVP_PKEY_base_id(pkey) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_private_key(pkey, priv, &priv_len) == 1 &&
             EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len) == 1 && priv_len == 32 && pub_len == 32;
  EVP_PKEY_free(pkey);
  if (!got) {
    wipe(priv, sizeof priv);
    return std::nullopt;
  }
  SecureBytes blob;
  blob.reserve(512);
  auto u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto raw = [&](const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    blob.insert(blob.end(), b, b + n);
  };
  auto str = [&](const void* p, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    raw(p, n);
  };
  constexpr std::string_view type = "ssh-ed25519";
  raw("openssh-key-v1", 15);  // with its terminating NUL
  str("none", 4);
  str("none", 4);
  str("", 0);
  u32(1);
  u32(static_cast<std::uint32_t>(4 + type.size() + 4 + 32));
  str(type.data(), type.size());
  str(pub, 32);
  std::size_t section_len_at = blob.size();
  u32(0);
  std::size_t section_start = blob.size();
  std::uint32_t check = 0x68766b31;  // the two check words only have to agree
  u32(check);
  u32(check);
  str(type.data(), type.size());
  str(pub, 32);
  u32(64);
  raw(priv, 32);
  raw(pub, 32);
  str("", 0);
  for (std::uint8_t pad = 1; (blob.size() - section_start) % 8 != 0; ++pad) blob.push_back(pad);
  std::uint32_t section_len = static_cast<std::uint32_t>(blob.size() - section_start);
  for (int i = 0; i < 4; ++i) blob[section_len_at + i] = static_cast<std::uint8_t>(section_len >> (24 - 8 * i));
  wipe(priv, sizeof priv);

  std::string b64 = base64_encode(std::span<const std::uint8_t>(blob.data(), blob.size()));
  SecureString out;
  out.reserve(b64.size() + b64.size() / 70 + 80);
  out.append(kOpensshBegin);
  out.push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out.push_back('\n');
  }
  out.append(kOpensshEnd);
  out.push_back('\n');
  wipe(b64);
  return out;
}

bool public_half_missing(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) return true;
  char* b64 = nullptr;
  bool missing = ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK;
  ssh_string_free_char(b64);
  ssh_key_free(pub);
  return missing;
}

}  // namespace

AppResult<SshKey> decode_private_key(const SecureString& text, const std::optional<SecureString>& passphrase) {
  ssh_key key = nullptr;
  int rc = passphrase ? ssh_pki_import_privkey_base64(text.c_str(), passphrase->c_str(), nullptr, nullptr, &key)
                      : ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase_prompt, nullptr, &key);
  if (rc == SSH_OK && key) {
    if (ssh_key_type(key) != SSH_KEYTYPE_ED25519 || !public_half_missing(key)) return SshKey(key);
    ssh_key_free(key);
    key = nullptr;
    auto converted = ed25519_as_openssh(text, passphrase);
    if (converted && ssh_pki_import_privkey_base64(converted->c_str(), nullptr, refuse_passphrase_prompt, nullptr,
                                                   &key) == SSH_OK && key)
      return SshKey(key);
    if (key) ssh_key_free(key);
    return unexpected(AppError::key("Could not decode the Ed25519 private key"));
  }
  if (key) ssh_key_free(key);
  if (looks_encrypted(std::string_view(text.data(), text.size()))) {
    if (!passphrase) return unexpected(AppError::key("The key is encrypted and no passphrase was given"));
    return unexpected(AppError::key("The key could not be decrypted: wrong passphrase"));
  }
  return unexpected(AppError::key("Could not decode the private key (not an OpenSSH, PEM or PKCS#8 private key)"));
}

AppResult<SshKey> read_private_key_file(const std::string& path, const std::optional<SecureString>& passphrase) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(AppError::key("Cannot read " + path + ": " + AppError::io_errno(errno).message()));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFile) {
    int err = errno;
    bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return unexpected(AppError::key("Cannot read " + path + ": not a regular file"));
    if (st.st_size > kMaxKeyFile) return unexpected(AppError::key("Cannot read " + path + ": too large for a key file"));
    return unexpected(AppError::key("Cannot read " + path + ": " + AppError::io_errno(err).message()));
  }
  SecureString text;
  text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      wipe(buf, sizeof buf);
      ::close(fd);
      return unexpected(AppError::key("Cannot read " + path + ": " + AppError::io_errno(err).message()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxKeyFile)) break;
  }
  wipe(buf, sizeof buf);
  ::close(fd);
  return decode_private_key(text, passphrase);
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
