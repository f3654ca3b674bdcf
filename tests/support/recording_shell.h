// A recording double of the window shell: it keeps every emitted event, every window that
// was built, focused or destroyed, every path handed to the opener and the exit code asked
// for, and can be told to fail. Told to, it also starts the programs the opener is named
// (as the real shell does: looked up on PATH, an argument vector, never a shell), so that
// a real editor can work on an opened file.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_handle.h"

namespace hv::test {

// One mutex guards the records, the table of open windows and the failure texts, and the queries
// return copies, so a test can look while other threads still call the shell. The event sink and
// the destroy callbacks run after the mutex is released, so they may call back into the shell. A
// failure text stays in force for every later call of its kind until it is set to an empty string.
class RecordingShell : public AppHandle {
 public:
  struct Event {
    std::string name;
    OrderedJson payload;
  };
  struct OpenCall {
    std::filesystem::path path;
    std::optional<std::string> program;
  };

  explicit RecordingShell(std::filesystem::path app_data = platform_app_data_dir(),
                          std::filesystem::path temp = platform_temp_dir())
      : app_data_(std::move(app_data)), temp_(std::move(temp)) {}

  Expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override {
    std::function<void(const Event&)> sink;
    {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(event), payload});
      // The sink is copied under the lock because on_event may replace it from another thread.
      // Calling it while holding the non-recursive mutex would deadlock as soon as it asked for
      // events().
      sink = on_event_;
    }
    cv_.notify_all();
    if (sink) sink(Event{std::string(event), payload});
    return {};
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lk(mu_);
    return windows_.count(std::string(label)) > 0;
  }

  Expected<void, std::string> focus_window(std::string_view label) override {
    std::lock_guard lk(mu_);
    // The label is recorded even when no such window is open, and the call still succeeds.
    focused_.push_back(std::string(label));
    return {};
  }

  Expected<void, std::string> build_window(const WindowSpec& spec, std::function<void()> on_destroyed) override {
    std::lock_guard lk(mu_);
    // Checked before anything is stored, so a refused build shows up neither in has_window nor in
    // built().
    if (!fail_build_.empty()) return unexpected(fail_build_);
    // A second build with the same label replaces the entry and drops the earlier callback without
    // running it. After two builds of "a", windows_ holds one entry and built_ two.
    windows_[spec.label] = Window{spec, std::move(on_destroyed)};
    built_.push_back(spec);
    return {};
  }

  Expected<void, std::string> destroy_window(std::string_view label) override {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      // On this path the window stays open and its callback is kept, so a later destroy can still
      // finish the job.
      if (!fail_destroy_.empty()) return unexpected(fail_destroy_);
      auto it = windows_.find(std::string(label));
      // An unknown label counts as success, so destroying a window twice runs its callback once.
      if (it == windows_.end()) return {};
      // The callback is taken out and the entry erased before it runs: it already sees has_window
      // return false and may build the same label again.
      cb = std::move(it->second.on_destroyed);
      windows_.erase(it);
    }
    if (cb) cb();
    return {};
  }

  // The user closing a window: the same end as a destroy.
  void user_closes(std::string_view label) { (void)destroy_window(label); }

  void exit(int code) override {
    std::lock_guard lk(mu_);
    exit_code_ = code;
    cv_.notify_all();
  }

  Expected<void, std::string> open_path(const std::filesystem::path& path,
                                        const std::optional<std::string>& program) override {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      // Recorded ahead of all checks, so opened() also lists calls that are then refused.
      opened_.push_back({path, program});
      if (!fail_open_.empty()) return unexpected(fail_open_);
      start = start_programs_;
    }
    std::error_code ec;
    if (!path.is_absolute() || !std::filesystem::exists(path, ec))
      return unexpected("`" + path.string() + "` is not an existing absolute path");
    if (!program) return {};
    // posix_spawnp skips the PATH search for a name with a slash, so "vim" passes and
    // "/usr/bin/vim" is refused.
    if (program->empty() || program->find('/') != std::string::npos)
      return unexpected("`" + *program + "` is not a program name");
    if (!start) return {};
    std::string file = path.string();
    std::vector<char*> argv{const_cast<char*>(program->c_str()), file.data(), nullptr};
    pid_t pid = 0;
    // The spawn functions return the error number instead of setting errno, hence strerror(err).
    int err = ::posix_spawnp(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0) return unexpected("could not start " + *program + ": " + std::strerror(err));
    // The child has to be waited for or it stays a zombie; a detached thread does so, and
    // open_path returns while the program is still running.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }

  std::filesystem::path app_data_dir() override { return app_data_; }
  std::filesystem::path temp_dir() override { return temp_; }

  // Inspection.
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `pred` holds over the recorded events, at most `timeout`.
  template <class Pred>
  bool wait_events(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    // The predicate is tested before the first wait, so events already recorded count. It runs
    // with mu_ held and must look only at its argument: calling events() from it would lock the
    // mutex twice.
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  std::vector<WindowSpec> built() const {
    std::lock_guard lk(mu_);
    return built_;
  }
  std::vector<std::string> focused() const {
    std::lock_guard lk(mu_);
    return focused_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lk(mu_);
    return exit_code_;
  }
  std::vector<OpenCall> opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }
  void fail_open(std::string why) { std::lock_guard lk(mu_); fail_open_ = std::move(why); }
  void start_programs(bool on) { std::lock_guard lk(mu_); start_programs_ = on; }
  void fail_build(std::string why) { std::lock_guard lk(mu_); fail_build_ = std::move(why); }
  void fail_destroy(std::string why) { std::lock_guard lk(mu_); fail_destroy_ = std::move(why); }
  // Every event is also handed to `sink` (on the emitting thread).
  void on_event(std::function<void(const Event&)> sink) { std::lock_guard lk(mu_); on_event_ = std::move(sink); }

 private:
  struct Window {
    WindowSpec spec;
    std::function<void()> on_destroyed;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, Window> windows_;
  std::vector<WindowSpec> built_;
  std::vector<std::string> focused_;
  std::vector<OpenCall> opened_;
  std::optional<int> exit_code_;
  std::string fail_build_, fail_destroy_, fail_open_;
  bool start_programs_ = false;
  std::function<void(const Event&)> on_event_;
  std::filesystem::path app_data_, temp_;
};

}  // namespace hv::test
