#pragma once

// Desktop notifications through the session's notification service (libnotify).

#include <string>

#include "core/result.h"

namespace ruskel::platform {

class Notifier {
 public:
  explicit Notifier(const std::string& app_name);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Hands one notification with a title and a body to the service; safe on any thread.
  Result<void> show(const std::string& title, const std::string& body) const;
};

}  // namespace ruskel::platform
