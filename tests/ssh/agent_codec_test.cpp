// The agent protocol as bytes: identity answers well-formed and not, and which entries are
// certificates.
#include <gtest/gtest.h>

#include "lib/wire.h"
#include "ssh/agent_client.h"

namespace hv {
namespace {

// Checks the agent message encoders and decoders on byte vectors alone, without a running agent.
// key_blob makes a blob that starts with its type name, which is the part the identity decoder
// reads back. The identity tests go from a round trip to answers without keys and then to damaged
// ones; the signature test builds each answer from nested pieces so that a fault can be placed at
// one exact level.
std::vector<std::uint8_t> key_blob(const std::string& type) {
  WireWriter w;
  w.str(type).str(std::string(32, 'k'));
  return w.take();
}

TEST(AgentCodec, IdentitiesAnswer) {
  // The middle field goes in empty, yet key_type comes back filled: the decoder takes it from the
  // name at the front of the blob.
  std::vector<AgentIdentity> ids = {
      {key_blob("ssh-ed25519-cert-v01@openssh.com"), "", "cert"},
      {key_blob("ssh-ed25519"), "", "plain"},
      {key_blob("ecdsa-sha2-nistp256"), "", ""},
  };
  auto body = encode_identities_answer(ids);
  auto back = decode_identities_answer(body);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].key_type, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_TRUE((*back)[0].is_certificate());
  EXPECT_EQ((*back)[1].comment, "plain");
  EXPECT_FALSE((*back)[1].is_certificate());
  EXPECT_EQ((*back)[2].blob, ids[2].blob);
  EXPECT_EQ((*back)[2].key_type, "ecdsa-sha2-nistp256");
}

TEST(AgentCodec, AnswersThatHoldNoKeys) {
  // A failure reply or an empty answer is a list without keys, not an error.
  for (std::vector<std::uint8_t> body : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{agent_msg::kFailure},
                                         std::vector<std::uint8_t>{30}, std::vector<std::uint8_t>{12, 0, 0, 0, 0}}) {
    auto r = decode_identities_answer(body);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

TEST(AgentCodec, BrokenAnswersAreErrors) {
  auto good = encode_identities_answer({{key_blob("ssh-ed25519"), "", "c"}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  };
  // In the second case the last comment announces one byte and none is left. In the third the
  // count claims 4294967295 entries with eight bytes behind it, so the count cannot be believed
  // before the entries are read.
  std::vector<Case> cases = {
      {"count cut short", {12, 0, 0}},
      {"entry cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"count beyond the data", {12, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"blob length beyond the data", {12, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = decode_identities_answer(c.body);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

TEST(AgentCodec, SignResponses) {
  auto signature = [](const std::string& algorithm, const std::string& bytes) {
    WireWriter w;
    w.str(algorithm).str(bytes);
    return w.take();
  };
  // `inner` is written with a length in front, while `tail` follows raw and so lies outside that
  // length.
  auto response = [](std::uint8_t type, const std::vector<std::uint8_t>& inner, const std::string& tail = "") {
    WireWriter w;
    w.u8(type).str(std::span<const std::uint8_t>(inner.data(), inner.size())).raw(tail);
    return w.take();
  };
  const auto good = signature("ssh-ed25519", std::string(64, 's'));
  auto ok = decode_sign_response(response(agent_msg::kSignResponse, good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, good);

  // A body that is not a signature answer counts as declined; one that has the right type but does
  // not parse exactly is malformed.
  const std::string declined = "the agent declined the signature request";
  const std::string malformed = "the agent's signature answer is malformed";
  struct Row {
    const char* name;
    std::vector<std::uint8_t> body;
    std::string error;
  };
  auto full = response(agent_msg::kSignResponse, good);
  // OtherMessage carries a perfect signature under the wrong type, so the type decides first. In
  // InnerTrailingBytes the outer length includes the extra byte, and only parsing the signature
  // itself can find it.
  const Row rows[] = {
      {"Failure", {agent_msg::kFailure}, declined},
      {"Empty", {}, declined},
      {"OtherMessage", response(agent_msg::kIdentitiesAnswer, good), declined},
      {"Truncated", std::vector<std::uint8_t>(full.begin(), full.end() - 1), malformed},
      {"TrailingBytes", response(agent_msg::kSignResponse, good, "x"), malformed},
      {"NoSignatureBytes", response(agent_msg::kSignResponse, signature("ssh-ed25519", "")), malformed},
      {"NoAlgorithm", response(agent_msg::kSignResponse, signature("", "sig")), malformed},
      {"InnerTrailingBytes", response(agent_msg::kSignResponse, [&] { auto v = good; v.push_back(0); return v; }()),
       malformed},
  };
  for (const auto& r : rows) {
    auto got = decode_sign_response(r.body);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.error) << r.name;
  }
}

TEST(AgentCodec, CertificateTypes) {
  for (const char* t : {"ssh-rsa-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                        "sk-ssh-ed25519-cert-v01@openssh.com"})
    EXPECT_TRUE(is_certificate_key_type(t)) << t;
  // The suffix alone, with no key type before it, is not a certificate type, nor is a name that
  // lacks the @openssh.com ending.
  for (const char* t : {"ssh-rsa", "ssh-ed25519", "-cert-v01@openssh.com", "ssh-ed25519-cert-v01", ""})
    EXPECT_FALSE(is_certificate_key_type(t)) << t;
}

TEST(AgentCodec, Framing) {
  // The length is four bytes, highest first, and counts the body without itself: one byte gives 0,
  // 0, 0, 1.
  EXPECT_EQ(agent_frame({11}), (std::vector<std::uint8_t>{0, 0, 0, 1, 11}));
}

}  // namespace
}  // namespace hv
