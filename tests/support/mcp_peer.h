// The pinned MCP client peers of tests/mcp/peer (the SDK's client and the Inspector CLI) for
// tests and benchmarks: node 18 or later, installed into a cache folder before the suite, and
// its scripts run from there so that they resolve the packages.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/subprocess.h"

namespace hv::test {

// (Built field by field: the benchmarks compile without the tests' leave to skip fields.)
inline ProcessOptions with_timeout(std::chrono::milliseconds timeout) {
  ProcessOptions opts;
  opts.timeout = timeout;
  return opts;
}

// The cache folder with the installed peer and its scripts, located by the peer's script:
// nothing is downloaded here (scripts/install-deps.sh peers installs it before the suite).
// Throws at once, with the script's sentence naming what is missing and the command to run,
// when node is absent or too old or the peer is not installed.
inline std::filesystem::path mcp_peer_folder() {
  auto located = run_process({"bash", std::string(HALVARAN_FIXTURES_DIR) + "/../mcp/peer/install.sh"},
                             with_timeout(std::chrono::seconds(60)));
  if (!located.ok()) {
    std::string why = located.err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    throw std::runtime_error(why.empty() ? "The MCP peer could not be located: " + located.describe() : why);
  }
  return located.out.substr(0, located.out.find('\n'));
}

// Runs `node SCRIPT ARGS...` from the peer folder.
inline ProcessResult run_mcp_script(const std::filesystem::path& folder, const std::string& script,
                                    std::vector<std::string> args,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> argv = {"node", (folder / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto opts = with_timeout(timeout);
  opts.cwd = folder;
  return run_process(argv, opts);
}

}  // namespace hv::test
