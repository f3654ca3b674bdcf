// The pinned MCP client peers of tests/mcp/peer (the SDK's client and the Inspector CLI) for
// tests and benchmarks: node 18 or later, installed once into a cache folder by the peer's
// install script, and its scripts run from there so that they resolve the packages.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/subprocess.h"

namespace hv::test {

// (Built field by field: the benchmarks compile without the tests' leave to skip fields.)
inline ProcessOptions with_timeout(std::chrono::milliseconds timeout) {
  ProcessOptions opts;
  opts.timeout = timeout;
  return opts;
}

// The cache folder with the installed peer and its scripts. Throws, with a sentence that says
// what is missing, when node is absent or too old or the install fails.
inline std::filesystem::path mcp_peer_folder() {
  ProcessResult version;
  try {
    version = run_process({"node", "--version"}, with_timeout(std::chrono::seconds(30)));
  } catch (const std::exception&) {
    version.exit_code = -1;  // not found in PATH
  }
  if (!version.ok())
    throw std::runtime_error(
        "The MCP peer needs node 18 or later, and no node program runs here (install Debian's nodejs and npm).");
  std::string v = version.out.substr(0, version.out.find('\n'));
  int major = 0;
  if (v.size() > 1 && v[0] == 'v') major = std::atoi(v.c_str() + 1);
  if (major < 18) throw std::runtime_error(fmt::format("The MCP peer needs node 18 or later, found {}.", v));
  auto installed = run_process({"bash", std::string(HALVARAN_FIXTURES_DIR) + "/../mcp/peer/install.sh"},
                               with_timeout(std::chrono::minutes(10)));
  if (!installed.ok()) throw std::runtime_error("The MCP peer's install failed: " + installed.describe());
  return installed.out.substr(0, installed.out.find('\n'));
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
