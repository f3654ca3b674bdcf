// The openssh-key-v1 codec. The file holds a magic text, the cipher and KDF names with the
// KDF's salt and rounds, the public blob of its one key and the key section: two equal check
// words, the key type with its private fields, the comment and padding 1, 2, 3... to the
// cipher's block size; with a passphrase that section is encrypted under key and IV from
// bcrypt_pbkdf. Every field is read through WireReader, so a short or lying length fails.
#include "ssh/openssh_key.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "ssh/bcrypt_pbkdf.h"
#include "lib/wire.h"

namespace hv {
namespace {

constexpr std::string_view kMagic("openssh-key-v1\0", 15);
constexpr std::size_t kLineWidth = 70;

struct Cipher {
  std::string_view name;
  const EVP_CIPHER* (*evp)();  // null for "none"
  std::size_t key_len;
  std::size_t iv_len;
  std::size_t block;
  std::size_t tag_len;  // GCM: the tag follows the key section
};

constexpr std::array kCiphers = {
    Cipher{"none", nullptr, 0, 0, 8, 0},
    Cipher{"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    Cipher{"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    Cipher{"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    Cipher{"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    Cipher{"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    Cipher{"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    Cipher{"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    Cipher{"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

const Cipher* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

// The private fields of each key type: 'S' a string (mpints are strings on the wire), 'B'
// one byte; `public_fields` lists, in order, the fields that make up the public blob after
// the type name.
struct KeyLayout {
  std::string_view type;
  std::string_view fields;
  std::string_view public_fields;  // indices into `fields`, as digits
};

constexpr std::array kLayouts = {
    KeyLayout{"ssh-ed25519", "SS", "0"},
    KeyLayout{"ssh-rsa", "SSSSSS", "10"},  // n e d iqmp p q; the blob holds e, then n
    KeyLayout{"ssh-dss", "SSSSS", "0123"},
    KeyLayout{"ecdsa-sha2-nistp256", "SSS", "01"},
    KeyLayout{"ecdsa-sha2-nistp384", "SSS", "01"},
    KeyLayout{"ecdsa-sha2-nistp521", "SSS", "01"},
    // Security-key keys: curve or public key, application, flags, key handle, reserved.
    KeyLayout{"sk-ecdsa-sha2-nistp256@openssh.com", "SSSBSS", "012"},
    KeyLayout{"sk-ssh-ed25519@openssh.com", "SSBSS", "01"},
};

const KeyLayout* find_layout(std::string_view type) {
  for (const auto& l : kLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

using Failure = KeyDecodeError;
using Kind = KeyDecodeError::Kind;

Failure unreadable(std::string description) { return Failure{Kind::Unreadable, std::move(description)}; }

std::string curly_quoted(std::string_view name) { return "\u201c" + utf8_lossy(name) + "\u201d"; }

// The Base64 body between the markers, decoded.
Expected<SecureBytes, Failure> unarmour(std::string_view text) {
  auto begin = text.find(kOpensshKeyBegin);
  if (begin == std::string_view::npos) return unexpected(unreadable("the text has no OpenSSH begin line"));
  auto body_start = begin + kOpensshKeyBegin.size();
  auto end = text.find(kOpensshKeyEnd, body_start);
  if (end == std::string_view::npos) return unexpected(unreadable("the OpenSSH key text has no end line"));
  SecureString b64;
  b64.reserve(end - body_start);
  for (char c : text.substr(body_start, end - body_start))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  auto raw = base64_decode_secure(std::string_view(b64.data(), b64.size()));
  if (!raw) return unexpected(unreadable("the Base64 body of the key is malformed"));
  return std::move(*raw);
}

// Runs the key section through the cipher in place. For GCM, `tag` is checked when
// decrypting and filled when encrypting. False when the cipher fails (a GCM tag mismatch).
bool run_cipher(const Cipher& c, std::span<const std::uint8_t> key_iv, std::span<std::uint8_t> data,
                std::span<std::uint8_t> tag, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const std::uint8_t* key = key_iv.data();
  const std::uint8_t* iv = key_iv.data() + c.key_len;
  if (EVP_CipherInit_ex(ctx.get(), c.evp(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return false;
  if (c.tag_len && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(c.iv_len), nullptr) != 1)
    return false;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, -1) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  if (!data.empty() && EVP_CipherUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  if (c.tag_len && !encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(c.tag_len), tag.data()) != 1)
    return false;
  std::uint8_t final_block[32];
  int fn = 0;
  if (EVP_CipherFinal_ex(ctx.get(), final_block, &fn) != 1 || fn != 0) return false;
  if (c.tag_len && encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(c.tag_len), tag.data()) != 1)
    return false;
  return true;
}

// The cipher's key and IV from the passphrase, as one bcrypt_pbkdf output.
bool derive(const Cipher& c, const SecureString& passphrase, std::span<const std::uint8_t> salt, std::uint32_t rounds,
            SecureBytes& key_iv) {
  key_iv.assign(c.key_len + c.iv_len, 0);
  return bcrypt_pbkdf(as_bytes(std::string_view(passphrase.data(), passphrase.size())), salt, rounds, key_iv);
}

// Reads the type and private fields of the key section's one key; fills the key's
// algorithm, private fields and the public blob they imply.
Expected<Bytes, Failure> read_private_fields(WireReader& r, std::span<const std::uint8_t> section,
                                             OpensshPrivateKey& key) {
  std::size_t start = section.size() - r.remaining();
  auto type = r.text();
  if (!type) return unexpected(unreadable("the key section is cut short"));
  const KeyLayout* layout = find_layout(*type);
  if (!layout) return unexpected(unreadable("the key type " + curly_quoted(*type) + " is not supported"));
  std::vector<std::span<const std::uint8_t>> fields;
  for (char kind : layout->fields) {
    if (kind == 'S') {
      auto s = r.str();
      if (!s) return unexpected(unreadable("the key section is cut short"));
      fields.push_back(*s);
    } else {
      auto b = r.raw(1);
      if (!b) return unexpected(unreadable("the key section is cut short"));
      fields.push_back(*b);
    }
  }
  std::size_t end = section.size() - r.remaining();
  key.algorithm = *type;
  key.private_fields.assign(section.begin() + static_cast<std::ptrdiff_t>(start),
                            section.begin() + static_cast<std::ptrdiff_t>(end));
  WireWriter pub;
  pub.str(*type);
  for (char index : layout->public_fields) pub.str(fields[static_cast<std::size_t>(index - '0')]);

  if (key.algorithm == "ssh-ed25519") {
    // The private field is the seed followed by the public key; both must agree with it.
    if (fields[0].size() != 32 || fields[1].size() != 64 ||
        !std::equal(fields[0].begin(), fields[0].end(), fields[1].begin() + 32))
      return unexpected(unreadable("the Ed25519 key fields are malformed"));
    auto derived = ed25519_from_seed(std::span<const std::uint8_t, 32>(fields[1].data(), 32));
    if (!derived || derived->public_blob != pub.bytes())
      return unexpected(unreadable("the private half does not match the public key"));
  }
  return pub.take();
}

}  // namespace

bool is_openssh_private_key(std::string_view text) { return text.find(kOpensshKeyBegin) != std::string_view::npos; }

Expected<OpensshPrivateKey, KeyDecodeError> decode_openssh_private_key(std::string_view text,
                                                                       const std::optional<SecureString>& passphrase) {
  auto raw = unarmour(text);
  if (!raw) return unexpected(std::move(raw).error());
  WireReader r(std::span<const std::uint8_t>(raw->data(), raw->size()));
  auto magic = r.raw(kMagic.size());
  if (!magic || as_chars(*magic) != kMagic) return unexpected(unreadable("the key does not begin with the OpenSSH magic text"));
  auto cipher_name = r.text();
  auto kdf_name = r.text();
  auto kdf_options = r.str();
  auto count = r.u32();
  if (!r.ok()) return unexpected(unreadable("the key header is cut short"));
  if (*count != 1) return unexpected(unreadable(fmt::format("the file holds {} keys instead of one", *count)));
  auto public_blob = r.str();
  auto sealed = r.str();
  if (!r.ok()) return unexpected(unreadable("the key is cut short"));

  const Cipher* cipher = find_cipher(*cipher_name);
  if (!cipher) return unexpected(unreadable("the key is protected with the cipher " + curly_quoted(*cipher_name) + ", which cannot be read here"));
  const bool encrypted = cipher->evp != nullptr;
  if (*kdf_name != (encrypted ? "bcrypt" : "none"))
    return unexpected(unreadable("the key derivation " + curly_quoted(*kdf_name) + " is not supported with the cipher " +
                                 curly_quoted(*cipher_name)));
  std::span<const std::uint8_t> tag;
  if (cipher->tag_len) {
    auto t = r.raw(cipher->tag_len);
    if (!t) return unexpected(unreadable("the key is cut short"));
    tag = *t;
  }
  if (!r.at_end()) return unexpected(unreadable("the key has data after its end"));
  if (sealed->size() % cipher->block != 0)
    return unexpected(unreadable("the key section is not a whole number of cipher blocks"));

  SecureBytes section(sealed->begin(), sealed->end());
  if (encrypted) {
    WireReader opts(*kdf_options);
    auto salt = opts.str();
    auto rounds = opts.u32();
    if (!opts.at_end() || salt->empty() || *rounds == 0)
      return unexpected(unreadable("the bcrypt parameters of the key are malformed"));
    if (!passphrase) return unexpected(Failure{Kind::PassphraseRequired, "the key is protected with a passphrase"});
    if (*rounds > kMaxBcryptRounds)
      return unexpected(unreadable(fmt::format(
          "the key asks for {} bcrypt rounds; keys asking for more than {} are refused, as no key tool writes that many",
          *rounds, kMaxBcryptRounds)));
    // bcrypt_pbkdf takes no empty passphrase; no key can be protected with one.
    if (passphrase->empty()) return unexpected(Failure{Kind::WrongPassphrase, "wrong passphrase"});
    SecureBytes key_iv;
    if (!derive(*cipher, *passphrase, *salt, *rounds, key_iv))
      return unexpected(unreadable("the key could not be decrypted"));
    std::array<std::uint8_t, 16> tag_copy{};
    std::copy(tag.begin(), tag.end(), tag_copy.begin());
    if (!run_cipher(*cipher, key_iv, section, std::span(tag_copy.data(), tag.size()), false))
      return unexpected(Failure{Kind::WrongPassphrase, "wrong passphrase"});
  } else if (!kdf_options->empty()) {
    return unexpected(unreadable("an unprotected key carries key derivation parameters"));
  }

  WireReader s(std::span<const std::uint8_t>(section.data(), section.size()));
  auto check1 = s.u32();
  auto check2 = s.u32();
  if (!s.ok()) return unexpected(unreadable("the key section is cut short"));
  if (*check1 != *check2) {
    if (encrypted) return unexpected(Failure{Kind::WrongPassphrase, "wrong passphrase"});
    return unexpected(unreadable("the check words of the key section differ"));
  }
  OpensshPrivateKey key;
  key.encrypted = encrypted;
  auto implied = read_private_fields(s, section, key);
  if (!implied) return unexpected(std::move(implied).error());
  auto comment = s.text();
  if (!comment) return unexpected(unreadable("the key section is cut short"));
  auto padding = s.rest();
  bool padding_ok = padding.size() < cipher->block;
  for (std::size_t i = 0; padding_ok && i < padding.size(); ++i) padding_ok = padding[i] == i + 1;
  if (!padding_ok) return unexpected(unreadable("the padding of the key section is malformed"));
  if (!std::equal(implied->begin(), implied->end(), public_blob->begin(), public_blob->end()))
    return unexpected(unreadable("the private half does not match the public key"));
  key.public_blob.assign(public_blob->begin(), public_blob->end());
  key.comment = utf8_lossy(*comment);
  wipe(comment->data(), comment->size());
  return key;
}

Expected<SecureString, std::string> encode_openssh_private_key(std::span<const std::uint8_t> public_blob,
                                                               std::span<const std::uint8_t> private_fields,
                                                               std::string_view comment,
                                                               const SecureString* passphrase, std::uint32_t rounds) {
  const Cipher& cipher = *find_cipher(passphrase ? "aes256-ctr" : "none");
  std::uint8_t check_bytes[4];
  random_bytes(check_bytes);
  std::uint32_t check = (std::uint32_t(check_bytes[0]) << 24) | (std::uint32_t(check_bytes[1]) << 16) |
                        (std::uint32_t(check_bytes[2]) << 8) | check_bytes[3];
  SecureWireWriter section;
  section.u32(check).u32(check).raw(private_fields).str(comment);
  for (std::uint8_t pad = 1; section.size() % cipher.block != 0; ++pad) section.u8(pad);
  SecureBytes sealed = section.take();

  WireWriter kdf_options;
  if (passphrase) {
    if (passphrase->empty()) return unexpected(std::string("an empty passphrase cannot protect a key"));
    std::uint8_t salt[16];
    random_bytes(salt);
    kdf_options.str(std::span<const std::uint8_t>(salt)).u32(rounds);
    SecureBytes key_iv;
    if (!derive(cipher, *passphrase, salt, rounds, key_iv)) return unexpected(std::string("the key derivation failed"));
    if (!run_cipher(cipher, key_iv, sealed, {}, true)) return unexpected(std::string("the cipher failed"));
  }

  SecureWireWriter file;
  file.raw(kMagic).str(cipher.name).str(passphrase ? "bcrypt" : "none").str(kdf_options.bytes()).u32(1);
  file.str(public_blob).str(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
  const SecureBytes& body = file.bytes();
  std::string b64 = base64_encode(std::span<const std::uint8_t>(body.data(), body.size()));
  SecureString out;
  out.reserve(b64.size() + b64.size() / kLineWidth + kOpensshKeyBegin.size() + kOpensshKeyEnd.size() + 4);
  out.append(kOpensshKeyBegin).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(b64, i, kLineWidth);
    out.push_back('\n');
  }
  out.append(kOpensshKeyEnd).push_back('\n');
  wipe(b64);
  return out;
}

std::optional<Ed25519Key> ed25519_from_seed(std::span<const std::uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!pkey) return std::nullopt;
  std::uint8_t pub[32];
  std::size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1 || pub_len != sizeof pub) return std::nullopt;
  constexpr std::string_view type = "ssh-ed25519";
  Ed25519Key key;
  WireWriter blob;
  blob.str(type).str(std::span<const std::uint8_t>(pub));
  key.public_blob = blob.take();
  SecureWireWriter fields;
  fields.str(type).str(std::span<const std::uint8_t>(pub)).u32(64).raw(seed).raw(std::span<const std::uint8_t>(pub));
  key.private_fields = fields.take();
  return key;
}

}  // namespace hv
