// Filing a remote forward only where nothing is filed yet: what a remote tunnel does so
// that it never takes over the port of another tunnel of the same connection.
#include <gtest/gtest.h>

#include "ssh/remote_forwards.h"

namespace hv {
namespace {

constexpr const char* kKey = "fwd-900001";  // a key nothing else in this process files under

TEST(RemoteRegistry, FilesOnlyAFreePort) {
  EXPECT_TRUE(register_remote_forward_if_free(kKey, 8022, "first", 22));
  EXPECT_FALSE(register_remote_forward_if_free(kKey, 8022, "second", 23));
  EXPECT_EQ(lookup_remote_forward(kKey, 8022), (RemoteForwardDest{"first", 22}));
  // Another connection's key, or another port, is a different entry.
  EXPECT_TRUE(register_remote_forward_if_free("fwd-900002", 8022, "other", 24));
  EXPECT_TRUE(register_remote_forward_if_free(kKey, 8023, "next", 25));
  unregister_remote_forward(kKey, 8022);
  EXPECT_TRUE(register_remote_forward_if_free(kKey, 8022, "again", 26));
  EXPECT_EQ(lookup_remote_forward(kKey, 8022), (RemoteForwardDest{"again", 26}));
  for (auto [key, port] : {std::pair{kKey, 8022}, {kKey, 8023}, {"fwd-900002", 8022}})
    unregister_remote_forward(key, static_cast<std::uint16_t>(port));
}

}  // namespace
}  // namespace hv
