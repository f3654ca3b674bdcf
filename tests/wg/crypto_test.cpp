// The WireGuard primitives against published vectors and against python3-cryptography,
// hashlib and PyNaCl on random inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "wg/crypto.h"

namespace hv::wg {
namespace {

// Each turn reads two digits, so an odd last digit is dropped: "abc" gives the single byte 0xab.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  // The text must decode to at most N bytes, because the copy below writes every decoded byte into
  // the array. A shorter text leaves the tail zero.
  auto v = unhex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}
std::string hex(ByteView b) { return to_hex(b); }
std::vector<std::uint8_t> random_vec(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_bytes(v);
  return v;
}
template <std::size_t N>
std::array<std::uint8_t, N> random_arr() {
  std::array<std::uint8_t, N> a{};
  random_bytes(a);
  return a;
}

TEST(WgCrypto, X25519MatchesRfc7748) {
  auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob_pub = arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes32 pub{}, shared{};
  ASSERT_TRUE(x25519_public(alice, pub));
  EXPECT_EQ(hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_TRUE(x25519(alice, bob_pub, shared));
  EXPECT_EQ(hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(WgCrypto, X25519RefusesLowOrderPoint) {
  Bytes32 zero{}, out{};
  auto priv = random_arr<32>();
  // An all-zero peer key is a low-order point: the shared secret would be zero whatever the
  // private key, so the call has to report failure.
  EXPECT_FALSE(x25519(priv, zero, out));
  EXPECT_EQ(out, Bytes32{});
}

TEST(WgCrypto, Blake2sMatchesRfc7693) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(blake2s({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as one concatenation.
  const std::uint8_t a[] = {'a'}, bc[] = {'b', 'c'};
  EXPECT_EQ(blake2s({a, bc}), blake2s({abc}));
}

TEST(WgCrypto, AeadOpenRefusesTamperedMessages) {
  auto key = random_arr<32>();
  auto plain = random_vec(100), ad = random_vec(32);
  // Sealing appends the tag to the ciphertext, so the sealed buffer is kAeadTag bytes longer than
  // the 100 of plaintext. Opening writes the plaintext alone.
  std::vector<std::uint8_t> sealed(plain.size() + kAeadTag), opened(plain.size());
  ASSERT_TRUE(aead_seal(key, 7, plain, ad, sealed.data()));
  ASSERT_TRUE(aead_open(key, 7, sealed, ad, opened.data()));
  EXPECT_EQ(opened, plain);
  // This runs before the bit is flipped, so the counter is the one thing that differs from the
  // successful open. It feeds the nonce, and the tag then no longer matches.
  EXPECT_FALSE(aead_open(key, 8, sealed, ad, opened.data())) << "wrong counter";
  sealed[3] ^= 1;
  EXPECT_FALSE(aead_open(key, 7, sealed, ad, opened.data())) << "flipped bit";
  // The buffer held the real plaintext after the first open, so a refusal has to overwrite it with
  // zeros and not just return false.
  EXPECT_EQ(opened, std::vector<std::uint8_t>(plain.size(), 0)) << "nothing of a forgery is left";

  // The extended variant takes a whole 24-byte nonce from the caller in place of a counter.
  Bytes24 nonce = random_arr<24>();
  std::vector<std::uint8_t> xs(plain.size() + kAeadTag);
  ASSERT_TRUE(xaead_seal(key, nonce, plain, ad, xs.data()));
  ASSERT_TRUE(xaead_open(key, nonce, xs, ad, opened.data()));
  EXPECT_EQ(opened, plain);
  // The last byte belongs to the tag, whereas the flip above hit the ciphertext. Both have to be
  // refused.
  xs.back() ^= 0x80;
  EXPECT_FALSE(xaead_open(key, nonce, xs, ad, opened.data()));
}

// Random inputs of every primitive, answered by the independent implementations in one run.
TEST(WgCrypto, AgreesWithIndependentImplementations) {
  // The request for the Python script and our own answer in hex. Answers are matched to requests
  // by position, so both stay together in one list until the script has run.
  struct Case {
    nlohmann::json op;
    std::string ours;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 8; ++i) {
    auto priv = random_arr<32>(), other = random_arr<32>();
    Bytes32 pub{}, other_pub{}, shared{};
    ASSERT_TRUE(x25519_public(priv, pub));
    ASSERT_TRUE(x25519_public(other, other_pub));
    ASSERT_TRUE(x25519(priv, other_pub, shared));
    cases.push_back({{{"op", "x25519_public"}, {"priv", hex(priv)}}, hex(pub)});
    cases.push_back({{{"op", "x25519"}, {"priv", hex(priv)}, {"pub", hex(other_pub)}}, hex(shared)});

    std::size_t len = std::size_t(i) * 37;  // 0 .. 259 bytes: empty, within and across blocks
    auto data = random_vec(len);
    cases.push_back({{{"op", "blake2s"}, {"data", hex(data)}}, hex(blake2s({data}))});
    auto key = random_arr<32>();
    cases.push_back({{{"op", "blake2s_mac"}, {"key", hex(key)}, {"data", hex(data)}}, hex(blake2s_mac(key, data))});
    cases.push_back({{{"op", "hmac"}, {"key", hex(key)}, {"data", hex(data)}}, hex(hmac_blake2s(key, {data}))});

    // The set byte moves up one place each round: 1 gives 0x100, 2 gives 0x20000, 6 gives 6 << 48.
    // A wrong byte order or a counter cut to 32 bits would therefore show. Round 7 uses 2^64 - 2,
    // close to the top of the range.
    std::uint64_t counter = i == 7 ? ~0ULL - 1 : std::uint64_t(i) << (8 * i);
    // Odd rounds authenticate 32 extra bytes, even rounds none, so both shapes are compared.
    auto ad = random_vec(i % 2 ? 32 : 0);
    std::vector<std::uint8_t> sealed(len + kAeadTag);
    ASSERT_TRUE(aead_seal(key, counter, data, ad, sealed.data()));
    // The counter travels as a JSON integer. The library keeps unsigned 64-bit values exact and
    // Python integers have no upper bound, so even 2^64 - 2 arrives unchanged.
    cases.push_back({{{"op", "aead"}, {"key", hex(key)}, {"counter", counter}, {"plain", hex(data)}, {"ad", hex(ad)}},
                     hex(sealed)});
    auto nonce = random_arr<24>();
    // The buffer is reused. The earlier result was already copied out as hex, so overwriting it
    // here is harmless.
    ASSERT_TRUE(xaead_seal(key, nonce, data, ad, sealed.data()));
    cases.push_back({{{"op", "xaead"}, {"key", hex(key)}, {"nonce", hex(nonce)}, {"plain", hex(data)}, {"ad", hex(ad)}},
                     hex(sealed)});
  }
  std::string input;
  // dump() without an indent stays on one line, which makes a newline a usable separator between
  // requests.
  for (const auto& c : cases) input += c.op.dump() + "\n";
  test::ProcessOptions opts;
  opts.stdin_data = input;
  auto r = test::run_checked({"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/wg_crypto_check.py"}, opts);
  std::istringstream lines(r.out);
  std::string line;
  for (const auto& c : cases) {
    // Output that ends early stops the test here, while a wrong answer below is only recorded, so
    // the remaining primitives are still compared.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, c.ours) << c.op.dump();
  }
}

}  // namespace
}  // namespace hv::wg
