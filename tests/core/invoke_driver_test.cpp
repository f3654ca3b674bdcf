/*
 * Runs the invoke driver as a separate process and checks the lines it prints. Each test hands
 * run_driver a text with one JSON message per line and gets the answers back as lines. Answers may
 * come in another order than the messages, so the tests match them by id or sort them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/json_reader.h"

namespace {

// Runs the driver with `input` on its standard input and returns its output lines;
// `data_home`, when given, is its XDG_DATA_HOME.
std::vector<std::string> run_driver(const std::string& input, const std::filesystem::path& data_home = {}) {
  auto in_path = std::filesystem::temp_directory_path() / ("hv-invoke-" + std::to_string(::getpid()) + ".in");
  // The unnamed stream closes at the end of this statement, so the whole input is on disk before
  // the shell opens it.
  std::ofstream(in_path) << input;
  std::string cmd = std::string(HALVARAN_INVOKE) + " < " + in_path.string();
  if (!data_home.empty()) cmd = "XDG_DATA_HOME='" + data_home.string() + "' " + cmd;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  std::string cur;
  while (p && fgets(buf, sizeof buf, p)) {
    // fgets returns at most 4095 characters, so a longer line comes in pieces that are joined
    // until the newline. Text after the last newline is not returned.
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (p) ::pclose(p);
  std::filesystem::remove(in_path);
  return lines;
}

TEST(InvokeDriver, AnswersEveryLineThenExits) {
  auto lines = run_driver(
      "{\"cmd\":\"quit_App\"}\n"
      "{\"id\":2,\"cmd\":\"mcp_generate_token\"}\n"
      "{\"id\":3,\"cmd\":\"sftp_cancel_transfer\",\"args\":{\"transferId\":\"x\"}}\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"id\":null,\"err\":\"Command quit_App not found\"}");
  std::map<int, hv::Json> by_id;
  for (const auto& l : lines) {
    auto j = hv::jr::parse(l);
    ASSERT_TRUE(j) << l;
    // The answer to the unknown command has a null id and is left out. An id that never came reads
    // as a null value below, which fails the expectation without a crash.
    if ((*j)["id"].is_number()) by_id[(*j)["id"].get<int>()] = *j;
  }
  EXPECT_EQ(by_id[3], (hv::Json{{"id", 3}, {"ok", nullptr}}));
  EXPECT_TRUE(by_id[2]["ok"].is_string());
}

// The driver reads its lines as the window shell reads the page's messages: a record that
// refuses a repeated key refuses it there too, and nothing is written.
TEST(InvokeDriver, RepeatedKeyReachesTheRecordReaders) {
  auto home = std::filesystem::temp_directory_path() / ("hv-invoke-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  auto lines = run_driver(
      "{\"id\":1,\"cmd\":\"sync_config_set\",\"args\":{\"config\":"
      "{\"provider\":\"s3\",\"endpoint\":\"e\",\"port\":1,\"port\":2}}}\n"
      "{\"id\":2,\"cmd\":\"wg_validate_config\",\"args\":{\"config\":"
      "{\"privateKey\":\"a\",\"privateKey\":\"b\"}}}\n",
      home);
  // Both lines begin with their id, so sorting puts them in message order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1,"err":"invalid args `config` for command `sync_config_set`: duplicate field `port`"})",
                       R"({"id":2,"err":"invalid args `config` for command `wg_validate_config`: duplicate field `privateKey`"})"}));
  // Folders may appear under the data home; a regular file would mean a refused record was stored.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home))
    EXPECT_FALSE(e.is_regular_file()) << e.path() << " was written";
  std::filesystem::remove_all(home);
}

}  // namespace
