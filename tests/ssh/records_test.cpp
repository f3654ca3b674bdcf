// The connection request's reading rules, the registry look-up and the terminal output
// contract (scrollback numbering, trimming and snapshots, echo, event payloads).
#include <gtest/gtest.h>

#include "lib/encoding.h"
#include "ssh/connect_params.h"
#include "ssh/actor_harness.h"
#include "ssh/ssh_state.h"
#include "support/recording_shell.h"

namespace hv::test {
namespace {

// Left without its closing brace so that each case can append members and close the object itself.
// Appending a key that is already here overrides it, since the last value of a repeated key
// counts: `,"port":65536}` puts 65536 in place of 22.
const char* kBase = R"({"host":"h","port":22,"username":"u","authMethod":"password","keepAliveSecs":30,"cols":80,"rows":24)";

struct ReadCase {
  const char* name;
  std::string json;
  std::string error;  // empty: accepted
};

// Error texts are compared whole, so their wording and the order of the checks are both part of
// the contract. A value of the wrong type is reported ahead of a missing field, and of two missing
// fields `host` is named before `cols`.
TEST(ConnectParamsTest, ReadingTable) {
  std::string b = kBase;
  // Range and type are judged on the value that counts: port 70000 would not fit u16, yet the row
  // passes because 23 follows it. A float is refused even when it is whole (30.0), and null is no
  // substitute for leaving out `port`, `jumpHosts` or `shell`.
  std::vector<ReadCase> cases = {
      {"complete", b + "}", ""},
      {"port missing", R"({"host":"h","username":"u","authMethod":"a","keepAliveSecs":0,"cols":1,"rows":1})",
       "missing field `port`"},
      {"host and cols missing: host first",
       R"({"port":22,"username":"u","authMethod":"a","keepAliveSecs":0,"rows":1})", "missing field `host`"},
      {"cols a string while port missing: the type error",
       R"({"host":"h","username":"u","authMethod":"a","keepAliveSecs":0,"cols":"80","rows":1})",
       "invalid type: string \"80\", expected u32"},
      {"port 65536", b + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
      {"cols -1", b + R"(,"cols":-1})", "invalid value: integer `-1`, expected u32"},
      {"keepAliveSecs 1.5", b + R"(,"keepAliveSecs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"keepAliveSecs 30.0", b + R"(,"keepAliveSecs":30.0})", "invalid type: floating point `30.0`, expected u64"},
      {"keepAliveSecs 0", b + R"(,"keepAliveSecs":0})", ""},
      {"port null", b + R"(,"port":null})", "invalid type: null, expected u16"},
      {"jumpHosts null", b + R"(,"jumpHosts":null})", "invalid type: null, expected a sequence"},
      {"shell null", b + R"(,"shell":null})", "invalid type: null, expected a boolean"},
      {"unknown key ignored", b + R"(,"extra":{"deep":[1,2]},"zzz":null})", ""},
      {"repeated key: last counts", b + R"(,"port":70000,"port":23})", ""},
      {"jump host without username", b + R"(,"jumpHosts":[{"host":"j"}]})", "missing field `username`"},
      {"jump host a string", b + R"(,"jumpHosts":["j"]})", "invalid type: string \"j\", expected struct JumpHost"},
      {"params a string", R"("x")", "invalid type: string \"x\", expected struct ConnectParams"},
      {"params null", "null", "invalid type: null, expected struct ConnectParams"},
      {"params an array", R"(["h",22])", "invalid type: sequence, expected struct ConnectParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = jr::parse(c.json);
    // The rows are about reading, so each text must be valid JSON. A syntax error has to stop the
    // test here, before `*v` is used.
    ASSERT_TRUE(v) << v.error();
    auto r = read_connect_params(*v);
    if (c.error.empty()) EXPECT_TRUE(r) << r.error();
    else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// An optional text has two outcomes to keep apart: an empty string is present and empty, while
// null or a missing key is absent. A missing `shell` reads as true and a jump host without a port
// gets 22.
TEST(ConnectParamsTest, DefaultsAndOptionalTexts) {
  auto r = read_connect_params(*jr::parse(std::string(kBase) +
                                          R"(,"password":"","passphrase":null,"port":23,"port":2222,)"
                                          R"("jumpHosts":[{"host":"j","username":"ju","password":null}]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 2222);
  EXPECT_TRUE(r->shell);
  ASSERT_TRUE(r->password.has_value());
  EXPECT_TRUE(r->password->empty());
  EXPECT_FALSE(r->passphrase.has_value());
  EXPECT_FALSE(r->private_key.has_value());
  ASSERT_EQ(r->jump_hosts.size(), 1u);
  EXPECT_EQ(r->jump_hosts[0].port, 22);
  EXPECT_FALSE(r->jump_hosts[0].password.has_value());
  auto plain = read_connect_params(*jr::parse(std::string(kBase) + "}"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->jump_hosts.empty());
  // The dumped text is compared as a string, so key spelling, key order and compact spacing are
  // all fixed.
  EXPECT_EQ(to_json(ConnectResult{"id-1", true}).dump(), R"({"connectionId":"id-1","viaTunnel":true})");
}

// Ids are matched as plain text. The upper-case spelling of the same UUID is a miss, and the error
// quotes the id as it was asked for, not as it was filed.
TEST(ConnectionRegistryTest, LookupIsExact) {
  SshState state;
  auto conn = std::make_shared<SshConnection>();
  conn->host = "h";
  std::string id = "0b9c3f0e-8a4d-4c1e-9f7a-1d2e3f4a5b6c";
  // The key and the connection are passed by value, so the coroutine frame owns its copies and
  // doesn't lean on lambda captures. `map` is a local of the coroutine and is gone once the task
  // has finished, before the look-ups below start.
  run_task([](SshState& s, std::string key, std::shared_ptr<SshConnection> c) -> Task<void> {
    auto map = co_await s.connections.write();
    (*map)[key] = c;
  }(state, id, conn));
  auto found = run_task(lookup_connection(state, id));
  ASSERT_TRUE(found);
  // Compares addresses: the caller must get the very connection that was filed, because its state
  // is shared.
  EXPECT_EQ(found->get(), conn.get());
  std::string upper = "0B9C3F0E-8A4D-4C1E-9F7A-1D2E3F4A5B6C";
  auto missing = run_task(lookup_connection(state, upper));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Connection " + upper + " not found");
}

TEST(ShellInputTest, SendsFailOnceTheReceiverIsReleased) {
  auto [tx, rx] = ShellInputQueue::make();
  EXPECT_TRUE(tx.send(ShellInput{ShellInput::Data{{'a'}}}));
  auto got = run_task(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ShellInput::Data>(got->value).bytes, std::vector<std::uint8_t>{'a'});
  // Releasing the receiver is what senders notice: from here `send` returns false instead of
  // queueing an item nobody would take.
  rx.release();
  EXPECT_FALSE(tx.send(ShellInput{ShellInput::Close{}}));
  EXPECT_TRUE(tx.is_closed());

  // A hang-up is seen before the item it sends comes out of the queue.
  auto [tx3, rx3] = ShellInputQueue::make();
  EXPECT_TRUE(tx3.send(ShellInput{ShellInput::Data{{'b'}}}));
  EXPECT_FALSE(rx3.hung_up());
  // `hang_up` does two things: it queues Close behind the data already waiting, and it raises a
  // flag the receiver can read at once. So `hung_up()` is true while 'b' is still the next item
  // out, and neither item is lost.
  EXPECT_TRUE(tx3.hang_up(ShellInput{ShellInput::Close{}}));
  EXPECT_TRUE(rx3.hung_up());
  EXPECT_TRUE(std::holds_alternative<ShellInput::Data>(run_task(rx3.recv())->value));
  EXPECT_TRUE(std::holds_alternative<ShellInput::Close>(run_task(rx3.recv())->value));

  auto [tx2, rx2] = ShellInputQueue::make();
  // The receive is started on an empty queue, so only the loss of the last sender can end it. If
  // destroying `tx2` did not wake it, `get()` would block for good.
  auto waiting = start_task(rx2.recv());
  { auto moved = std::move(tx2); }  // every sender gone: the wait ends with none
  EXPECT_FALSE(waiting.get().has_value());
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t b = 'x') { return std::vector<std::uint8_t>(n, b); }

// Numbers count appended chunks, not bytes, and 0 means nothing has been appended yet. The buffer
// holds at most 524,288 bytes: 524,280 + 100 is 92 too many, so the 92 oldest 'a' bytes go and all
// 100 'b' bytes stay.
TEST(ScrollbackTest, SeqStartsAtOneAndTrimsTheOldestBytes) {
  Scrollback sb;
  auto empty = snapshot_scrollback(sb);
  EXPECT_TRUE(empty.first.empty());
  EXPECT_EQ(empty.second, 0u);
  auto first = filled(524'280, 'a');
  EXPECT_EQ(sb.append(first), 1u);
  auto chunk = filled(100, 'b');
  EXPECT_EQ(sb.append(chunk), 2u);
  EXPECT_EQ(sb.buffer.size(), 524'288u);
  EXPECT_EQ(std::count(sb.buffer.begin(), sb.buffer.end(), 'a'), 524'280 - 92);
  // One chunk longer than the whole buffer leaves only its last bytes.
  std::vector<std::uint8_t> huge(600'000);
  // A period of 251 doesn't divide the buffer size, so keeping the wrong stretch would show. The
  // first 600,000 - 524,288 = 75,712 bytes are dropped, and the buffer must begin with 75,712 %
  // 251 = 161.
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(sb.append(huge), 3u);
  ASSERT_EQ(sb.buffer.size(), 524'288u);
  EXPECT_TRUE(std::equal(sb.buffer.begin(), sb.buffer.end(), huge.end() - 524'288));
}

// A full buffer has probably lost the start of its first line, so the snapshot begins after the
// first line feed, provided that lies within the first 8,192 bytes. At index 8,191 it costs 8,192
// bytes and leaves 516,096; at 8,192 nothing is cut. One byte short of full, nothing is cut
// either.
TEST(ScrollbackTest, SnapshotDropsThePartialFirstLineOfAFullBuffer) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> lf;
    std::size_t expected;
  };
  const Case cases[] = {
      {524'288, 0, 524'287}, {524'288, 8'191, 516'096}, {524'288, 8'192, 524'288},
      {524'288, std::nullopt, 524'288}, {524'287, 0, 524'287},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Scrollback sb;
    auto bytes = filled(c.size);
    if (c.lf) bytes[*c.lf] = '\n';
    sb.append(bytes);
    auto [snap, seq] = snapshot_scrollback(sb);
    EXPECT_EQ(snap.size(), c.expected);
    EXPECT_EQ(seq, 1u);
  }
}

TEST(TerminalOutputTest, PushAndEchoNumberAndEmitChunks) {
  RecordingShell shell;
  auto conn = std::make_shared<SshConnection>();
  conn->scrollback = make_scrollback();
  // Not valid UTF-8: a three-byte sequence broken off by 'A', then 0xFF. The bytes must come
  // through unchanged, which is why payloads carry base64.
  std::vector<std::uint8_t> raw = {0xE2, 0x82, 'A', 0xFF};
  run_task(push_terminal_output(shell, "c1", base64_encode(raw), raw, conn->scrollback));
  run_task(echo_to_terminal(shell, *conn, "c1", "ls"));
  run_task(echo_to_terminal(shell, *conn, "c1", ""));
  auto backlog = run_task(terminal_backlog(conn->scrollback));
  EXPECT_EQ(backlog.last_seq, 3u);
  std::vector<std::uint8_t> all = raw;
  // Echo puts CR LF before and after its text. "ls" adds 0D 0A 6C 73 0D 0A, and the empty text
  // still adds two line ends and takes number 3.
  for (int b : {0x0D, 0x0A, int('l'), int('s'), 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A}) all.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(backlog.data, base64_encode(all));
  EXPECT_EQ(to_json(backlog).dump(), R"({"data":")" + backlog.data + R"(","lastSeq":3})");
  auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "ssh://data");
  EXPECT_EQ(events[0].payload.dump(), R"({"connectionId":"c1","data":"4oJB/w==","seq":1})");
  EXPECT_EQ(events[1].payload["data"], base64_encode(std::string_view("\r\nls\r\n")));
  EXPECT_EQ(events[2].payload["seq"], 3);
  emit_terminal_closed(shell, "c1", "Channel closed");
  EXPECT_EQ(shell.events().back().payload.dump(), R"({"connectionId":"c1","reason":"Channel closed"})");
}

}  // namespace
}  // namespace hv::test
