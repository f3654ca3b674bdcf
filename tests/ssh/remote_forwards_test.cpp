// The remote-forward registry and the decision for one server-opened forwarded channel,
// without a server: how keys are built, filing, replacing and forgetting, and which port
// and forward key an open must name to find its destination.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ssh/forwarded.h"
#include "ssh/remote_forwards.h"

namespace hv {
namespace {

// The bar keeps the two parts from running together: without it, "fwd-1" with port 22 and "fwd-12"
// with port 2 would both give "fwd-122". The port is plain decimal without padding, and an empty
// forward key still yields a key.
TEST(RemoteForwardRegistry, KeysAreForwardKeyBarPort) {
  struct Case {
    std::string forward_key;
    std::uint16_t port;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"fwd-3", 22, "fwd-3|22"},       {"fwd-3", 8080, "fwd-3|8080"},  {"fwd-12", 0, "fwd-12|0"},
      {"fwd-1", 65535, "fwd-1|65535"}, {"fwd-1", 7, "fwd-1|7"},        {"", 22, "|22"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_forward_key(c.forward_key, c.port), c.key);
}

// Keys of their own, so that nothing else filed in this process can meet them.
constexpr const char* kA = "fwd-700001";
constexpr const char* kA0 = "fwd-7000010";  // kA with one more digit: a different connection
constexpr const char* kB = "fwd-700002";

// One script over a registry shared by the whole process: each step relies on what the earlier
// ones filed or removed, so rows can't be reordered or dropped on their own.
TEST(RemoteForwardRegistry, FileReplaceForgetAndLookUp) {
  using Dest = std::optional<RemoteForwardDest>;
  const Dest none;
  enum class Act { Register, Unregister, Lookup, Decide };
  struct Step {
    const char* what;
    Act act;
    std::string forward_key;
    // Wider than a listening port on purpose: 65558 is 65536 + 22 and 22 + 2 * 65536 is 131094,
    // and both have 22 in their low 16 bits.
    std::uint32_t port;  // the port as the server names it (32 bits on the wire)
    // The defaults let Register and Unregister rows stop early.
    std::string dest_host = {};
    std::uint16_t dest_port = 0;
    Dest expect = {};  // Lookup / Decide only
  };
  const RemoteForwardDest first{"127.0.0.1", 8022};
  // Differs from `first` in host and port, so a replacement that kept either old value would show.
  const RemoteForwardDest second{"Build.Example.Internal", 9000};
  const RemoteForwardDest other{"::1", 22};
  // Port 0 is an ordinary entry and no wildcard: a look-up for 40000 doesn't fall back to it.
  // Filing under the empty forward key is allowed, yet the decision for such an open is still
  // none, so an open without a forward key never reaches a destination.
  const std::vector<Step> steps = {
      {"never filed", Act::Lookup, kA, 22, {}, 0, none},
      {"file", Act::Register, kA, 22, first.dest_host, first.dest_port},
      {"found", Act::Lookup, kA, 22, {}, 0, first},
      {"the low 16 bits of the named port count", Act::Lookup, kA, 65558, {}, 0, first},
      {"two wraps further", Act::Lookup, kA, 22 + 2 * 65536, {}, 0, first},
      {"another port", Act::Lookup, kA, 23, {}, 0, none},
      {"another connection", Act::Lookup, kB, 22, {}, 0, none},
      {"a key that merely begins the same", Act::Lookup, kA0, 22, {}, 0, none},
      {"case matters", Act::Lookup, "FWD-700001", 22, {}, 0, none},
      {"replace", Act::Register, kA, 22, second.dest_host, second.dest_port},
      {"the last one filed decides", Act::Lookup, kA, 22, {}, 0, second},
      {"same port on another connection", Act::Register, kB, 22, other.dest_host, other.dest_port},
      {"independent of the first", Act::Lookup, kB, 22, {}, 0, other},
      {"first unchanged", Act::Lookup, kA, 22, {}, 0, second},
      {"port 0 filed", Act::Register, kA, 0, first.dest_host, first.dest_port},
      {"found only under port 0", Act::Lookup, kA, 0, {}, 0, first},
      {"a real listening port never meets it", Act::Lookup, kA, 40000, {}, 0, none},
      {"the decision finds what the look-up finds", Act::Decide, kB, 65558, {}, 0, other},
      {"an empty forward key refuses everything", Act::Register, "", 22, first.dest_host, first.dest_port},
      {"even what is filed under it", Act::Decide, "", 22, {}, 0, none},
      {"forget", Act::Unregister, kA, 22},
      {"gone", Act::Lookup, kA, 22, {}, 0, none},
      {"gone for the wrapped port too", Act::Lookup, kA, 65558, {}, 0, none},
      {"refused once forgotten", Act::Decide, kA, 22, {}, 0, none},
      {"forgetting twice changes nothing", Act::Unregister, kA, 22},
      {"forgetting what was never filed changes nothing", Act::Unregister, "fwd-700099", 22},
      {"the other connection keeps its entry", Act::Lookup, kB, 22, {}, 0, other},
      {"port 0 kept", Act::Lookup, kA, 0, {}, 0, first},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.act) {
      case Act::Register:
        // The cast loses nothing here, since the ports in the Register rows are 22 and 0.
        register_remote_forward(s.forward_key, static_cast<std::uint16_t>(s.port), s.dest_host, s.dest_port);
        break;
      case Act::Unregister:
        unregister_remote_forward(s.forward_key, static_cast<std::uint16_t>(s.port));
        break;
      case Act::Lookup:
        // The port is passed at its full 32 bits, so the folding to 16 bits under test happens
        // inside the look-up.
        EXPECT_EQ(lookup_remote_forward(s.forward_key, s.port), s.expect);
        break;
      case Act::Decide:
        EXPECT_EQ(handle_forwarded_tcpip(s.forward_key, s.port), s.expect);
        break;
    }
  }
  // The registry outlives the test, and the steps leave kB with 22, kA with 0 and the empty key
  // with 22. If they stayed, a repeated run in the same process would find kB's entry at "another
  // connection", which expects none. Pairs that aren't filed are harmless to forget.
  for (const char* k : {kA, kB, ""}) {
    unregister_remote_forward(k, 22);
    unregister_remote_forward(k, 0);
  }
  EXPECT_EQ(lookup_remote_forward(kB, 22), none);
  EXPECT_EQ(lookup_remote_forward(kA, 0), none);
}

}  // namespace
}  // namespace hv
