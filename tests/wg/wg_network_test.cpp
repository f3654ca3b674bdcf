// The whole test program works from the client namespace of the tunnel tests: entered here,
// before any thread exists, so that the runtime's workers (which own the tunnel's UDP
// socket) live in it too. Listing the tests needs no namespace.
#include <fstream>
#include <string>

#include "fixtures/wg_peer.h"

namespace {

bool listing_tests() {
  std::ifstream in("/proc/self/cmdline");
  std::string arg;
  while (std::getline(in, arg, '\0'))
    if (arg.rfind("--gtest_list_tests", 0) == 0) return true;
  return false;
}

[[maybe_unused]] const bool entered = [] {
  if (!listing_tests()) hv::test::enter_wg_client_namespace();
  return true;
}();

}  // namespace
