#pragma once

// The GTK application: one instance per user session (a second launch hands its arguments to the
// running one and exits 0), the main loop, and the way other threads reach the main thread.

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

using GtkApplication = struct _GtkApplication;

namespace ruskel::platform {

enum class RunEvent {
  exit,    // the loop has ended; the process ends right after
  reopen,  // the desktop asked to activate the running application
};

// What a window tells the person when set-up failed: what failed and what they can do.
struct FailureNotice {
  std::string title;
  std::string headline;
  std::string details;
};

struct ApplicationHooks {
  // Once, on the main thread, when the loop is ready. An error ends the application: with a
  // display, once the person has closed the window that failure_notice describes.
  std::function<Result<void>()> setup;
  // The arguments and working directory of a later launch.
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance;
  std::function<void(RunEvent)> run_event;
  std::function<FailureNotice(const Error&)> failure_notice;
};

class Application {
 public:
  Application(const std::string& identifier, ApplicationHooks hooks);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Connects to the display; fails when there is none.
  static Result<void> open_display();

  // Runs the main loop; returns the exit status once it has ended.
  int run(int argc, char** argv);
  // Ends the loop with this status; safe on any thread.
  void quit(int status);

  GtkApplication* native() const { return app_; }

 private:
  void add_quit_shortcut();
  void show_failure(const FailureNotice& notice);

  GtkApplication* app_;
  ApplicationHooks hooks_;
  int status_ = 0;
  bool launched_ = false;
  bool primary_ = false;  // this process runs the application (not a second launch)
  bool setup_failed_ = false;
};

// Runs the function on the main thread: at once when called there, else queued in order.
void run_on_main(std::function<void()> function);

}  // namespace ruskel::platform
