// Reading a message of the web UI or of the test driver: the one function both read their
// messages with. A repeated key inside the arguments reaches the record readers; it never
// reaches a generic document, nor the driver's echoed id.
#include <gtest/gtest.h>

#include "lib/dispatch.h"
#include "lib/json_reader.h"

namespace hv {
namespace {

struct MessageCase {
  const char* name;
  const char* text;
  const char* error = nullptr;  // set: the text is no message (empty: any parse reason)
  const char* cmd = "";
  const char* args = "{}";      // the arguments as plain JSON reads them
  bool bytes = false;
  const char* id = "null";
};

TEST(CommandMessage, ReadsTheFieldsOrSaysWhyNot) {
  const char* shape = "not a JSON object with a \"cmd\" text";
  const MessageCase cases[] = {
      {.name = "plain", .text = R"({"cmd":"vault_save","args":{"payload":{"a":1}}})", .cmd = "vault_save",
       .args = R"({"payload":{"a":1}})"},
      {.name = "no arguments", .text = R"({"cmd":"vault_lock"})", .cmd = "vault_lock"},
      {.name = "bytes and an id", .text = R"({"id":{"n":1,"n":2},"cmd":"ssh_write","bytes":true})", .cmd = "ssh_write",
       .bytes = true, .id = R"({"n":2})"},
      {.name = "bytes not a boolean", .text = R"({"cmd":"x","bytes":1})", .cmd = "x"},
      {.name = "last of a repeated cmd", .text = R"({"cmd":"a","cmd":"b"})", .cmd = "b"},
      {.name = "not JSON", .text = R"({"cmd":)", .error = ""},
      {.name = "an array", .text = R"(["cmd"])", .error = shape},
      {.name = "cmd not a text", .text = R"({"cmd":1})", .error = shape},
      {.name = "no cmd", .text = R"({"args":{}})", .error = shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_command_message(c.text);
    if (c.error) {
      ASSERT_FALSE(m);
      if (*c.error) EXPECT_EQ(m.error(), c.error);
      else EXPECT_FALSE(m.error().empty());
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, c.cmd);
    EXPECT_EQ(jr::without_duplicate_marks(m->args), Json::parse(c.args));
    EXPECT_EQ(m->bytes_payload, c.bytes);
    EXPECT_EQ(m->id, Json::parse(c.id));
  }
}

// What a record reader and a generic document each make of the same repeated keys.
TEST(CommandMessage, RepeatedKeyReachesRecordsButNoGenericDocument) {
  auto m = read_command_message(
      R"({"cmd":"vault_save","args":{"config":{"port":1,"port":2},)"
      R"("payload":{"a":1,"a":2,"l":[{"y":1,"y":3}],"n":{"x":{"z":0,"z":1}}}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(jr::has_duplicate(m->args.at("config"), "port"));

  Args args("vault_save", std::move(m->args), false);
  auto payload = args.get<Json>("payload");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->dump(), R"({"a":2,"l":[{"y":3}],"n":{"x":{"z":1}}})");
  auto optional_payload = args.get<std::optional<Json>>("payload");
  ASSERT_TRUE(optional_payload && *optional_payload);
  EXPECT_EQ(**optional_payload, *payload);
}

}  // namespace
}  // namespace hv
