// Detached terminal windows against the recording shell: labels, addresses, focus on a
// second detach, the reattach event on every way a window ends, and the failure texts.
#include <gtest/gtest.h>

#include "app/application.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "windows/window_address.h"

namespace hv {
namespace {

using test::invoke;
using test::RecordingShell;

// Runs the detach and reattach commands against an Application whose handle is a recording shell,
// then compares the answers with what the shell kept: windows built, labels focused, events sent.
// GoogleTest makes a new fixture for each test, so no window, event or armed failure carries over.
// A tab's window is found by the label "term-" plus its tabId, which ties the commands to the
// shell's records. Tests that need an open window detach first, and a failure has to be armed
// before the command it should hit.
struct DetachedWindows : ::testing::Test {
  // Declared before app, so it is constructed first and this reference outlives app's destruction.
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Application app;
  DetachedWindows() { app.set_handle(shell); }
};

TEST_F(DetachedWindows, OpensTheWindowOfATabWithItsLabelAddressAndSizes) {
  auto a = invoke(app, "detach_terminal", {{"tabId", "7"}, {"connectionId", "c1"}, {"title", "web-1"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, OrderedJson(nullptr));
  auto built = shell->built();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].label, "term-7");
  EXPECT_EQ(built[0].url, "index.html?detached=7&conn=c1&kind=ssh");
  EXPECT_EQ(built[0].title, "web-1");
  EXPECT_EQ(built[0].width, 900);
  EXPECT_EQ(built[0].height, 560);
  EXPECT_EQ(built[0].min_width, 360);
  EXPECT_EQ(built[0].min_height, 180);
}

TEST_F(DetachedWindows, KindDefaultsToSshAndOtherwiseStandsAfterKind) {
  struct Case {
    Json kind;  // discarded when it is a JSON "discarded" value: key absent
    bool present;
    std::string address_end;
  };
  // An absent kind and an explicit null both fall back to ssh, while a given string is passed
  // through. In the first row the nullptr is never sent, because present is false.
  const Case cases[] = {
      {nullptr, false, "&kind=ssh"},
      {nullptr, true, "&kind=ssh"},
      {"serial", true, "&kind=serial"},
      {"", true, "&kind="},
  };
  // Each case needs its own tabId. With a repeated one the second detach would only focus the open
  // window, and built().back() would still show the previous case's address.
  int tab = 0;
  for (const auto& c : cases) {
    Json args{{"tabId", std::to_string(++tab)}, {"connectionId", "c"}, {"title", "t"}};
    if (c.present) args["kind"] = c.kind;
    auto a = invoke(app, "detach_terminal", args);
    ASSERT_TRUE(a.ok) << a.error();
    auto url = shell->built().back().url;
    EXPECT_TRUE(url.ends_with(c.address_end)) << url;
  }
}

// A value holding '&', '=' or '#' must stay inside its own parameter.
TEST_F(DetachedWindows, QueryValuesArePercentEncoded) {
  // Left raw, this tabId would end its own parameter at '&' and add a second kind. Encoded, '&'
  // becomes %26 and '=' becomes %3D; 'é' is two UTF-8 bytes and so gives %C3%A9.
  auto a = invoke(app, "detach_terminal",
                  {{"tabId", "a&kind=x"}, {"connectionId", "c 1#frag"}, {"title", "t"}, {"kind", "s/é?"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(shell->built().back().url, "index.html?detached=a%26kind%3Dx&conn=c%201%23frag&kind=s%2F%C3%A9%3F");
  // Only the address is encoded; the label keeps the tabId as it came.
  EXPECT_EQ(shell->built().back().label, "term-a&kind=x");
  EXPECT_EQ(percent_encode_query_value("AZaz09-._~"), "AZaz09-._~");
  // The length is passed explicitly because the text starts with a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(percent_encode_query_value(std::string("\0\xff", 2)), "%00%FF");
}

TEST_F(DetachedWindows, SecondDetachFocusesTheOpenWindow) {
  ASSERT_TRUE(invoke(app, "detach_terminal", {{"tabId", "7"}, {"connectionId", "c1"}, {"title", "one"}}).ok);
  // Connection, title and kind all differ from the first call, yet no window is built: the tabId
  // alone decides whether one is already open.
  auto a = invoke(app, "detach_terminal", {{"tabId", "7"}, {"connectionId", "c2"}, {"title", "two"}, {"kind", "serial"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(shell->built().size(), 1u);
  EXPECT_EQ(shell->focused(), std::vector<std::string>{"term-7"});
}

TEST_F(DetachedWindows, ReattachDestroysTheWindowAndEveryWindowHearsIt) {
  ASSERT_TRUE(invoke(app, "detach_terminal", {{"tabId", "7"}, {"connectionId", "c1"}, {"title", "t"}}).ok);
  auto a = invoke(app, "reattach_terminal", {{"tabId", "7"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, OrderedJson(nullptr));
  EXPECT_FALSE(shell->has_window("term-7"));
  auto events = shell->events_named("terminal://reattach");
  // Exactly one event, although the command and the window's destruction are both occasions for
  // it.
  ASSERT_EQ(events.size(), 1u);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(events[0].payload, (OrderedJson{{"tabId", "7"}}));
}

TEST_F(DetachedWindows, ReattachWithoutAWindowDoesNothing) {
  auto a = invoke(app, "reattach_terminal", {{"tabId", "9"}});
  ASSERT_TRUE(a.ok) << a.error();
  // A missing window counts as success, but it must stay silent, since nothing was reattached.
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(DetachedWindows, TheUserClosingTheWindowSendsTheSameEvent) {
  ASSERT_TRUE(invoke(app, "detach_terminal", {{"tabId", "3"}, {"connectionId", "c1"}, {"title", "t"}}).ok);
  // No command runs here, so the event has to come from the window's own end.
  shell->user_closes("term-3");
  auto events = shell->events_named("terminal://reattach");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (OrderedJson{{"tabId", "3"}}));
  // Detaching again after that opens a new window.
  ASSERT_TRUE(invoke(app, "detach_terminal", {{"tabId", "3"}, {"connectionId", "c1"}, {"title", "t"}}).ok);
  // built() counts windows ever built, not those still open. A stale record of the closed window
  // would have led to a focus and left this at 1.
  EXPECT_EQ(shell->built().size(), 2u);
}

TEST_F(DetachedWindows, ShellFailuresBecomeTheCommandsTexts) {
  shell->fail_build("label refused");
  auto a = invoke(app, "detach_terminal", {{"tabId", "1"}, {"connectionId", "c"}, {"title", "t"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Could not open window: label refused");
  // The refused window must leave nothing behind, so the next detach of the same tabId builds one
  // instead of focusing.
  EXPECT_FALSE(shell->has_window("term-1"));

  // Lifts the build failure, as the reattach below needs an open window.
  shell->fail_build("");
  ASSERT_TRUE(invoke(app, "detach_terminal", {{"tabId", "1"}, {"connectionId", "c"}, {"title", "t"}}).ok);
  shell->fail_destroy("window busy");
  a = invoke(app, "reattach_terminal", {{"tabId", "1"}});
  EXPECT_EQ(a.error(), "Could not close window: window busy");
  EXPECT_TRUE(shell->has_window("term-1"));
  // The window is still open after the failed close, so announcing a reattach would be false.
  EXPECT_TRUE(shell->events_named("terminal://reattach").empty());
}

TEST_F(DetachedWindows, MissingArgumentsAreNamed) {
  auto a = invoke(app, "detach_terminal", {{"tabId", "1"}, {"title", "t"}});
  EXPECT_EQ(a.error(),
            "invalid args `connectionId` for command `detach_terminal`: command detach_terminal missing required key "
            "connectionId");
  // A number is not converted to text: 5 is refused, and the message quotes the value.
  a = invoke(app, "reattach_terminal", {{"tabId", 5}});
  EXPECT_EQ(a.error(),
            "invalid args `tabId` for command `reattach_terminal`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace hv
