// GeneratedKey records: rendering a key's public line and fingerprint, the three reading
// failures in the user's words, and making a new Ed25519 key.
#include "keys/key_record.h"

#include <openssl/sha.h>

#include "ssh/openssh_key.h"
#include "lib/path_name.h"
#include "lib/wire.h"
#include "ssh/private_key.h"

namespace hv {

OrderedJson to_json(const GeneratedKey& k) {
  OrderedJson j = OrderedJson::object();
  j["privateKey"] = std::string(k.private_key.data(), k.private_key.size());
  j["publicKey"] = k.public_key;
  j["fingerprint"] = k.fingerprint;
  j["algorithm"] = k.algorithm;
  j["comment"] = k.comment;
  j["encrypted"] = k.encrypted;
  j["suggestedName"] = k.suggested_name;
  return j;
}

// The 32 digest bytes make ten groups of three (40 characters) and a last group of two bytes (3
// characters), which is why the unpadded text has 43 characters.
std::string key_fingerprint(std::span<const std::uint8_t> public_blob) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(public_blob.data(), public_blob.size(), digest);
  return "SHA256:" + base64_encode(std::span<const std::uint8_t>(digest), B64::StandardUnpadded);
}

// Both load_private_key and generate_key finish here, so imported and new keys get their public
// line and fingerprint the same way. Neither caller's protection state is known here; each sets
// `encrypted` on the record it gets back.
AppResult<GeneratedKey> render_public_key(std::span<const std::uint8_t> public_blob, std::string_view comment,
                                          SecureString private_text, std::string suggested_name) {
  // The algorithm is the name the blob begins with.
  WireReader blob(public_blob);
  auto type = blob.text();
  // An empty name is refused as well, since the public line would then start with a space instead
  // of a type.
  if (!type || type->empty())
    return unexpected(AppError::other("Public key could not be rendered: the public key blob is malformed"));
  std::string algorithm = utf8_lossy(*type);
  GeneratedKey k;
  // The Base64 covers the whole blob, including the algorithm name just read from it.
  k.public_key = algorithm + " " + base64_encode(public_blob);
  // Without a comment no separator is added, so the line ends right after the Base64.
  if (!comment.empty()) k.public_key += " " + std::string(comment);
  k.fingerprint = key_fingerprint(public_blob);
  k.algorithm = std::move(algorithm);
  k.comment = std::string(comment);
  k.private_key = std::move(private_text);
  k.suggested_name = std::move(suggested_name);
  return k;
}

AppResult<GeneratedKey> load_private_key(SecureString text, std::string suggested_name,
                                         const std::optional<SecureString>& passphrase) {
  // Decoding must come before the record is built: `text` is moved into the record below and can't
  // be read after that.
  auto decoded = decode_key_text(text, passphrase);
  if (!decoded) {
    switch (decoded.error().kind) {
      case KeyDecodeError::Kind::PassphraseRequired:
        return unexpected(AppError::other("passphrase-required: This key is protected with a passphrase."));
      case KeyDecodeError::Kind::WrongPassphrase:
        return unexpected(AppError::other("Wrong passphrase for this key."));
      // The two passphrase cases have fixed sentences; this one leaves the switch so that the
      // decoder's own description reaches the user.
      case KeyDecodeError::Kind::Unreadable: break;
    }
    return unexpected(AppError::other("Key could not be read: " + decoded.error().description));
  }
  auto record = render_public_key(decoded->public_blob, decoded->comment, std::move(text), std::move(suggested_name));
  if (record) record->encrypted = decoded->encrypted;
  return record;
}

// The path is random seed, key pair, private-key text, then the same record an import gives. Each
// step can fail, and its error returns before the next one starts.
AppResult<GeneratedKey> generate_key(std::string_view comment, const std::optional<SecureString>& passphrase) {
  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  auto pair = ed25519_from_seed(seed);
  // Wiped before the pair is checked, so the seed doesn't stay in this array on the failure path
  // either.
  wipe(seed.data(), seed.size());
  if (!pair) return unexpected(AppError::other("Key could not be written: the Ed25519 key could not be made"));
  std::string trimmed(trim_unicode(comment));
  // A present but empty passphrase counts as none here, and the encoder then gets a null pointer.
  // load_private_key differs: it hands the optional on as it came.
  const bool protect = passphrase && !passphrase->empty();
  auto text = encode_openssh_private_key(pair->public_blob, pair->private_fields, trimmed, protect ? &*passphrase : nullptr);
  if (!text) return unexpected(AppError::other((protect ? "Key could not be encrypted: " : "Key could not be written: ") + text.error()));
  auto record = render_public_key(pair->public_blob, trimmed, std::move(*text), "Generated key");
  if (record) record->encrypted = protect;
  return record;
}

// The lossy conversion keeps the name valid UTF-8 even when the file name's bytes are not, as the
// JSON answer needs.
std::string suggested_name_for(std::string_view path) {
  auto last = last_path_component(path);
  return last ? utf8_lossy(*last) : "Imported key";
}

}  // namespace hv
