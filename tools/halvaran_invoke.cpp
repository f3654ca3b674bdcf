// halvaran-invoke: the test driver. Reads JSON lines {"id": N, "cmd": NAME, "args": {...}}
// from standard input, each read as the window shell reads the page's messages
// (read_command_message), and dispatches each through dispatch_command as soon as it is read,
// so asynchronous commands overlap. Prints one JSON line per answer ({"id": N, "ok": value}
// or {"id": N, "err": text}), per emitted event ({"event": name, "payload": value}) and per
// window request ({"window": "build", "label", "url", "title", "width", "height",
// "minWidth", "minHeight"} or {"window": "focus", "label"}).
// At the end of its input it waits for every answer, then exits. A file opened with a named
// program starts that program (found on PATH) with the file's path.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/application.h"
#include "lib/dispatch.h"
#include "mcp/mcp_state.h"
#include "support/recording_shell.h"

namespace {

std::mutex out_mu;

std::string dump(const hv::OrderedJson& j) { return j.dump(-1, ' ', false, hv::OrderedJson::error_handler_t::replace); }

// Writes one line; keys in the order the driver documents (id first).
void print_raw(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_answer(const hv::OrderedJson& id, bool ok, const hv::OrderedJson& v) {
  print_raw("{\"id\":" + dump(id) + (ok ? ",\"ok\":" : ",\"err\":") + dump(v) + "}");
}

// The recording shell, telling each window request as it is made.
class InvokeShell : public hv::test::RecordingShell {
 public:
  hv::Expected<void, std::string> build_window(const hv::WindowSpec& spec, std::function<void()> on_destroyed) override {
    hv::OrderedJson line{{"window", "build"},        {"label", spec.label},         {"url", spec.url},
                         {"title", spec.title},      {"width", spec.width},         {"height", spec.height},
                         {"minWidth", spec.min_width}, {"minHeight", spec.min_height}};
    print_raw(dump(line));
    return RecordingShell::build_window(spec, std::move(on_destroyed));
  }
  hv::Expected<void, std::string> focus_window(std::string_view label) override {
    print_raw(dump(hv::OrderedJson{{"window", "focus"}, {"label", std::string(label)}}));
    return RecordingShell::focus_window(label);
  }
};

}  // namespace

int main() {
  auto shell = std::make_shared<InvokeShell>();
  // A named editor really starts, so external editing can be driven from outside.
  shell->start_programs(true);
  shell->on_event([](const hv::test::RecordingShell::Event& e) {
    print_raw("{\"event\":" + dump(hv::OrderedJson(e.name)) + ",\"payload\":" + dump(e.payload) + "}");
  });
  hv::Application app;
  app.set_handle(shell);
  hv::setup_app(app, app.take_setup_mcp());

  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Read as the window shell reads the page's messages.
    auto message = hv::read_command_message(line);
    if (!message) {
      print_answer(nullptr, false, "halvaran-invoke: a line must be a JSON object with a \"cmd\" text");
      continue;
    }
    hv::Json id = std::move(message->id);
    hv::CommandCall call;
    call.name = std::move(message->name);
    call.args = std::move(message->args);
    call.bytes_payload = message->bytes_payload;
    call.reply = [id, &mu, &cv, &pending](bool ok, hv::OrderedJson v) {
      print_answer(id, ok, v);
      std::lock_guard lk(mu);
      --pending;
      cv.notify_all();
    };
    {
      std::lock_guard lk(mu);
      ++pending;
    }
    std::string name = call.name;
    if (!hv::dispatch_command(app, std::move(call))) {
      // The shell's own answer for a name that is not a command.
      print_answer(id, false, hv::command_not_found(name));
      std::lock_guard lk(mu);
      --pending;
    }
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return pending == 0; });
  std::fflush(stdout);
  // quit_app asked for an exit code: honour it; otherwise end normally.
  std::_Exit(shell->exit_code().value_or(0));
}
