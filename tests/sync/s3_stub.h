// Starts tests/fixtures/s3_sigv4_stub.py (botocore's signature check, a recorded request
// head, scripted answers by bucket and otherwise a plain store) on a free port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/subprocess.h"

namespace hv::test {

// The stub's requests go to `dir`/requests.jsonl, its output to `dir`/server.log; the port
// it listens on is returned through `port`. Fails the calling test when it does not listen.
inline void start_s3_stub(const std::filesystem::path& dir, const std::string& secret, int& port, Daemon& server) {
  port = free_tcp_port();
  server = spawn_daemon({"python3", std::string(HALVARAN_FIXTURES_DIR) + "/s3_sigv4_stub.py", std::to_string(port),
                         (dir / "requests.jsonl").string(), secret},
                        dir / "server.log");
  for (int i = 0; i < 400 && !port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(port_accepts(port)) << read_text_file(dir / "server.log");
}

}  // namespace hv::test
