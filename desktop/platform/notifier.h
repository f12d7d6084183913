#pragma once

// Desktop notifications through the session's notification service (org.freedesktop.Notifications
// on the session bus). Showing one only queues it: the service is called asynchronously from the
// main loop, one notification after the other in the order they were queued, so that a slow or
// hung service never holds up the thread that asked.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace ruskel::platform {

// Notifications queued behind the one being sent; more are refused at once.
inline constexpr std::size_t kMaxQueuedNotifications = 32;

class Notifier {
 public:
  // desktop_entry: the launcher's id (its file name without ".desktop"); icon_name: the
  // application's icon in the icon theme.
  Notifier(std::string app_name, std::string desktop_entry, std::string icon_name);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The icon the next notifications carry: a name in the icon theme or an absolute file path (for
  // a build that is not installed, whose icon no theme knows). Safe on any thread.
  void set_icon(std::string icon);

  // Queues one notification with a title and a body; safe on any thread, never waits. done is
  // called once: on the main loop with the service's answer, or at once when the queue is full.
  void show(const std::string& title, const std::string& body,
            std::function<void(Result<void>)> done);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace ruskel::platform
