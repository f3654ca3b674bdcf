// The `ssh_connect` parameters of a key login into one of the test servers: the fixture's
// own key, no keep-alive, an 80x24 terminal. Tests and benchmarks change what they need.
#pragma once

#include "fixtures/sshd_fixture.h"
#include "lib/json_reader.h"

namespace hv::test {

// `port` replaces the server's own (e.g. a relay in front of it).
inline Json key_login_params(const SshdFixture& s, int port = 0) {
  return Json{{"host", s.host()},
              {"port", port > 0 ? port : s.port()},
              {"username", s.user()},
              {"authMethod", "key"},
              {"privateKeyPath", s.private_key_path().string()},
              {"keepAliveSecs", 0},
              {"cols", 80},
              {"rows", 24}};
}

}  // namespace hv::test
