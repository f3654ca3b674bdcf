#include "shell/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/application.h"
#include "shell/plugins/plugins.h"

namespace hv::shell {

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is saved at exit (every command writes what it changes), and the runtime's
  // threads may be inside a wait on the GTK thread that will never come: leave at once.
  _exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

struct ContextJob {
  std::optional<Expected<AppContext, std::string>> result;
  std::string panic;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(build_context());
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown failure";
  }
  return nullptr;
}

// The generated context is built on a thread of its own with an 8 MiB stack, waited for at once.
AppContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(rc), rc));
  pthread_join(thread, nullptr);
  if (!job.panic.empty() || !job.result)
    fatal(fmt::format("the generated application context failed while it was being created: {}", job.panic));
  if (!*job.result)
    fatal(fmt::format("the generated application context failed while it was being created: {}",
                      job.result->error()));
  return std::move(**job.result);
}

}  // namespace

void run(int argc, char** argv, ShellOptions options) {
  static Application app;  // creates WgState and McpState, registers the state records and commands
  auto shell = std::make_shared<GtkShell>(app, options);
  app.set_handle(shell);
  add_default_plugins(*shell, argc, argv);
  auto setup_mcp = app.take_setup_mcp();

  static AppContext context = build_context_on_big_stack();

  if (!gtk_init_check(&argc, &argv))
    fatal("error while running halvaran application: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  if (auto started = shell->start(context); !started)
    fatal(fmt::format("error while running halvaran application: {}", started.error()));
  setup_app(app, std::move(setup_mcp));
  end_process(shell->run_loop());
}

}  // namespace hv::shell
