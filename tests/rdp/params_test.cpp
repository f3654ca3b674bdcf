// Reading RdpLaunchParams: both forms, the defaults, and what is refused (unknown,
// repeated and null keys, values out of range, arrays too short or too long); the answer
// record's key order; the connection file's lines; the exit messages.
#include <gtest/gtest.h>

#include <signal.h>

#include "rdp/rdp_client.h"
#include "rdp/rdp_params.h"

namespace hv {
namespace {

// Checks the conversions around a launch without starting any process. JSON is read into
// RdpLaunchParams, the parameters become the text of the connection file, and on the way back a
// launch result becomes JSON and a ChildExit becomes a message. Reading and file text are driven
// by tables, one row per case, and the tests share no state. In this table an empty error sends
// the row down the success path, where each such row must yield the same six values.
struct ParamsCase {
  std::string name;
  std::string json;
  std::string error;  // empty: read
};
void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

// The keys stand in the same order as the positions of the array form, so a new field affects
// both.
constexpr const char* kExpected =
    "`host`, `port`, `username`, `password`, `domain`, `width`, `height`, `acceptUnknownCertificate`, "
    "`playAudio`, `shareClipboard`, `title`";

class ParamsReader : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsReader, ReadsOrRefuses) {
  const auto& c = GetParam();
  // Without keep_duplicates the second port of the RepeatedKey row would be lost before the reader
  // could refuse it.
  auto parsed = jr::parse(c.json, /*keep_duplicates=*/true);
  ASSERT_TRUE(parsed) << parsed.error();
  auto r = jr::read<RdpLaunchParams>(*parsed);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host, "h");
  EXPECT_EQ(r->port, 3389);
  EXPECT_EQ(r->username, "u");
  // The copy is made from pointer and length, so the comparison covers exactly the bytes the
  // password holds.
  EXPECT_EQ(std::string(r->password.data(), r->password.size()), "p");
  EXPECT_EQ(r->width, 800);
  EXPECT_EQ(r->height, 600);
}

// Arrays of 7 to 11 elements are read. Height, the last required field, is the seventh, so the
// short form must still fill the domain slot before it, here with an empty string. An optional key
// may be left out but not set to null, and 65536 and -1 lie just outside the u16 range of 0 to
// 65535.
INSTANTIATE_TEST_SUITE_P(
    RdpLaunchParams, ParamsReader,
    ::testing::Values(
        ParamsCase{"RequiredKeysOnly", R"({"host":"h","port":3389,"username":"u","password":"p","width":800,"height":600})"},
        ParamsCase{"EveryKey",
                   R"({"host":"h","port":3389,"username":"u","password":"p","domain":"d","width":800,"height":600,)"
                   R"("acceptUnknownCertificate":true,"playAudio":true,"shareClipboard":true,"title":"t"})"},
        ParamsCase{"ArrayOfSeven", R"(["h",3389,"u","p","",800,600])"},
        ParamsCase{"ArrayOfEleven", R"(["h",3389,"u","p","d",800,600,true,false,true,"t"])"},
        ParamsCase{"ArrayOfSix", R"(["h",3389,"u","p","",800])",
                   "invalid length 6, expected struct RdpLaunchParams with 11 elements"},
        ParamsCase{"ArrayOfTwelve", R"(["h",3389,"u","p","d",800,600,true,false,true,"t",1])",
                   "invalid length 12, expected fewer elements in array"},
        ParamsCase{"UnknownKey", R"({"host":"h","port":3389,"username":"u","password":"p","width":800,"height":600,"titel":"t"})",
                   std::string("unknown field `titel`, expected one of ") + kExpected},
        ParamsCase{"RepeatedKey", R"({"host":"h","port":3389,"port":3390,"username":"u","password":"p","width":800,"height":600})",
                   "duplicate field `port`"},
        ParamsCase{"MissingPassword", R"({"host":"h","port":3389,"username":"u","width":800,"height":600})",
                   "missing field `password`"},
        ParamsCase{"NullDomain", R"({"host":"h","port":3389,"username":"u","password":"p","domain":null,"width":800,"height":600})",
                   "invalid type: null, expected a string"},
        ParamsCase{"NullTitle", R"({"host":"h","port":3389,"username":"u","password":"p","width":800,"height":600,"title":null})",
                   "invalid type: null, expected a string"},
        ParamsCase{"NullPlayAudio", R"({"host":"h","port":3389,"username":"u","password":"p","width":800,"height":600,"playAudio":null})",
                   "invalid type: null, expected a boolean"},
        ParamsCase{"PortTooLarge", R"({"host":"h","port":65536,"username":"u","password":"p","width":800,"height":600})",
                   "invalid value: integer `65536`, expected u16"},
        ParamsCase{"NegativeWidth", R"({"host":"h","port":3389,"username":"u","password":"p","width":-1,"height":600})",
                   "invalid value: integer `-1`, expected u16"},
        ParamsCase{"HeightAsText", R"({"host":"h","port":3389,"username":"u","password":"p","width":800,"height":"600"})",
                   "invalid type: string \"600\", expected u16"},
        ParamsCase{"NotARecord", R"("h")", "invalid type: string \"h\", expected struct RdpLaunchParams"}),
    [](const auto& info) { return info.param.name; });

TEST(RdpLaunchParams, AbsentOptionalKeysTakeTheirDefaults) {
  // Only the six required keys are given, so each value checked below comes from a default.
  auto r = jr::read<RdpLaunchParams>(
      Json{{"host", "h"}, {"port", 1}, {"username", "u"}, {"password", "p"}, {"width", 2}, {"height", 3}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->domain, "");
  EXPECT_EQ(r->title, "");
  EXPECT_FALSE(r->accept_unknown_certificate);
  EXPECT_FALSE(r->play_audio);
  EXPECT_FALSE(r->share_clipboard);
}

TEST(RdpLaunchParams, ThePasswordIsWipedAndEmptied) {
  RdpLaunchParams p;
  // Five characters usually fit inside the string object itself, without a heap block, so the old
  // bytes can still be looked at after the wipe.
  p.password = secure_copy("short");
  const char* inline_bytes = p.password.data();
  forget_password(p);
  EXPECT_TRUE(p.password.empty());
  // If the string now uses other storage, the old pointer may refer to freed memory, so the bytes
  // are read only when it still points into the string.
  if (p.password.data() == inline_bytes) {
    // All five bytes are compared by length. A mere clear would typically zero the first one and
    // leave "hort" behind.
    EXPECT_EQ(std::string(inline_bytes, 5), std::string(5, '\0'));
  }
}

TEST(RdpLaunchResult, KeysInTheirOrder) {
  // Sorted keys would put client before connectionId, so the result needs a JSON type that keeps
  // insertion order.
  EXPECT_EQ(to_json(RdpLaunchResult{"id", "xfreerdp", false}).dump(),
            R"({"connectionId":"id","client":"xfreerdp","viaTunnel":false})");
}

struct FileCase {
  std::string name;
  Json params;
  std::optional<std::uint16_t> local_port;
  std::string text;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

Json file_params(Json extra = Json::object()) {
  Json p{{"host", "10.1.2.3"}, {"port", 3389}, {"username", "alice"}, {"password", "secret"},
         {"width", 1920},      {"height", 1080}, {"playAudio", true}};
  // A key in extra replaces the base value or is added to it: playAudio is true in the base and
  // turns false in the SoundOffClipboardOn row.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// Fits only rows with the base size, sound on and the clipboard off; a row that changes one of
// these has to spell out its lines.
constexpr const char* kTail = "desktopwidth:i:1920\ndesktopheight:i:1080\ndynamic resolution:i:1\naudiomode:i:0\nredirectclipboard:i:0\n";

class ConnectionFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConnectionFile, HoldsItsLinesInOrder) {
  const auto& c = GetParam();
  auto p = jr::read<RdpLaunchParams>(c.params);
  ASSERT_TRUE(p) << p.error();
  auto text = rdp_file_text(*p, c.local_port);
  EXPECT_EQ(text, c.text);
  // The base parameters give each row the password "secret", so this one search covers the whole
  // table.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// An empty domain gives no domain line at all. Line breaks are dropped, not replaced: "\r\nCO\nRP"
// becomes CORP. Left in, they would split a value over several lines of a format that has one
// setting per line.
INSTANTIATE_TEST_SUITE_P(
    Rdp, ConnectionFile,
    ::testing::Values(
        FileCase{"Direct", file_params(), std::nullopt,
                 std::string("full address:s:10.1.2.3:3389\nusername:s:alice\n") + kTail},
        FileCase{"ThroughALocalForward", file_params(), 50123,
                 std::string("full address:s:127.0.0.1:50123\nusername:s:alice\n") + kTail},
        FileCase{"Domain", file_params({{"domain", "CORP"}}), std::nullopt,
                 std::string("full address:s:10.1.2.3:3389\nusername:s:alice\ndomain:s:CORP\n") + kTail},
        FileCase{"LineBreaksInValues",
                 file_params({{"host", "10.1.2.3\r"}, {"username", "al\nice"}, {"domain", "\r\nCO\nRP"}}), std::nullopt,
                 std::string("full address:s:10.1.2.3:3389\nusername:s:alice\ndomain:s:CORP\n") + kTail},
        FileCase{"SoundOffClipboardOn", file_params({{"playAudio", false}, {"shareClipboard", true}}), std::nullopt,
                 "full address:s:10.1.2.3:3389\nusername:s:alice\ndesktopwidth:i:1920\ndesktopheight:i:1080\n"
                 "dynamic resolution:i:1\naudiomode:i:2\nredirectclipboard:i:1\n"}),
    [](const auto& info) { return info.param.name; });

// The three kinds of outcome are an exit code, a signal, and a failed wait, which arrives as an
// errno value and is told with the system's text for it. Only code 0 counts as the window being
// closed.
TEST(RdpExitMessage, TellsHowTheClientEnded) {
  EXPECT_EQ(rdp_exit_message(ChildExit{.code = 0}), "the remote desktop window was closed");
  EXPECT_EQ(rdp_exit_message(ChildExit{.code = 1}), "the remote desktop client stopped: exit code: 1");
  EXPECT_EQ(rdp_exit_message(ChildExit{.signal = SIGSEGV}), "the remote desktop client stopped: signal: 11 (SIGSEGV)");
  EXPECT_EQ(rdp_exit_message(unexpected(ECHILD)),
            "the remote desktop client could not be waited for: No child processes");
}

TEST(RdpExitMessage, ExitCodesWithTheTopBitSetAreHexadecimal) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  // 2147483647 is 0x7fffffff, the largest value with the top bit clear and so the last one written
  // in decimal; the next, 0x80000000, is already hexadecimal.
  EXPECT_EQ(exit_code_text(2147483647u), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
}

}  // namespace
}  // namespace hv
