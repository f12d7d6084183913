#include "desktop/platform/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

namespace ruskel::platform {

namespace {

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_queued(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main(std::function<void()> function) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued,
                             new std::function<void()>(std::move(function)), destroy_queued);
}

Application::Application(const std::string& identifier, ApplicationHooks hooks)
    : app_(gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE)),
      hooks_(std::move(hooks)) {
  // The window's class (name and class alike, see open_display) is the application id, by which
  // the desktop matches the window to its launcher.
  g_set_prgname(identifier.c_str());
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer self_ptr) {
                     auto* self = static_cast<Application*>(self_ptr);
                     self->primary_ = true;
                     // The application stays up while its window is hidden.
                     g_application_hold(gapp);
                     self->add_quit_shortcut();
                     auto done = self->hooks_.setup();
                     if (!done) {
                       std::fprintf(stderr, "Failed to setup app: %s\n",
                                    done.error().text().c_str());
                       self->setup_failed_ = true;
                       // Started from a launcher or at login, nobody reads standard error.
                       if (self->hooks_.failure_notice && gdk_display_get_default() != nullptr) {
                         self->show_failure(self->hooks_.failure_notice(done.error()));
                       } else {
                         self->quit(1);
                       }
                     }
                   }),
                   this);
  g_signal_connect(
      app_, "command-line",
      G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self_ptr) -> int {
        auto* self = static_cast<Application*>(self_ptr);
        // The first command line is this process's own launch, which setup has handled.
        if (!self->launched_) {
          self->launched_ = true;
          return 0;
        }
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(line);
        if (!self->setup_failed_) {
          self->hooks_.second_instance(args, cwd != nullptr ? cwd : "");
        }
        return 0;
      }),
      this);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self_ptr) {
                     auto* self = static_cast<Application*>(self_ptr);
                     if (!self->setup_failed_) {
                       self->hooks_.run_event(RunEvent::reopen);
                     }
                   }),
                   this);
}

// Ctrl+Q in any of the application's windows quits, as the application menu's Quit does.
void Application::add_quit_shortcut() {
  GSimpleAction* action = g_simple_action_new("quit", nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<Application*>(self)->quit(0);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  g_object_unref(action);
  const gchar* keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", keys);
}

// A plain message window; closing it in any way ends the application with the failure status.
void Application::show_failure(const FailureNotice& notice) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", notice.headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           notice.details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  gtk_window_set_application(GTK_WINDOW(dialog), app_);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(shown));
                     static_cast<Application*>(self)->quit(1);
                   }),
                   this);
  gtk_window_present(GTK_WINDOW(dialog));
}

Application::~Application() {
  g_object_unref(app_);
}

Result<void> Application::open_display() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Errc::other, "cannot open the display");
  }
  // Set after GTK's start, which makes the class a capitalised copy of the program's name.
  gdk_set_program_class(g_get_prgname());
  return {};
}

int Application::run(int argc, char** argv) {
  // The system ending the application is a normal exit: the exit event still runs.
  auto on_signal = +[](gpointer self_ptr) -> gboolean {
    static_cast<Application*>(self_ptr)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  const int loop_status = g_application_run(G_APPLICATION(app_), argc, argv);
  if (!primary_) {
    return loop_status;
  }
  hooks_.run_event(RunEvent::exit);
  return status_;
}

void Application::quit(int status) {
  run_on_main([this, status] {
    status_ = status;
    g_application_quit(G_APPLICATION(app_));
  });
}

}  // namespace ruskel::platform
