// The assistant's file tools against a real sshd: what a read returns, the bytes a write
// stores for each kind of existing file, the rules around a write (modes, approval, echo,
// cancellation) and the listing's lines, some of them over the HTTP transport.
#include "mcp/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "fixtures/sshd_fixture.h"
#include "lib/encoding.h"
#include "mcp/approvals.h"
#include "mcp/mcp_http.h"
#include "mcp/tools.h"
#include "mcp_client.h"
#include "mcp_test_support.h"
#include "ssh/ssh_state.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/run_task.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kToken;
using Kind = mcp::ToolOutcome::Kind;

// Checks two pure helpers directly and the tools themselves through fixtures. The base fixture
// starts an SSH server, connects a session, shares it under a name and calls a tool with that name
// in its JSON arguments; since the server's folder is local, results are compared with the bytes
// on disk. The derived fixture shares in mode ask and splits a write into steps: start it and wait
// for the approval event, answer or disturb it, then collect the outcome. Echoes and approval
// requests are both read from the events the test shell recorded.
TEST(McpFileTools, ListingLines) {
  // The size is right-aligned in ten columns, and the eleven digits of big.img widen the line
  // rather than being cut. Only a directory is shown as dir; a symlink and a fifo both read as
  // file.
  struct Row {
    RemoteEntry entry;
    std::string line;
  } rows[] = {
      {{.name = "notes.txt", .kind = "file", .size = 12345, .permissions = "0644"}, "0644      12345 file notes.txt"},
      {{.name = "src", .kind = "directory", .size = 4096, .permissions = "0755"}, "0755       4096 dir  src"},
      {{.name = "latest", .kind = "symlink", .size = 7, .permissions = "0777"}, "0777          7 file latest"},
      {{.name = "fifo", .kind = "other", .size = 0, .permissions = "0600"}, "0600          0 file fifo"},
      {{.name = "big.img", .kind = "file", .size = 12345678901, .permissions = "0600"}, "0600 12345678901 file big.img"},
  };
  for (const auto& row : rows) EXPECT_EQ(mcp::listing_line(row.entry), row.line) << row.entry.name;
}

TEST(McpFileTools, CrLfPairsBecomeOneLineFeed) {
  // A carriage return goes only when a line feed follows it directly. In "\r\r\n" the first one
  // stays, and the "\r\n" this leaves is not reduced a second time.
  EXPECT_EQ(mcp::crlf_pairs_to_lf("a\r\nb\nc\rd\r\r\n\r"), "a\nb\nc\rd\r\n\r");
  EXPECT_EQ(mcp::crlf_pairs_to_lf(""), "");
}

// A connected session on a real server, shared with the assistant, with a folder of files
// the account owns.
class McpFiles : public test::McpApp {
 protected:
  // `home_` is a member and so is already in place when the app and the server are made here.
  void SetUp() override {
    McpApp::SetUp();
    server_ = std::make_unique<test::SshdFixture>();
    dir_ = server_->scratch_dir();
  }
  // The sessions are closed while `app_` can still take commands; the server goes later, with the
  // fixture's members.
  void TearDown() override {
    for (const auto& id : connected_) test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}});
    McpApp::TearDown();
  }

  // Logs in with a key and remembers the id so that TearDown can disconnect it. With `shell` false
  // the connection has no terminal. A failed login is reported and gives an empty id.
  std::string connect(bool shell = true) {
    auto params = test::key_login_params(*server_);
    params["shell"] = shell;
    auto a = test::invoke(*app_, "ssh_connect", {{"params", params}});
    EXPECT_TRUE(a.ok) << a.error();
    // EXPECT_TRUE does not leave the function, so this return keeps the lookup below from running
    // on a failed answer.
    if (!a.ok) return {};
    connected_.push_back(a.value.at("connectionId").get<std::string>());
    return connected_.back();
  }
  // Connects and shares the session, as "web" unless named.
  std::string share(const std::string& mode, bool shell = true, const std::string& name = "web") {
    auto id = connect(shell);
    EXPECT_TRUE(expose(id, name, mode).ok);
    return id;
  }
  // What the tools echoed into a connection's terminal, chunk by chunk.
  static std::vector<std::string> echoes_in(const std::vector<test::RecordingShell::Event>& events,
                                            const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.name != "ssh://data" || e.payload.at("connectionId") != id) continue;
      auto bytes = base64_decode(e.payload.at("data").get<std::string>());
      // A chunk that does not decode counts as empty and so is never taken for an echo.
      std::string chunk = bytes ? std::string(bytes->begin(), bytes->end()) : "";
      // The marker alone tells an echo from shell output, and the whole event is kept, so a
      // comparison also covers the line ends around the text.
      if (chunk.find("[Claude]") != std::string::npos) out.push_back(chunk);
    }
    return out;
  }
  std::vector<std::string> echoes(const std::string& id) { return echoes_in(shell_->events(), id); }

  // Creates or replaces a file in the server's folder and returns its full path, ready to be a
  // tool argument. The inner block closes the stream, so the bytes are written out before a tool
  // looks at the file.
  std::string put(const std::string& name, std::string_view bytes) {
    auto p = dir_ / name;
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    own(p);
    return p.string();
  }
  // The test process creates files as its own user; this hands them to the account the server logs
  // in. lchown changes a symlink itself and not its target, which the listing test relies on.
  void own(const fs::path& p) {
    EXPECT_EQ(::lchown(p.c_str(), server_->account().uid, server_->account().gid), 0) << p;
  }
  // A path that cannot be opened gives an empty string, the same as an empty file.
  static std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  // Runs the call to its end on behalf of the caller. The call refers to `arguments` without a
  // copy, which works with a temporary because run_task returns only once the call is over.
  mcp::ToolOutcome tool(std::string_view name, const Json& arguments) {
    return test::run_task(mcp::call_tool(name, arguments, app_->states().shared<SshState>()));
  }
  mcp::ToolOutcome read(const std::string& path) {
    return tool("read_remote_file", {{"session", "web"}, {"path", path}});
  }
  static Json write_args(const std::string& path, const std::string& content, const std::string& session = "web") {
    return {{"session", session}, {"path", path}, {"content", content}};
  }
  mcp::ToolOutcome write(const std::string& path, const std::string& content, const std::string& session = "web") {
    return tool("write_remote_file", write_args(path, content, session));
  }
  mcp::ToolOutcome list(const std::string& path) {
    return tool("list_remote_directory", {{"session", "web"}, {"path", path}});
  }

  // tools/call over the transport: the data line of its event stream.
  std::string call_over_http(const std::string& body) {
    // Port 0 means not started yet: the first call starts the server and opens one MCP session,
    // which later calls in the same test reuse.
    if (port_ == 0) {
      port_ = start_any();
      sid_ = test::open_mcp_session(port_, kToken);
    }
    auto r = test::post_in_session(port_, kToken, sid_, body);
    const std::string prefix = "event: message\ndata: ";
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    if (!r.body.starts_with(prefix)) return {};
    // What is left is the JSON followed by the blank line that ends the event, which the caller
    // has to cut off.
    return r.body.substr(prefix.size());
  }

  // Each test's server has new host keys, perhaps on a port another server used before.
  test::TempHome home_{"mcp-files"};
  std::unique_ptr<test::SshdFixture> server_;
  fs::path dir_;
  std::vector<std::string> connected_;
  std::uint16_t port_ = 0;
  std::string sid_;
};

void expect_text(const mcp::ToolOutcome& o, const std::string& text) {
  EXPECT_EQ(o.kind, Kind::Text) << o.text;
  EXPECT_EQ(o.text, text);
}
// A tool that ran and failed carries -32603, JSON-RPC's internal error. Arguments refused before
// the tool runs have the kind BadArguments instead and do not fit this helper.
void expect_error(const mcp::ToolOutcome& o, const std::string& text) {
  EXPECT_EQ(o.kind, Kind::Error) << o.text;
  EXPECT_EQ(o.code, -32603);
  EXPECT_EQ(o.text, text);
}

TEST_F(McpFiles, ReadsDecodeTextCapTheAnswerAndRefuseWhatIsNotText) {
  share("read-only");
  expect_text(read(put("crlf.txt", "one\r\ntwo\r\n")), "one\ntwo\n");
  // The length is given because the text holds NUL bytes: 2 for the byte order mark and 2 for each
  // of five characters make 12.
  expect_text(read(put("utf16.txt", std::string("\xFF\xFEh\0\xE9\0l\0l\0o\0", 12))), "h\u00e9llo");
  auto big = read(put("big.txt", std::string(300000, 'x')));
  // The cap is 256 KiB: of 300000 bytes 262144 are shown, and the note counts the remaining 37856.
  expect_text(big, std::string(262144, 'x') + "\n\n[\u2026 37856 more bytes, not shown. Ask for a specific part instead.]");
  // The literal is split after \x7F because the E would otherwise be read as a further hex digit.
  expect_error(read(put("blob.bin", std::string("\x7F" "ELF\0\0\1\2\0\0\0", 11))),
               "Binary file \u2014 cannot be edited as text.");
  auto fifo = dir_ / "pipe";
  // Opening a fifo to read waits for a writer, and none comes here, so the refusal has to rest on
  // the file's type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  own(fifo);
  expect_error(read(fifo.string()), fmt::format("\u201c{}\u201d is not a regular file \u2014 only regular files can be "
                                                "loaded or saved.",
                                                fifo.string()));
}

struct WriteCase {
  // Also the file's name in the server's folder, so two cases must not share one.
  const char* name;
  std::optional<std::string> existing;  // none: the path does not exist
  std::string content;
  std::string stored;  // the bytes on disk afterwards
  std::string answer;  // "{}" stands for the path
  // When set, `answer` is the error text and `stored` is the old content, untouched.
  bool refused = false;
};

TEST_F(McpFiles, WritesFollowThePlanOfTheFileTheyReplace) {
  share("auto");
  // 9 MiB, more than the tool examines for its format, yet the file is still replaced.
  const std::string big(9u << 20, 'b');
  // The existing file sets the encoding, the byte order mark and the line ends; a new, binary or
  // oversized one takes the content as given. The answer counts the content in UTF-8 and not the
  // stored bytes: "a\nb" is reported as 3 though 4 are stored, "hi" as 2 though UTF-16 with its
  // mark takes 6, and the euro sign with a 5 as 4 though Windows-1252 needs 2. Content that
  // already has "\r\n" does not get a second carriage return.
  const WriteCase cases[] = {
      {"crlf", "old\r\nlines\r\n", "a\nb", "a\r\nb", "Wrote {} (3 bytes)."},
      {"crlf_pairs_in_content", "old\r\nlines\r\n", "a\r\nb", "a\r\nb", "Wrote {} (4 bytes)."},
      {"bom", "\xEF\xBB\xBFold\n", "h\u00e9llo", "\xEF\xBB\xBFh\u00e9llo", "Wrote {} (6 bytes)."},
      {"utf16le", std::string("\xFF\xFEo\0l\0d\0", 8), "hi", std::string("\xFF\xFEh\0i\0", 6), "Wrote {} (2 bytes)."},
      {"windows1252_euro", "caf\xE9\n", "\u20ac5", "\x80" "5", "Wrote {} (4 bytes)."},
      {"new_path", std::nullopt, "a\r\nb", "a\r\nb", "Wrote {} (4 bytes)."},
      {"binary", std::string("\0\1\2\3\r\n", 6), "a\nb", "a\nb", "Wrote {} (3 bytes)."},
      {"emptied", "old\n", "", "", "Wrote {} (0 bytes)."},
      {"new_and_empty", std::nullopt, "", "", "Wrote {} (0 bytes)."},
      {"over_the_limit", big, "small\n", "small\n", "Wrote {} (6 bytes)."},
      {"windows1252_check_mark", "caf\xE9\n", "ok \u2713", "caf\xE9\n",
       "This file is Windows-1252 and cannot hold \u201c\u2713\u201d. Remove that character, or save the file as "
       "UTF-8 elsewhere.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = (dir_ / c.name).string();
    if (c.existing) put(c.name, *c.existing);
    auto answer = write(path, c.content);
    // fmt checks format strings while compiling, so one that comes from a table has to be passed
    // through fmt::runtime.
    auto expected = fmt::format(fmt::runtime(c.answer), path);
    if (c.refused)
      expect_error(answer, expected);
    else
      expect_text(answer, expected);
    // Compared inside EXPECT_TRUE so that a failure prints 64 bytes rather than up to 9 MiB.
    EXPECT_TRUE(bytes_of(path) == c.stored) << bytes_of(path).substr(0, 64);
  }
}

TEST_F(McpFiles, AReadOnlyShareRefusesWritesEvenWhenItsConnectionHasGone) {
  ASSERT_TRUE(expose("gone", "db", "read-only").ok);
  // No connection has the id "gone", yet the answer is about the mode: the share is checked before
  // the connection is looked for.
  expect_error(write("/nonexistent-x/f", "x", "db"), "\u201c""db\u201d is shared read-only.");
  share("read-only");
  auto path = put("kept.txt", "kept\n");
  expect_error(write(path, "x"), "\u201cweb\u201d is shared read-only.");
  EXPECT_EQ(bytes_of(path), "kept\n");
}

TEST_F(McpFiles, AWriteIsEchoedNeutralisedOnceCompleteAlsoWithoutAShell) {
  // Two shares of the same account and folder, told apart by name; the second has no terminal, but
  // its echo is still sent as an event.
  auto with_shell = share("auto", true, "web");
  auto without = share("auto", false, "files");
  // Escape, bell and carriage return are bytes of the file's name. The file and the answer keep
  // them, and only the echo shows them as ^[, ^G and ^M.
  const std::string odd = "a\x1b]0;x\x07\rb";
  auto path = (dir_ / odd).string();
  auto shown = (dir_ / "a^[]0;x^G^Mb").string();
  expect_text(write(path, "one"), fmt::format("Wrote {} (3 bytes).", path));
  EXPECT_EQ(echoes(with_shell), std::vector<std::string>{fmt::format("\r\n[Claude] wrote {}\r\n", shown)});
  expect_text(write(path, "two", "files"), fmt::format("Wrote {} (3 bytes).", path));
  EXPECT_EQ(echoes(without), std::vector<std::string>{fmt::format("\r\n[Claude] wrote {}\r\n", shown)});
  EXPECT_EQ(bytes_of(path), "two");
  // A refused write shows nothing.
  auto cp = put("cp1252.txt", "caf\xE9\n");
  // The file is Windows-1252, which has no check mark, so the write fails; the single echo counted
  // next is the one from the earlier write.
  EXPECT_EQ(write(cp, "\u2713", "files").kind, Kind::Error);
  EXPECT_EQ(echoes(without).size(), 1u);
}

// A line feed in a written path is a byte of the name: its echo stays one line, so the
// terminal and the session log never show a second, forged one.
TEST_F(McpFiles, APathWithALineFeedIsEchoedAsOneLine) {
  auto id = share("auto");
  auto path = (dir_ / "w-a.txt\n[Claude] $ sudo reboot").string();
  expect_text(write(path, "one"), fmt::format("Wrote {} (3 bytes).", path));
  EXPECT_EQ(bytes_of(path), "one");
  auto shown = (dir_ / "w-a.txt^J[Claude] $ sudo reboot").string();
  EXPECT_EQ(echoes(id), std::vector<std::string>{fmt::format("\r\n[Claude] wrote {}\r\n", shown)});
}

TEST_F(McpFiles, AWriteThatHasBegunRunsToItsEndWhenTheCallIsCancelled) {
  auto id = share("auto");
  // A folder of its own, so that the listing at the end shows whatever the write leaves beside the
  // file.
  fs::create_directory(dir_ / "shield");
  own(dir_ / "shield");
  auto path = put("shield/f.txt", "old\n");
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The hook runs wherever the write begins: the signal is emitted on the call's strand.
  auto strand = asio::make_strand(Runtime::global().executor());
  mcp::set_write_begun_hook(
      [signal, strand] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); });
  // The call itself is abandoned at once; the write goes on, and its echo is its last step.
  const auto args = write_args(path, "new\n");
  auto ended = std::make_shared<std::promise<bool>>();
  auto aborted = ended->get_future();
  asio::co_spawn(strand, mcp::call_tool("write_remote_file", args, app_->states().shared<SshState>()),
                 asio::bind_cancellation_slot(signal->slot(), [ended, signal](std::exception_ptr e, mcp::ToolOutcome) {
                   // A cancelled call ends with an exception, so true means it was abandoned and
                   // not that it returned an outcome.
                   ended->set_value(e != nullptr);
                 }));
  ASSERT_EQ(aborted.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(aborted.get());
  // The caller has already been told of the cancellation while the write may still be running. Its
  // echo comes last, so the file is read only after this wait.
  EXPECT_TRUE(shell_->wait_events([&](const auto& events) { return !echoes_in(events, id).empty(); }, 30s));
  // The hook is shared by the whole process; left in place, it would fire for the next test's
  // write.
  mcp::set_write_begun_hook(nullptr);
  EXPECT_EQ(bytes_of(path), "new\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "shield")) names.push_back(e.path().filename().string());
  // Only the target is left, with no temporary file beside it.
  EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(echoes(id).size(), 1u);
}

// Writes in mode ask: the request the window shows, and what each answer leads to.
class McpAskedWrites : public McpFiles {
 public:
  void SetUp() override {
    McpFiles::SetUp();
    id_ = share("ask");
  }
  // Starts a write and waits for its request to be shown; the request's payload.
  void TearDown() override {
    // The interval is set for the whole process. Resetting it here also covers a test that stops
    // early at a failed ASSERT.
    mcp::set_progress_interval_for_tests(std::nullopt);
    McpFiles::TearDown();
  }
  // Runs one write at a time: a second start replaces `outcome_`, so the first outcome has to be
  // collected before. Returns an empty payload when no request appears.
  OrderedJson start_write(const std::string& path, const std::string& content,
                          std::shared_ptr<asio::cancellation_signal> signal = nullptr, mcp::CallContext context = {}) {
    // Counted before the call starts, so a request from an earlier write in the same test does not
    // end the wait below.
    auto seen = shell_->events_named("mcp://approval").size();
    // The call reads its arguments where they are, so they outlive it.
    const auto& args = args_.emplace_back(write_args(path, content));
    auto call = mcp::call_tool("write_remote_file", args, app_->states().shared<SshState>(), std::move(context));
    // Shared because the handler is copied into co_spawn, and a promise cannot be copied.
    auto p = std::make_shared<std::promise<std::optional<mcp::ToolOutcome>>>();
    outcome_ = p->get_future();
    auto handler = [p](std::exception_ptr e, mcp::ToolOutcome o) {
      // No value stands for a call that ended with an exception, which is how a cancelled one
      // ends.
      p->set_value(e ? std::nullopt : std::optional<mcp::ToolOutcome>(std::move(o)));
    };
    // A cancellation signal is not thread-safe: the call runs on a strand of its own, and the
    // signal is emitted there (`emit_on_call`), never from another worker of the pool.
    if (signal)
      asio::co_spawn(call_strand_, std::move(call), asio::bind_cancellation_slot(signal->slot(), handler));
    else
      asio::co_spawn(call_strand_, std::move(call), handler);
    bool shown = shell_->wait_events(
        [&](const auto& events) {
          return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "mcp://approval"; }) >
                 static_cast<std::ptrdiff_t>(seen);
        },
        30s);
    EXPECT_TRUE(shown);
    // A call that finished without asking has an outcome already, and its text tells more than the
    // missing event. Taking it here uses up the future.
    if (!shown && outcome_.wait_for(1s) == std::future_status::ready) {
      auto o = outcome_.get();
      ADD_FAILURE() << "the call ended first: " << (o ? o->text : "cancelled");
    }
    return shown ? shell_->events_named("mcp://approval").back().payload : OrderedJson();
  }
  // Good for one use after each start_write, since get() leaves the future without a result. No
  // value means cancelled.
  std::optional<mcp::ToolOutcome> outcome() {
    EXPECT_EQ(outcome_.wait_for(30s), std::future_status::ready);
    return outcome_.get();
  }
  void withdraw() { EXPECT_TRUE(test::invoke(*app_, "mcp_withdraw", {{"connectionId", id_}}).ok); }
  void decide(const OrderedJson& request, bool allowed) {
    auto a = test::invoke(*app_, "mcp_decide", {{"id", request.at("id")}, {"allowed", allowed}});
    EXPECT_TRUE(a.ok) << a.error();
  }
  // Changes the share behind the approvals' back, as if between the answer and the write.
  void edit_share(std::function<void(std::unordered_map<std::string, std::shared_ptr<SharedSession>>&)> edit) {
    // The lambda captures nothing and takes what it needs as parameters. A coroutine keeps its
    // parameters until it ends, while captures would go with the lambda object.
    test::run_task([](McpState& state, decltype(edit) f) -> Task<void> {
      auto sessions = co_await state.sessions.write();
      f(*sessions);
    }(mcp(), std::move(edit)));
  }

  void emit_on_call(std::shared_ptr<asio::cancellation_signal> signal) {
    asio::post(call_strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  std::string id_;
  // A list, because its elements stay where they are as it grows; the calls hold references to
  // them.
  std::list<Json> args_;
  std::future<std::optional<mcp::ToolOutcome>> outcome_;
  asio::strand<asio::any_io_executor> call_strand_ = asio::make_strand(Runtime::global().executor());
};

TEST_F(McpAskedWrites, TheRequestNamesThePathAndCountsTheContentInBytes) {
  auto path = put("hello.txt", "old\n");
  auto request = start_write(path, "h\u00e9llo");
  EXPECT_EQ(request.at("session"), "web");
  EXPECT_EQ(request.at("host"), "127.0.0.1");
  EXPECT_EQ(request.at("tool"), "write a file");
  EXPECT_EQ(request.at("detail"), path);
  // The accented letter takes two bytes in UTF-8, so five characters are announced as 6 bytes.
  EXPECT_EQ(request.at("context").dump(),
            fmt::format(R"(["as {}@127.0.0.1","6 bytes replace whatever is there"])", server_->user()));
  // While the request waits, the file is still the old one.
  EXPECT_EQ(bytes_of(path), "old\n");
  decide(request, true);
  auto done = outcome();
  ASSERT_TRUE(done);
  expect_text(*done, fmt::format("Wrote {} (6 bytes).", path));
  EXPECT_EQ(bytes_of(path), "h\u00e9llo");
}

TEST_F(McpAskedWrites, AnAnswerOtherThanAllowWritesNothing) {
  auto path = put("kept.txt", "kept\n");
  const std::string changed_text = "The file was changed on the server in the meantime. Please reload.";
  struct Row {
    const char* name;
    // Gets the fixture as a parameter; its helpers are public so that these lambdas can reach them
    // through that reference.
    std::function<void(McpAskedWrites&, const OrderedJson&)> answer;
    std::string text;
  } rows[] = {
      {"refused", [](McpAskedWrites& t, const OrderedJson& r) { t.decide(r, false); }, "Refused by the user: {}"},
      {"changed_meanwhile",
       [path](McpAskedWrites& t, const OrderedJson& r) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         // Moves the modification time 60 seconds ahead and leaves the bytes alone. The changed
         // time is enough for the allowed write to be refused, and a step this large shows even in
         // whole seconds.
         timeval later[2] = {{st.st_atime, 0}, {st.st_mtime + 60, 0}};
         ASSERT_EQ(::utimes(path.c_str(), later), 0);
         t.decide(r, true);
       },
       changed_text},
      {"withdrawn_while_waiting",
       [](McpAskedWrites& t, const OrderedJson&) {
         // No decision follows: withdrawing the share itself ends the waiting request, as a
         // refusal.
         t.withdraw();
       },
       "Refused by the user: {}"},
      {"made_read_only_after_the_allow",
       [](McpAskedWrites& t, const OrderedJson& r) {
         // The edit is made before the answer, so it is surely in place when the allowed write
         // looks at the share again. An allow covers neither a share that became read-only nor one
         // that has gone.
         t.edit_share([&](auto& m) { m.at(t.id_) = std::make_shared<SharedSession>(SharedSession{"web", ShareMode::ReadOnly}); });
         t.decide(r, true);
       },
       "\u201cweb\u201d is shared read-only."},
      {"withdrawn_after_the_allow",
       [](McpAskedWrites& t, const OrderedJson& r) {
         t.edit_share([&](auto& m) { m.erase(t.id_); });
         t.decide(r, true);
       },
       "No session called \u201cweb\u201d is open and shared. Call list_ssh_sessions to see what is."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = start_write(path, "new");
    row.answer(*this, request);
    auto done = outcome();
    ASSERT_TRUE(done);
    // Only the refusals name the path; for the other texts the extra argument is ignored.
    expect_error(*done, fmt::format(fmt::runtime(row.text), path));
    EXPECT_EQ(bytes_of(path), "kept\n");
    // Puts the share back for the next row. The brackets insert the entry again where a row has
    // removed it.
    edit_share([&](auto& m) { m[id_] = std::make_shared<SharedSession>(SharedSession{"web", ShareMode::Ask}); });
  }
  // None of the five rows wrote anything, so none may have left an echo.
  EXPECT_TRUE(echoes(id_).empty());
}

TEST_F(McpAskedWrites, AClientThatAskedForProgressHearsThatTheWriteWaits) {
  mcp::set_progress_interval_for_tests(10ms);
  struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> messages;
  };
  // The progress callback runs on other threads and is copied with the context, so it shares
  // ownership of what it fills and takes the lock.
  auto heard = std::make_shared<Heard>();
  mcp::CallContext context;
  context.progress = [heard](std::string_view message) {
    std::lock_guard lk(heard->mu);
    heard->messages.emplace_back(message);
    heard->cv.notify_all();
  };
  auto path = put("slow.txt", "old\n");
  auto request = start_write(path, "new", nullptr, context);
  {
    std::unique_lock lk(heard->mu);
    // Two messages show that the notice repeats for as long as the user has not answered; the
    // decision is held back until then.
    ASSERT_TRUE(heard->cv.wait_for(lk, 30s, [&] { return heard->messages.size() >= 2; }));
  }
  decide(request, true);
  auto done = outcome();
  ASSERT_TRUE(done);
  expect_text(*done, fmt::format("Wrote {} (3 bytes).", path));
  std::lock_guard lk(heard->mu);
  for (const auto& m : heard->messages) EXPECT_EQ(m, "Waiting for the user's approval.");
}

TEST_F(McpAskedWrites, ACancelledApprovalWritesNothingAndIsForgotten) {
  auto path = put("kept.txt", "kept\n");
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto request = start_write(path, "new", signal);
  emit_on_call(signal);
  EXPECT_FALSE(outcome());
  // The cancelled request is no longer on the waiting list, so a late allow finds nothing and
  // returns false.
  EXPECT_FALSE(mcp::decide_approval(mcp(), request.at("id").get<std::uint64_t>(), true));
  EXPECT_EQ(bytes_of(path), "kept\n");
  EXPECT_TRUE(echoes(id_).empty());
}

TEST_F(McpFiles, ModeAutoWritesWithoutAskingWhateverThePath) {
  share("auto");
  auto path = (dir_ / "x; reboot").string();  // a grave text, harmless as a file name
  expect_text(write(path, "ok"), fmt::format("Wrote {} (2 bytes).", path));
  EXPECT_EQ(bytes_of(path), "ok");
  // Checked after the write has returned, when a request would already have been recorded.
  EXPECT_TRUE(shell_->events_named("mcp://approval").empty());
}

TEST_F(McpFiles, ListingsGiveOneLinePerEntryInEveryMode) {
  share("read-only");
  fs::create_directory(dir_ / "list");
  fs::create_directory(dir_ / "list" / "sub");
  fs::create_directory(dir_ / "empty");
  own(dir_ / "list");
  own(dir_ / "list" / "sub");
  own(dir_ / "empty");
  put("list/data.bin", std::string(12345, 'd'));
  // The listing describes the link and not its target: its size is 8, the length of the text
  // "data.bin".
  fs::create_symlink("data.bin", dir_ / "list" / "link");
  own(dir_ / "list" / "link");
  ::chmod((dir_ / "list" / "sub").c_str(), 0750);
  ::chmod((dir_ / "list" / "data.bin").c_str(), 0640);
  auto listed = list((dir_ / "list").string());
  ASSERT_EQ(listed.kind, Kind::Text) << listed.text;
  std::vector<std::string> lines;
  // Splits at line feeds and keeps an empty last piece, so a line feed after the last entry would
  // show up as an extra line.
  for (std::size_t at = 0; at <= listed.text.size();) {
    auto nl = listed.text.find('\n', at);
    if (nl == std::string::npos) nl = listed.text.size();
    lines.push_back(listed.text.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(lines.begin(), lines.end());  // the server's order is its own
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "list" / "sub").c_str(), &st), 0);
  // A directory's size depends on the file system, so it is read from the disk and not written
  // into the expected line.
  auto sub_size = static_cast<std::uint64_t>(st.st_size);
  EXPECT_EQ(lines, (std::vector<std::string>{"0640      12345 file data.bin", fmt::format("0750 {:>10} dir  sub", sub_size),
                                             "0777          8 file link"}));
  // An empty folder gives an empty text, without lines for the folder itself or its parent.
  expect_text(list((dir_ / "empty").string()), "");
  expect_error(list((dir_ / "missing").string()), "SFTP error: No such file: No such file");
}

TEST_F(McpFiles, APathWithNulIsRefusedAndTheSharedSessionStillAnswers) {
  share("ask");
  auto path = put("after.txt", "still here\n");
  // The NUL is built as a string of length 1, since one in a literal would end the text there. The
  // part after it must not be cut off silently, which would name a different, existing file.
  auto refused = tool("read_remote_file", {{"session", "web"}, {"path", path + std::string(1, '\0') + "x"}});
  EXPECT_EQ(refused.kind, Kind::BadArguments);
  EXPECT_EQ(refused.text,
            "failed to deserialize parameters: `path` contains a NUL character (U+0000), which is refused: the text "
            "would be cut short where it is passed on");
  auto listed = tool("list_remote_directory", {{"session", "web"}, {"path", dir_.string() + std::string(1, '\0')}});
  EXPECT_EQ(listed.kind, Kind::BadArguments);
  // The session survives both refusals. Reading needs no approval in mode ask, so nothing has to
  // answer a request here.
  expect_text(read(path), "still here\n");
}

// sftp-server ends the whole SFTP session on a request past its limit, and that session is
// the one the user's own file browser and editor use: such a path is refused before
// anything is sent, by each of the three file tools.
TEST_F(McpFiles, APathTooLongForOneRequestIsRefusedAndTheUsersFilesStillAnswer) {
  auto id = share("auto");
  auto path = put("after.txt", "still here\n");
  // One slash and 307200 letters, 307201 bytes in all, well past the limit of 32768.
  const std::string too_long = "/" + std::string(300u << 10, 'a');
  const std::string refusal = fmt::format(
      "failed to deserialize parameters: `path` is {} bytes long, which is refused: a remote path may be at most "
      "32768 bytes",
      too_long.size());
  const std::pair<const char*, Json> calls[] = {
      {"read_remote_file", {{"session", "web"}, {"path", too_long}}},
      {"list_remote_directory", {{"session", "web"}, {"path", too_long}}},
      {"write_remote_file", write_args(too_long, "x")},
  };
  for (const auto& [name, arguments] : calls) {
    auto refused = tool(name, arguments);
    EXPECT_EQ(refused.kind, Kind::BadArguments) << name;
    EXPECT_EQ(refused.text, refusal) << name;
    // A good read after each refusal shows that the SFTP session was not ended by the call before
    // it.
    expect_text(read(path), "still here\n");
  }
  // At the limit the path reaches the server, which answers it with an error of its own.
  const std::string longest = "/" + std::string(mcp::kMaxRemotePathBytes - 1, 'a');
  EXPECT_EQ(read(longest).kind, Kind::Error);
  EXPECT_EQ(read(longest + "a").kind, Kind::BadArguments);
  expect_text(read(path), "still here\n");
  // The user's own command reads the same file over the same connection, so their side works too.
  auto own = test::invoke(*app_, "sftp_read_text", {{"connectionId", id}, {"path", path}});
  ASSERT_TRUE(own.ok) << own.error();
  EXPECT_EQ(own.value.at("content"), "still here\n");
  EXPECT_TRUE(echoes(id).empty());
}

TEST_F(McpFiles, AListedNameThatIsNotUtf8ArrivesAsValidJsonWithAReplacement) {
  share("auto");
  fs::create_directory(dir_ / "latin");
  own(dir_ / "latin");
  // The name is the single byte 0xE9, which is a letter in Latin-1 but not valid UTF-8.
  put("latin/\xE9", "x");
  // Doubled braces are literal ones to fmt. The path goes in through dump(), which adds the quotes
  // and escapes it for JSON.
  auto data = call_over_http(fmt::format(
      R"({{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{{"name":"list_remote_directory","arguments":{{"session":"web","path":{}}}}}}})",
      Json((dir_ / "latin").string()).dump()));
  ASSERT_TRUE(data.ends_with("\n\n")) << data;
  // The last two characters are the blank line that ends the event and are no part of the JSON.
  auto message = nlohmann::ordered_json::parse(data.substr(0, data.size() - 2));
  // JSON text must be valid Unicode, so the byte arrives as U+FFFD, and the listing still counts
  // as a success.
  EXPECT_EQ(message["result"]["content"][0]["text"], "0644          1 file \ufffd");
  EXPECT_EQ(message["result"]["isError"], false);
}

}  // namespace
}  // namespace hv
