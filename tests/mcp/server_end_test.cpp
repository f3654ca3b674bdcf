// A server whose accept loop ends with an error leaves the slot: the status says it is not
// running, its port is free again, and a new start works.
#include <gtest/gtest.h>

#include "mcp/mcp_http.h"
#include "mcp_client.h"
#include "mcp_test_support.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::McpApp;

TEST_F(McpApp, AServerWhoseListenerFailsLeavesTheSlot) {
  auto port = start_any();
  ASSERT_NE(port, 0);
  // A kept-alive connection of the failing server.
  test::RawHttp kept(port);
  kept.send(test::post_request(test::kInitialize, kToken));
  ASSERT_EQ(kept.read().status, 200u);
  std::shared_ptr<mcp::McpHttpServer> http;
  {
    auto slot = mcp().server.write_blocking();
    ASSERT_TRUE(*slot);
    http = (*slot)->http;
  }
  http->break_listener_for_tests();
  bool cleared = false;
  for (int i = 0; i < 1000 && !cleared; ++i) {
    cleared = !status().value.at("running").get<bool>();
    if (!cleared) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(cleared) << status().value.dump();
  EXPECT_EQ(status().value.at("port"), nullptr);
  EXPECT_TRUE(http->stopped());
  // Its connections do not go on serving once it has gone.
  kept.send(test::post_request(test::kInitialize, kToken));
  EXPECT_TRUE(kept.closed_silently());

  auto again = start(port);
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value, port);
  test::RawHttp c(port);
  c.send(test::post_request(test::kInitialize, kToken));
  EXPECT_EQ(c.read().status, 200u);
  EXPECT_EQ(status().value.at("running"), true);
}

}  // namespace
}  // namespace hv
