#pragma once

#include <string>

#include "core/result.h"

namespace ruskel::platform {

// Puts the text on the desktop's clipboard. Main thread.
Result<void> write_clipboard_text(const std::string& text);

}  // namespace ruskel::platform
