// bcrypt_pbkdf: the key derivation that protects OpenSSH private keys ("bcrypt" in the key
// file). SHA-512 of the passphrase and of the salt feed a Blowfish key schedule made costly
// the way bcrypt makes it, once per round; the output bytes are spread over the blocks so
// that every block costs all rounds. No Debian library offers it and OpenSSL lacks the
// Blowfish key schedule it needs, so it lives here.
#pragma once

#include <cstdint>
#include <span>

namespace hv {

// Fills `out` (1 to 1,024 bytes) from the passphrase and the salt with `rounds` rounds
// (at least 1). Returns false for parameters outside those ranges, an empty passphrase or
// an empty salt (an empty passphrase means an unprotected key in the OpenSSH tools).
// The time taken grows with rounds times the number of 32-byte blocks of `out`.
bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> out);

}  // namespace hv
