#include "updater/minisign.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "lib/encoding.h"

namespace hv {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Settings carry the files as Base64 of their text; a file's own text begins with its
// untrusted comment.
std::string unwrap(std::string_view text) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  if (text.find('\n') == std::string_view::npos) {
    if (auto raw = base64_decode(text)) {
      std::string_view decoded = as_chars(*raw);
      if (decoded.starts_with("untrusted comment:")) return std::string(decoded);
    }
  }
  return std::string(text);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view msg, const std::uint8_t* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

Expected<std::string, std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return unexpected(std::string("BLAKE2b-512 is not available"));
  return std::string(reinterpret_cast<char*>(out), 64);
}

}  // namespace

Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string file = unwrap(text);
  auto lines = lines_of(file);
  std::string_view key_line;
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) {
    if (lines.size() < 2) return unexpected(std::string("the public key has no key line"));
    key_line = trim(lines[1]);
  } else {
    key_line = trim(file);
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42) return unexpected(std::string("the public key is not a minisign public key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return unexpected(std::string("the public key's algorithm is not Ed25519"));
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                   const MinisignPublicKey& key) {
  std::string file = unwrap(signature);
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(trim(lines[1]));
  if (!sig || sig->size() != 74) return unexpected(std::string("the signature is not a minisign signature"));
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else return unexpected(std::string("the signature's algorithm is not supported"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return unexpected(std::string("the signature was made with another key"));

  std::string message;
  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return unexpected(digest.error());
    message = std::move(*digest);
  } else {
    message.assign(data);
  }
  if (!ed25519_verify(key.key, message, sig->data() + 10))
    return unexpected(std::string("the signature does not match the file"));

  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return unexpected(std::string("the signature's global signature is damaged"));
  std::string signed_comment(reinterpret_cast<const char*>(sig->data() + 10), 64);
  signed_comment.append(trusted);
  if (!ed25519_verify(key.key, signed_comment, global->data()))
    return unexpected(std::string("the signature's trusted comment was altered"));
  return std::string(trusted);
}

}  // namespace hv
