// open_ping_window against the recording shell, and halvaran-invoke's line for each window
// request.
#include <gtest/gtest.h>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/json_reader.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

using test::invoke;
using test::RecordingShell;

// Runs the open_ping_window command through invoke and checks which window requests come out of
// it. The shell is shared: the app holds it as its handle, while the test keeps its own pointer to
// read built() and focused() after a call. The handle is set in the constructor, so it is in place
// before a test body runs, and each test starts with a new shell and app. The driver test at the
// end stands outside this fixture and checks the same request as text printed by a separate
// process.
struct PingWindow : ::testing::Test {
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Application app;
  PingWindow() { app.set_handle(shell); }
};

// Label, address, [title], size and minimum size in one line.
std::string spec_text(const WindowSpec& w) {
  return fmt::format("{} {} [{}] {}x{} min {}x{}", w.label, w.url, w.title, w.width, w.height, w.min_width, w.min_height);
}

// The port parameter is a u16, so a value out of range has to be written into the returned object
// afterwards.
Json window_args(std::string host, std::string title, std::uint64_t timeout, std::uint16_t port) {
  return Json{{"host", std::move(host)}, {"title", std::move(title)}, {"timeoutSecs", timeout}, {"port", port}};
}

TEST_F(PingWindow, OpensAWindowLabelledByTheHostWithItsAddressTitleAndSizes) {
  auto a = invoke(app, "open_ping_window", window_args("10.0.0.1", "web & db", 300, 8022));
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, OrderedJson(nullptr));
  auto built = shell->built();
  ASSERT_EQ(built.size(), 1u);
  // Dots in the host become dashes in the label. In the address the title's space turns into %20
  // and its ampersand into %26, since a bare one would end the title parameter; the window title
  // keeps both as typed.
  EXPECT_EQ(spec_text(built[0]),
            "ping-10-0-0-1-e06ff78d index.html?ping=10.0.0.1&title=web%20%26%20db&timeout=300&port=8022 "
            "[Ping \xE2\x80\x94 web & db] 460x420 min 320x240");
}

TEST_F(PingWindow, TheEmptyHostAndANonAsciiHostHaveLabelsOfTheirOwn) {
  ASSERT_TRUE(invoke(app, "open_ping_window", window_args("", "", 0, 0)).ok);
  // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
  // the c of "cher" is one.
  ASSERT_TRUE(invoke(app, "open_ping_window", window_args("b\xC3\xBC" "cher.de", "B", 1, 22)).ok);
  auto built = shell->built();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].label, "ping--84222325");
  EXPECT_EQ(built[0].url, "index.html?ping=&title=&timeout=0&port=0");
  // The two bytes of the u-umlaut give a single dash here, while the address escapes each byte.
  EXPECT_EQ(built[1].label, "ping-b-cher-de-5ffd032f");
  EXPECT_EQ(built[1].url, "index.html?ping=b%C3%BCcher.de&title=B&timeout=1&port=22");
}

TEST_F(PingWindow, ASecondCallForTheHostOnlyFocusesItsWindow) {
  ASSERT_TRUE(invoke(app, "open_ping_window", window_args("h", "one", 5, 22)).ok);
  // Title, timeout and port all differ from the first call, so only the host can tie this call to
  // the open window.
  auto a = invoke(app, "open_ping_window", window_args("h", "two", 9, 80));
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, OrderedJson(nullptr));
  ASSERT_EQ(shell->built().size(), 1u);
  EXPECT_EQ(shell->built()[0].title, "Ping \xE2\x80\x94 one");
  EXPECT_EQ(shell->focused(), std::vector<std::string>{shell->built()[0].label});
}

TEST_F(PingWindow, AWindowThatCannotBeBuiltNamesTheShellsReason) {
  shell->fail_build("no display");
  auto a = invoke(app, "open_ping_window", window_args("h", "t", 5, 22));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Could not open the ping window: no display");
}

TEST_F(PingWindow, MissingOrMistypedArgumentsNameTheKey) {
  auto a = invoke(app, "open_ping_window", Json{{"host", "h"}, {"title", "t"}, {"timeoutSecs", 1}});
  EXPECT_EQ(a.error(), "invalid args `port` for command `open_ping_window`: command open_ping_window missing required key port");
  auto args = window_args("h", "t", 1, 0);
  // 65536 is one past the largest u16.
  args["port"] = 65536;
  auto b = invoke(app, "open_ping_window", args);
  EXPECT_EQ(b.error(), "invalid args `port` for command `open_ping_window`: invalid value: integer `65536`, expected u16");
  EXPECT_TRUE(shell->built().empty());
}

TEST(PingWindowDriver, HalvaranInvokeTellsEachWindowRequestAsALine) {
  test::TempDir home("halvaran-ping-home");
  test::ProcessOptions opts;
  opts.env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}};
  opts.stdin_data = R"({"id":1,"cmd":"open_ping_window","args":{"host":"10.0.0.1","title":"t","timeoutSecs":5,"port":22}})"
                    "\n";
  auto r = test::run_process({HALVARAN_INVOKE}, opts);
  ASSERT_TRUE(r.ok()) << r.describe();
  // The whole output is compared, so the window line must come before the answer and nothing else
  // may be printed. The label equals the one in the first test although title, timeout and port
  // differ.
  EXPECT_EQ(r.out,
            "{\"window\":\"build\",\"label\":\"ping-10-0-0-1-e06ff78d\",\"url\":"
            "\"index.html?ping=10.0.0.1&title=t&timeout=5&port=22\",\"title\":\"Ping \xE2\x80\x94 t\",\"width\":460,"
            "\"height\":420,\"minWidth\":320,\"minHeight\":240}\n"
            "{\"id\":1,\"ok\":null}\n");
}

}  // namespace
}  // namespace hv
