// The remote-desktop tests' world: an Application on a recording shell whose temporary
// folder is a scratch folder, and a fake client program (set through HALVARAN_RDP_CLIENT)
// that records what it was given and then exits with a code, kills itself with a signal,
// or starts a child of its own and waits to be killed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/json_reader.h"
#include "lib/private_temp.h"
#include "rdp/rdp_client.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"

namespace hv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake client. Its record (one JSON file per connection file, named after it) holds
// the arguments, environment, open descriptors, process and group ids, and the given
// file's bytes, mode, owner and kind.
inline constexpr const char* kFakeClientBody = R"(
import json, os, resource, signal, stat, subprocess, sys, time
args = sys.argv[1:]
rec = {'args': args, 'env': dict(os.environ), 'pid': os.getpid(), 'pgid': os.getpgrp()}
fds = []
for name in os.listdir('/proc/self/fd'):
    try:
        os.readlink('/proc/self/fd/' + name)
    except OSError:
        continue
    fds.append(int(name))
rec['fds'] = sorted(fds)
if len(args) == 1:
    st = os.lstat(args[0])
    rec['regular'] = stat.S_ISREG(st.st_mode)
    rec['mode'] = st.st_mode & 0o7777
    rec['uid'] = st.st_uid
    with open(args[0], 'rb') as f:
        rec['file'] = f.read().decode('utf-8', 'surrogateescape')
if MODE == 'wait':
    rec['grandchild'] = subprocess.Popen(['sleep', '1000']).pid
name = (os.path.basename(args[0]) if args else 'no-arguments') + '.json'
tmp = os.path.join(OUT, '.' + name)
with open(tmp, 'w') as f:
    json.dump(rec, f)
os.rename(tmp, os.path.join(OUT, name))
if MODE.startswith('exit:'):
    sys.exit(int(MODE[5:]))
if MODE.startswith('signal:'):
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    sig = int(MODE[7:])
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)
while True:
    signal.pause()
)";

// A random UUID of version 4 in its hyphenated lower-case form.
inline bool is_uuid_v4(const std::string& s) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, form);
}

class RdpHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    fs::create_directories(records_);
    shell_ = std::make_shared<RecordingShell>(scratch_ / "data", temp_);
    app_.set_handle(shell_);
    ::unsetenv(kRdpClientVariable);
  }
  void TearDown() override {
    // Whatever still runs ends with its launch.
    for (const auto& id : launched_) (void)invoke(app_, "rdp_close", Json{{"connectionId", id}});
    ::unsetenv(kRdpClientVariable);
  }

  // Writes a fake client with `mode` ("exit:N", "signal:N" or "wait") and makes it the
  // configured client; answers its path.
  fs::path use_fake_client(const std::string& mode) {
    auto path = scratch_ / fmt::format("fake-client-{}", ++clients_);
    write_text_file(path,
                    fmt::format("#!/usr/bin/python3\nMODE = {}\nOUT = {}\n{}", Json(mode).dump(),
                                Json(records_.string()).dump(), kFakeClientBody),
                    0755);
    ::setenv(kRdpClientVariable, path.c_str(), 1);
    return path;
  }

  static Json params(const std::string& host = "10.1.2.3", std::uint16_t port = 3389) {
    return Json{{"host", host},     {"port", port},  {"username", "alice"}, {"password", kPassword},
                {"width", 1920},    {"height", 1080}, {"playAudio", true}};
  }

  Answer launch(const Json& p) {
    auto a = invoke(app_, "rdp_launch", Json{{"params", p}});
    if (a.ok && a.value.is_object() && a.value.contains("connectionId"))
      launched_.push_back(a.value["connectionId"].get<std::string>());
    return a;
  }
  Answer close(const std::string& id) { return invoke(app_, "rdp_close", Json{{"connectionId", id}}); }

  // The records written so far, by connection file name.
  std::map<std::string, Json> records() const {
    std::map<std::string, Json> out;
    for (const auto& e : fs::directory_iterator(records_)) {
      auto name = e.path().filename().string();
      if (name.starts_with(".")) continue;
      auto parsed = jr::parse(read_text_file(e.path()));
      if (parsed) out[name.substr(0, name.size() - 5)] = std::move(*parsed);
    }
    return out;
  }
  // Waits (at most a minute) for `n` records.
  std::map<std::string, Json> wait_records(std::size_t n) const {
    for (int i = 0; i < 6000; ++i) {
      auto r = records();
      if (r.size() >= n) return r;
      std::this_thread::sleep_for(10ms);
    }
    return records();
  }
  Json wait_record() const {
    auto r = wait_records(1);
    return r.empty() ? Json() : r.begin()->second;
  }

  // The "rdp-exit" events of one launch; waits (at most a minute) for the first.
  std::vector<OrderedJson> exits(const std::string& id, bool wait = true) const {
    auto of_launch = [&](const std::vector<RecordingShell::Event>& events) {
      std::vector<OrderedJson> out;
      for (const auto& e : events)
        if (e.name == "rdp-exit" && e.payload["connectionId"] == id) out.push_back(e.payload);
      return out;
    };
    if (wait) shell_->wait_events([&](const auto& events) { return !of_launch(events).empty(); }, 60s);
    return of_launch(shell_->events());
  }
  std::string exit_message(const std::string& id) const {
    auto e = exits(id);
    return e.empty() ? std::string("(no rdp-exit)") : e.front()["message"].get<std::string>();
  }

  fs::path private_dir() const { return private_temp_path(temp_); }
  std::vector<fs::path> connection_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(private_dir()))) return out;
    for (const auto& e : fs::directory_iterator(private_dir(), ec)) out.push_back(e.path());
    return out;
  }

  static constexpr const char* kPassword = "Pw-never-shown-7Qx";

  TempDir scratch_{"halvaran-rdp"};
  fs::path temp_ = scratch_ / "tmp";
  fs::path records_ = scratch_ / "records";
  std::shared_ptr<RecordingShell> shell_;
  Application app_;
  std::vector<std::string> launched_;
  int clients_ = 0;
};

}  // namespace hv::test
