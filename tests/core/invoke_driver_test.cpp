#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/json_reader.h"

namespace {

// Runs the driver with `input` on its standard input and returns its output lines.
std::vector<std::string> run_driver(const std::string& input) {
  auto in_path = std::filesystem::temp_directory_path() / ("hv-invoke-" + std::to_string(::getpid()) + ".in");
  std::ofstream(in_path) << input;
  std::string cmd = std::string(HALVARAN_INVOKE) + " < " + in_path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  std::string cur;
  while (p && fgets(buf, sizeof buf, p)) {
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
    if ((*j)["id"].is_number()) by_id[(*j)["id"].get<int>()] = *j;
  }
  EXPECT_EQ(by_id[3], (hv::Json{{"id", 3}, {"ok", nullptr}}));
  EXPECT_TRUE(by_id[2]["ok"].is_string());
}

}  // namespace
