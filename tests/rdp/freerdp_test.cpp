// The real client: xfreerdp, started through a wrapper on a private X display, reads the
// connection file and dials the address it names (a listener of the test on 127.0.0.1);
// rdp_close ends it with "closed".
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "rdp/rdp_harness.h"
#include "support/tcp_peers.h"

namespace hv {
namespace {

using namespace hv::test;

bool on_path(const std::string& program) {
  return run_process({"/bin/sh", "-c", "command -v \"$1\" >/dev/null", "sh", program}).ok();
}

// An X server of its own; the display number it chose is read from its output.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const fs::path& dir) : log_(dir / "xvfb.log") {
    daemon_ = spawn_daemon({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, log_);
    for (int i = 0; i < 6000 && display_.empty(); ++i) {
      std::string text;
      try {
        text = read_text_file(log_);
      } catch (...) {
      }
      std::size_t start = 0;
      while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) break;
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
        start = end + 1;
      }
      if (display_.empty()) std::this_thread::sleep_for(10ms);
    }
  }
  ~PrivateDisplay() { stop_daemon(daemon_); }
  const std::string& display() const { return display_; }

 private:
  fs::path log_;
  Daemon daemon_;
  std::string display_;
};

class RealClient : public RdpHarness {};

TEST_F(RealClient, XfreerdpDialsTheAddressOfItsConnectionFileAndCloseEndsIt) {
  if (!on_path("xfreerdp") || !on_path("Xvfb")) GTEST_SKIP() << "xfreerdp or Xvfb is not installed";
  PrivateDisplay x(scratch_.path());
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

  std::promise<std::string> first_bytes;
  auto first = first_bytes.get_future();
  std::atomic<bool> answered{false};
  LocalServer rdp_server([&](int c) {
    auto head = read_exactly(c, 4);
    if (!answered.exchange(true)) first_bytes.set_value(head);
    // Held open without an answer until the client goes.
    (void)read_to_end(c);
  });

  auto wrapper = scratch_ / "xfreerdp-wrapper";
  write_text_file(wrapper,
                  fmt::format("#!/bin/sh\nDISPLAY={} exec xfreerdp \"$1\" /cert:ignore </dev/null >/dev/null 2>&1\n",
                              x.display()),
                  0755);
  ::setenv(kRdpClientVariable, wrapper.c_str(), 1);
  auto a = launch(params("127.0.0.1", rdp_server.port()));
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value["connectionId"].get<std::string>();

  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "xfreerdp never dialled 127.0.0.1:" << rdp_server.port();
  auto head = first.get();
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head[0], '\x03') << "an RDP connection starts with a TPKT header";
  EXPECT_EQ(head[1], '\x00');

  EXPECT_EQ(close(id).value, OrderedJson(nullptr));
  EXPECT_EQ(exit_message(id), "closed");
}

}  // namespace
}  // namespace hv
