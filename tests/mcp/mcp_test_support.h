// An application for the bridge's tests, with helpers to share sessions and run a server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/application.h"
#include "mcp/mcp_state.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv::test {

constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz012345";

class McpApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->set_handle(shell_);
    // The tools find the state through the process-wide slot, which keeps the first one.
    global_mcp_state().reset_for_tests();
    setup_app(*app_, app_->take_setup_mcp());
  }
  void TearDown() override { invoke(*app_, "mcp_stop"); }

  McpState& mcp() { return app_->states().get<McpState>(); }
  Answer start(std::uint16_t port, std::string_view token = kToken) {
    return invoke(*app_, "mcp_start", {{"port", port}, {"token", std::string(token)}});
  }
  std::uint16_t start_any(std::string_view token = kToken) {
    auto a = start(0, token);
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value.get<std::uint16_t>() : 0;
  }
  Answer stop() { return invoke(*app_, "mcp_stop"); }
  Answer status() { return invoke(*app_, "mcp_status"); }
  Answer expose(const std::string& id, const std::string& name, const std::string& mode) {
    return invoke(*app_, "mcp_expose", {{"connectionId", id}, {"name", name}, {"mode", mode}});
  }

  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::unique_ptr<Application> app_ = std::make_unique<Application>();
};

}  // namespace hv::test
