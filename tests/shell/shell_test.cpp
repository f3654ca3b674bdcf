// The window shell: the real program started under Xvfb with the fixture page (IPC answers,
// plug-in routing, events across windows, detached terminal windows, the policy headers,
// window sizes, a screenshot, exit codes), and the shell's own rules for labels, types and
// the compiled asset table.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/subprocess.h"
#include "lib/fs_util.h"
#include "lib/json_reader.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/gtk_shell.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  // Stays distinct from the exit codes the tests expect; run_program also sets it when the program
  // ran out of time.
  int status = -1;
  std::vector<Json> reports;  // the fixture page's TEST lines
  std::string output, errors;
};

// Runs the program to its end and then picks the page's reports out of its standard output. The
// full output and error text are kept too, so a failing test can print them.
ProgramRun run_program(const std::vector<std::string>& argv, const test::ProcessOptions& opts) {
  auto p = test::run_process(argv, opts);
  ProgramRun r;
  r.status = p.timed_out ? -1 : p.exit_code;
  r.output = p.out;
  r.errors = p.err;
  std::size_t at = 0;
  while (at < p.out.size()) {
    auto nl = p.out.find('\n', at);
    // The last line may lack its newline; the view then runs to the end of the output and the loop
    // stops after it.
    std::string_view line = std::string_view(p.out).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Five characters, the length of "TEST ", are cut off before parsing. A line that isn't valid
    // JSON gives no report and can be seen only in output.
    if (line.starts_with("TEST "))
      if (auto j = jr::parse(line.substr(5))) r.reports.push_back(*j);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return r;
}

// A private X server: Xvfb picks a free display itself (-displayfd), so tests running side
// by side never race for a display number, and a display the developer is using is never
// touched.
class VirtualDisplay {
 public:
  // Starts the server and waits until it names its display. On failure display_ stays empty, which
  // running() reports, so nothing is thrown here.
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The server's own messages would otherwise mix with the test's output.
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The write end of the pipe stays open across exec, so its number can be handed to Xvfb as
      // an argument.
      std::string fd = std::to_string(fds[1]);
      // The 1600x1000 screen is the size the screenshot test expects, and it leaves room around
      // the 1440x900 main window.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only if exec failed. _exit leaves without running the exit handlers and flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    // Must come before the read below: while the parent held a write end itself, it would never
    // see end of file and would wait forever on a server that failed.
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts clients; end of file means it failed.
    std::string number;
    // Read byte by byte up to the newline, so "99\n" becomes the display name ":99".
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    // Depends on pid_ and not on running(), so a child that was started but never named a display
    // is stopped as well.
    if (pid_ > 0) test::stop_child(pid_);
  }
  bool running() const { return !display_.empty(); }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The first report with this key, or null. The pointer leads into r.reports, so r must outlive it
// and its reports must stay as they are.
const Json* find_report(const ProgramRun& r, const char* key) {
  for (const auto& j : r.reports)
    if (j.contains(key)) return &j;
  return nullptr;
}

// Copies of all the matching reports in the order they were printed, for keys that several windows
// report.
std::vector<Json> reports_with(const ProgramRun& r, const char* key) {
  std::vector<Json> out;
  for (const auto& j : r.reports)
    if (j.contains(key)) out.push_back(j);
  return out;
}

// Reads a binary PPM written by the fixture's screenshot hook.
struct Image {
  int w = 0, h = 0;
  // Three bytes for each pixel, red, green and blue, row after row from the top.
  std::string px;
};
// Accepts only the binary form with one byte per channel, P6 with a maximum of 255, and gives
// nullopt for another format or a file that ends too early.
std::optional<Image> read_ppm(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string magic;
  Image img;
  int max = 0;
  if (!(in >> magic >> img.w >> img.h >> max) || magic != "P6" || max != 255) return std::nullopt;
  // Exactly one whitespace byte separates the header from the pixels. The >> above leaves it in
  // the stream, and without this step each colour would be shifted by one byte.
  in.get();
  // The cast comes first so that the product is computed in size_t and not in int; a full screen
  // needs 1600 * 1000 * 3 = 4800000 bytes.
  img.px.resize(static_cast<std::size_t>(img.w) * img.h * 3);
  if (!in.read(img.px.data(), static_cast<std::streamsize>(img.px.size()))) return std::nullopt;
  return img;
}

class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without Xvfb reports a
    // skip and not a failure.
    if (!display.running()) GTEST_SKIP() << "no X server can be started (Xvfb)";
    // options() points the program at these folders, so they have to exist before it starts.
    for (const char* sub : {"config", "data", "tmp"}) fs::create_directories(dir / sub);
  }
  test::ProcessOptions options() const {
    test::ProcessOptions o;
    o.timeout = std::chrono::seconds(180);
    // An entry of nullopt takes the variable out of the environment. Without WAYLAND_DISPLAY, GTK
    // can't choose the developer's own desktop over the virtual screen, and the home and XDG
    // folders keep the run away from the user's files.
    o.env = {{"DISPLAY", display.name()},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"HOME", dir.path().string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"TMPDIR", (dir / "tmp").string()},
             {"HALVARAN_TEST_SCREENSHOT", (dir / "shot.ppm").string()},
             {"NO_AT_BRIDGE", "1"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    return o;
  }
  VirtualDisplay display;
  test::TempDir dir{"halvaran-shell-test"};
};

TEST_F(ShellProgram, FixturePageDrivesTheBridgeWindowsAndEvents) {
  // dbus-run-session gives the program a session bus of its own and passes on its exit status,
  // which is what r.status then holds.
  ProgramRun r = run_program({"dbus-run-session", "--", HALVARAN_SHELL_FIXTURE}, options());
  const std::string& err = r.errors;
  ASSERT_EQ(r.status, 0) << "the program must end with 0 when its last window closes\n" << r.output << err;

  const Json* res = find_report(r, "results");
  ASSERT_NE(res, nullptr) << r.output << err;
  const Json& x = (*res)["results"];

  // The main window's inner size and the policy's refusal of inline script.
  EXPECT_EQ(x["size"], (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(x["inlineRan"], false);
  EXPECT_EQ(x["bridgeFrozen"], true);

  // A command that succeeds (asynchronous, on the runtime), one that fails with its exact
  // text (synchronous, on the GTK thread), and a name that is not a command.
  ASSERT_EQ(x["token"]["ok"], true) << x["token"];
  EXPECT_EQ(x["token"]["value"].get<std::string>().size(), 43u);
  EXPECT_EQ(x["cancel"], (Json{{"ok", false},
                               {"error", "invalid args `transferId` for command `sftp_cancel_transfer`: command "
                                         "sftp_cancel_transfer missing required key transferId"}}));
  EXPECT_EQ(x["unknown"], (Json{{"ok", false}, {"error", "Command nope_nope not found"}}));
  // A field given twice is an error that names the field; neither of the two values silently wins.
  EXPECT_EQ(x["repeated"],
            (Json{{"ok", false},
                  {"error", "invalid args `config` for command `wg_validate_config`: duplicate field `privateKey`"}}));
  EXPECT_EQ(x["malformed"], (Json{{"ok", false}, {"error", "malformed IPC message"}}));

  // Plug-ins: unknown plug-in commands, the updater without settings, the opener's URL
  // scope and a clipboard round trip.
  EXPECT_EQ(x["pluginUnknown"], (Json{{"ok", false}, {"error", "Command plugin:opener|nope not found"}}));
  EXPECT_EQ(x["updater"], (Json{{"ok", false}, {"error", "Updates are not configured for this installation"}}));
  EXPECT_EQ(x["openUrl"], (Json{{"ok", false}, {"error", "opening `file:///etc/passwd` is not allowed"}}));
  EXPECT_EQ(x["clipWrite"], (Json{{"ok", true}, {"value", nullptr}}));
  // The check mark is not ASCII, so the round trip also covers the text encoding on the way to the
  // clipboard and back.
  EXPECT_EQ(x["clipRead"], (Json{{"ok", true}, {"value", "halvaran ✓"}}));

  // Every response carries the policy, directive by directive in order.
  EXPECT_EQ(x["fetch"]["status"], 200);
  EXPECT_EQ(x["fetch"]["csp"], shell::content_security_policy());
  // The comparison above ties the response to the function; this literal pins the text itself, so
  // a change to the policy has to be made here as well.
  EXPECT_EQ(x["fetch"]["csp"],
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src 'self' ipc:; object-src 'none'; base-uri 'self'; "
            "form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(x["fetch"]["type"], "text/html; charset=utf-8");
  EXPECT_EQ(x["js"], (Json{{"status", 200}, {"type", "text/javascript; charset=utf-8"}}));
  EXPECT_EQ(x["missing"]["status"], 404);
  EXPECT_EQ(x["missing"]["csp"], shell::content_security_policy());

  // Detached terminal windows: built, focused on the second call, reattached with the
  // event, closed by the user with the same event; a label the shell refuses.
  EXPECT_EQ(x["detach"], (Json{{"ok", true}, {"value", nullptr}}));
  // A second detach of an open tab succeeds without a second window; the count of two detached
  // reports below would otherwise be three.
  EXPECT_EQ(x["detachAgain"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(x["reattach"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(x["reattachEvent"], (Json{{"tabId", "7"}}));
  EXPECT_EQ(x["reattachNone"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(x["detach8"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(x["closeEvent"], (Json{{"tabId", "8"}}));
  ASSERT_EQ(x["badLabel"]["ok"], false);
  EXPECT_TRUE(x["badLabel"]["error"].get<std::string>().starts_with("Could not open window: window label `term-a b`"))
      << x["badLabel"];
  EXPECT_EQ(x["stray"], 0);
  EXPECT_EQ(x["fromThread"], (Json{{"n", 42}}));

  // The detached pages saw their own addresses, sizes, and may call plug-ins.
  auto detached = reports_with(r, "detached");
  ASSERT_EQ(detached.size(), 2u) << r.output;
  // The windows may report in either order, so the reports are looked up by tab and not by
  // position.
  std::map<std::string, Json> by_tab;
  for (auto& d : detached) by_tab[d["detached"]["tab"].get<std::string>()] = d;
  // operator[] adds an empty value for a missing tab, which then fails the checks below.
  // References into a std::map survive later insertions, so this one outlasts the lookup of "8".
  const Json& seven = by_tab["7"];
  EXPECT_EQ(seven["window"], "term-7");
  EXPECT_EQ(seven["detached"]["search"], "?detached=7&conn=c1&kind=ssh");
  EXPECT_EQ(seven["detached"]["width"], 900);
  EXPECT_EQ(seven["detached"]["height"], 560);
  EXPECT_EQ(seven["detached"]["plugin"], (Json{{"ok", false}, {"error", "Command plugin:nope|x not found"}}));
  const Json& eight = by_tab["8"];
  // The connection id "c 8&x=1" holds characters with a meaning in a query. Unescaped, its "&"
  // would start a new parameter and cut the id down to "c 8".
  EXPECT_EQ(eight["detached"]["search"], "?detached=8&conn=c%208%26x%3D1&kind=serial");
  EXPECT_EQ(eight["detached"]["conn"], "c 8&x=1");
  EXPECT_EQ(eight["detached"]["kind"], "serial");

  // The screen shows the page: many colours, the page's own among them.
  const Json* shot = find_report(r, "screenshot");
  ASSERT_NE(shot, nullptr) << r.output;
  ASSERT_EQ((*shot)["screenshot"], "saved");
  auto img = read_ppm(dir / "shot.ppm");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->w, 1600);
  EXPECT_EQ(img->h, 1000);
  std::set<std::uint32_t> colours;
  std::size_t page_blue = 0;
  // Steps pixel by pixel; i + 2 < size keeps all three bytes inside the buffer and, unlike size -
  // 2, can't wrap around on an empty one.
  for (std::size_t i = 0; i + 2 < img->px.size(); i += 3) {
    auto r8 = static_cast<unsigned char>(img->px[i]), g8 = static_cast<unsigned char>(img->px[i + 1]),
         b8 = static_cast<unsigned char>(img->px[i + 2]);
    // Packs the three channels into one number, so 0x20, 0x40, 0x80 becomes 0x204080 and the set
    // counts distinct colours.
    colours.insert((r8 << 16) | (g8 << 8) | b8);
    if (r8 == 0x20 && g8 == 0x40 && b8 == 0x80) ++page_blue;
  }
  EXPECT_GT(colours.size(), 10u) << "the screenshot is blank";
  // 1440 * 300 is 432000 pixels, a third of the 1440x900 page, which leaves room for text and
  // other content over the background.
  EXPECT_GT(page_blue, 1440u * 300u) << "the page's background is not on the screen";
}

TEST_F(ShellProgram, ExitEndsTheLoopWithItsCode) {
  auto o = options();
  o.env["HALVARAN_TEST_PAGE_MODE"] = "exit";
  ProgramRun r = run_program({"dbus-run-session", "--", HALVARAN_SHELL_FIXTURE}, o);
  // 7 can't be mistaken for a normal end (0) or for the -1 of a run that timed out.
  EXPECT_EQ(r.status, 7) << r.output << r.errors;
  EXPECT_NE(find_report(r, "exiting"), nullptr) << r.output;
}

TEST_F(ShellProgram, QuitAppEndsWithZeroWhileWindowsAreOpen) {
  auto o = options();
  o.env["HALVARAN_TEST_PAGE_MODE"] = "quit";
  ProgramRun r = run_program({"dbus-run-session", "--", HALVARAN_SHELL_FIXTURE}, o);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(find_report(r, "quitting"), nullptr) << r.output;
  // The report proves that a second window really was open when the page asked to quit.
  EXPECT_EQ(reports_with(r, "detached").size(), 1u) << r.output;
}

// Uses no ShellProgram fixture, so it runs even where Xvfb is missing.
TEST(ShellStartUp, WithoutADisplayTheProgramEndsWith101) {
  test::TempDir dir("halvaran-shell-test");
  test::ProcessOptions o;
  o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TMPDIR", dir.path().string()},
           {"XDG_DATA_HOME", dir.path().string()}};
  ProgramRun r = run_program({HALVARAN_SHELL_PROGRAM}, o);
  EXPECT_EQ(r.status, 101);
  // Compares the whole error output, so an additional warning from a library would fail the test
  // too.
  EXPECT_EQ(r.errors,
            "error while running halvaran application: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
}

TEST(ShellRules, WindowsThatMayUsePlugins) {
  struct Case {
    const char* label;
    bool allowed;
  };
  // "main" has to match exactly and with its case, while "term-" and "ping-" are prefixes that
  // must stand at the start, hyphen included: "term-" alone passes, "xterm-1" and "pings-1" don't.
  const Case cases[] = {{"main", true},      {"term-7", true},   {"ping-1", true},  {"term-", true},
                        {"mainx", false},    {"Main", false},    {"other", false},  {"xterm-1", false},
                        {"pings-1", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(shell::window_may_use_plugins(c.label), c.allowed) << c.label;
}

TEST(ShellRules, WindowLabels) {
  EXPECT_TRUE(shell::valid_window_label("term-6f1c2a4e-1b2c-4d3e-8f90-0123456789ab"));
  EXPECT_TRUE(shell::valid_window_label("a/b:c_d"));
  // A space, "&" and "?" are refused, and so is a letter outside ASCII; the valid labels above
  // show that "/", ":", "_" and "-" are allowed.
  for (const char* bad : {"", "term-a b", "term-a&b", "term-é", "term-a?b"})
    EXPECT_FALSE(shell::valid_window_label(bad)) << bad;
}

TEST(ShellRules, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Upper and lower case in the extension are equal, and a dot in a folder name starts no
  // extension, so "dir.v1/file" falls back to the general type. The function gives the bare type;
  // the charset seen in the page's responses is not part of it.
  const Case cases[] = {{"index.html", "text/html"},        {"assets/app.JS", "text/javascript"},
                        {"a.mjs", "text/javascript"},        {"a.css", "text/css"},
                        {"fonts/x.woff2", "font/woff2"},     {"i.svg", "image/svg+xml"},
                        {"x.wasm", "application/wasm"},      {"dir.v1/file", "application/octet-stream"},
                        {"noext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(shell::mime_type_for(c.path), c.mime) << c.path;
}

TEST(ShellRules, CompiledAssetTableHoldsTheFolder) {
  auto table = shell::asset_table();
  ASSERT_EQ(table.size(), 3u);
  for (const char* name : {"index.html", "main.js", "style.css"}) {
    const auto* e = shell::find_asset(table, name);
    ASSERT_NE(e, nullptr) << name;
    auto bytes = shell::inflate_asset(*e);
    ASSERT_TRUE(bytes);
    // Checked against the source folder byte for byte, so a table built from older files fails
    // here.
    EXPECT_EQ(*bytes, test::read_text_file(fs::path(HALVARAN_SHELL_PAGE_DIR) / name)) << name;
    EXPECT_LT(e->size, e->original_size) << name << " is stored compressed";
  }
  // Names match only as a whole and without a leading slash, so a request path has to lose its
  // slash before the lookup.
  EXPECT_EQ(shell::find_asset(table, "index.htm"), nullptr);
  EXPECT_EQ(shell::find_asset(table, "/index.html"), nullptr);
  auto ctx = shell::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->main_window.title, "Halvaran");
  EXPECT_EQ(ctx->main_window.width, 1440);
  EXPECT_EQ(ctx->main_window.min_height, 560);

  // A damaged entry is refused rather than served.
  shell::AssetEntry damaged = *shell::find_asset(table, "main.js");
  // As long as the real data, so only the content is wrong and not the size. It must outlive the
  // inflate call because the entry merely points to it; the entry is a copy, so the table stays
  // intact.
  std::string junk(damaged.size, 'x');
  damaged.data = reinterpret_cast<const unsigned char*>(junk.data());
  EXPECT_FALSE(shell::inflate_asset(damaged));
}

}  // namespace
}  // namespace hv
