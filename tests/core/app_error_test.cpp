/*
 * Pins the exact text of an error in its two outward forms, the display sentence and the JSON
 * string made from it.
 */
#include <gtest/gtest.h>

#include "lib/app_error.h"

namespace hv {
namespace {

struct DisplayCase {
  AppError error;
  std::string text;
};

TEST(AppError, DisplayTexts) {
  // Empty ids and messages are put in unchanged, which is why the empty connection id leaves two
  // spaces in its expected text.
  const DisplayCase cases[] = {
      {AppError::ssh("Socket error: disconnected"), "SSH error: Socket error: disconnected"},
      {AppError::sftp("No such file"), "SFTP error: No such file"},
      {AppError::io_errno(ENOENT), "I/O error: No such file or directory (os error 2)"},
      {AppError::key("bad key"), "Key error: bad key"},
      {AppError::json("missing field `x`"), "JSON error: missing field `x`"},
      {AppError::auth("password-required: x"), "Authentication failed: password-required: x"},
      {AppError::no_connection("abc"), "Connection abc not found"},
      {AppError::no_connection(""), "Connection  not found"},
      {AppError::vault("locked"), "Vault: locked"},
      {AppError::other("plain sentence"), "plain sentence"},
      {AppError::other(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(AppError, HostKeyChangedForIpv6HostKeepsTagAndNamesAddressWithoutBrackets) {
  auto e = AppError::host_key_changed("::1", 2222);
  std::string text = e.display();
  EXPECT_EQ(text,
            "host-key-changed[::1|2222]: The host key offered by ::1:2222 is not the one stored for it. "
            "This is what a machine-in-the-middle attack looks like, and also what a reinstalled or "
            "replaced server looks like.");
  // The first colon followed by a space ends the tag. The colons inside ::1 are followed by
  // another colon or a digit, so the cut leaves the whole bracket with host and port.
  EXPECT_EQ(text.substr(0, text.find(": ")), "host-key-changed[::1|2222]");
}

// The JSON form is a bare string, not an object, so quotes in the message are escaped and an empty
// message becomes two quote characters.
TEST(AppError, SerializesAsJsonString) {
  EXPECT_EQ(serialize_app_error(AppError::other("")), "\"\"");
  EXPECT_EQ(serialize_app_error(AppError::other("say \"hi\"")), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(serialize_app_error(AppError::no_connection("abc")), "\"Connection abc not found\"");
}

}  // namespace
}  // namespace hv
