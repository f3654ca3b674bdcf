// bcrypt_pbkdf against python3-bcrypt's kdf, an independent implementation: a table of
// passphrases, salts, rounds and output lengths (48 as a key file uses, and lengths that
// are not a multiple of 32, where the interleaving of blocks shows).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ssh/bcrypt_pbkdf.h"
#include "lib/encoding.h"

namespace hv {
namespace {

// python3-bcrypt is installed for the system interpreter.
std::string python_kdf(const std::string& pass_hex, const std::string& salt_hex, unsigned rounds, std::size_t len) {
  std::string cmd = "/usr/bin/python3 -W ignore -c \"import bcrypt,sys; sys.stdout.write(bcrypt.kdf(bytes.fromhex('" +
                    pass_hex + "'), bytes.fromhex('" + salt_hex + "'), " + std::to_string(len) + ", " +
                    std::to_string(rounds) + ", True).hex())\"";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct KdfCase {
  std::string name;
  std::string pass;
  std::string salt;
  unsigned rounds;
  std::size_t len;
};

class BcryptPbkdf : public ::testing::TestWithParam<KdfCase> {};

TEST_P(BcryptPbkdf, MatchesPythonBcrypt) {
  const auto& c = GetParam();
  std::vector<std::uint8_t> out(c.len);
  ASSERT_TRUE(bcrypt_pbkdf(as_bytes(c.pass), as_bytes(c.salt), c.rounds, out));
  EXPECT_EQ(to_hex(out), python_kdf(to_hex(as_bytes(c.pass)), to_hex(as_bytes(c.salt)), c.rounds, c.len));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BcryptPbkdf,
    ::testing::Values(KdfCase{"KeyFileLength", "correct horse", "0123456789abcdef", 16, 48},
                      KdfCase{"OneRound", "password", "salt", 1, 32},
                      KdfCase{"OneByte", "pw", "saltsaltsaltsalt", 2, 1},
                      KdfCase{"ThirtyThree", "pw", "saltsaltsaltsalt", 3, 33},
                      KdfCase{"Seventy", "long passphrase with spaces and more than seventy-two bytes in it, well over", "s", 4, 70},
                      KdfCase{"SixtyFour", "x", "0123456789abcdef", 8, 64},
                      KdfCase{"Binary", std::string("\x00\xff\x80 ", 4), std::string("\x00\x01", 2), 5, 100}),
    [](const auto& info) { return info.param.name; });

TEST(BcryptPbkdf, RefusesParametersOutsideItsRange) {
  std::vector<std::uint8_t> out(32), huge(1025), none;
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("pw"), as_bytes("salt"), 0, out));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("pw"), {}, 16, out));
  EXPECT_FALSE(bcrypt_pbkdf({}, as_bytes("salt"), 16, out));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("pw"), as_bytes("salt"), 16, huge));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("pw"), as_bytes("salt"), 16, none));
}

}  // namespace
}  // namespace hv
