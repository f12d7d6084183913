#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "core/server/server.h"
#include "desktop/commands.h"
#include "desktop/context.h"
#include "desktop/platform/gtk_desktop.h"
#include "desktop/platform/log_file.h"
#include "desktop/shell.h"
#include "desktop/tray.h"

namespace ruskel::desktop {

namespace {

// The configuration is built off the main thread with a stack of its own size, so that its
// depth never depends on the main thread's limit (ulimit -s), which a launcher may set low.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// A build failure is a fault of the program, not of the user's data: the status differs from a
// failed set-up's 1 so that scripts and bug reports tell the two apart.
constexpr int kBuildFailureStatus = 101;

[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  // Worker threads and the server's tasks may still run: end without tearing statics down.
  std::_Exit(status);
}

// Builds the configuration on its own thread with an 8 MiB stack, and waits for it.
Result<AppContext> build_context_on_thread() {
  struct Job {
    std::optional<Result<AppContext>> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        static_cast<Job*>(data)->context.emplace(build_context(platform::embedded_assets()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "failed to spawn the configuration thread: %s\n", std::strerror(created));
    exit_now(kBuildFailureStatus);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void run_app(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Answered before anything starts: no display, bus, log file or running instance is needed.
  if (const auto text = informational_output(args)) {
    std::fputs(text->c_str(), stdout);
    exit_now(0);
  }
  App* shell = nullptr;
  std::optional<AppContext> context;
  std::optional<platform::GtkDesktop> desktop_holder;

  // Services, in order: single instance, logging, folder dialog, notifications, opener,
  // clipboard, open at login.
  platform::Application application(
      kIdentifier, platform::ApplicationHooks{
                       [&]() -> Result<void> {
                         // The framework creates the configured window, hidden, before set-up runs.
                         desktop_holder->create_window(
                             context->window, *context->assets,
                             [shell](platform::BridgeCall call) {
                               return invoke_handler(*shell, std::move(call));
                             },
                             [shell, label = context->window_label] {
                               on_window_event(*shell, label, WindowEvent::close_requested);
                             });
                         return setup_app(*shell, args);
                       },
                       [&](const std::vector<std::string>& second_args, const std::string& cwd) {
                         on_second_instance(*shell, second_args, cwd);
                       },
                       [&](platform::RunEvent event) { on_run_event(*shell, event); },
                       setup_failure_notice,
                   });
  if (auto file = platform::add_log_file(kIdentifier, kProductName); !file) {
    std::fprintf(stderr, "the log file is unavailable: %s\n", file.error().text().c_str());
  }
  desktop_holder.emplace(application, kProductName, kIdentifier);
  auto& desktop = *desktop_holder;
  // Lives until the process ends: nothing waits for its tasks at exit.
  auto* runtime = new server::Runtime();
  App app(desktop, platform::Autostart(kIdentifier, kProductName, platform::current_program()),
          *runtime);
  shell = &app;

  auto built = build_context_on_thread();
  // Only an embedded page that cannot be read makes this fail: the build produced a broken program.
  if (!built) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                 built.error().text().c_str());
    exit_now(kBuildFailureStatus);
  }
  context = std::move(*built);
  if (auto display = platform::Application::open_display(); !display) {
    std::fprintf(stderr, "error while building Ruskel: %s\n", display.error().text().c_str());
    exit_now(kBuildFailureStatus);
  }
  exit_now(application.run(argc, argv));
}

}  // namespace ruskel::desktop
