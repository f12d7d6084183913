#pragma once

// The application's fixed configuration: identity, the one window and the embedded page.

#include <string>

#include "core/result.h"
#include "desktop/platform/assets.h"
#include "desktop/platform/main_window.h"

namespace ruskel::desktop {

struct AppContext {
  std::string version;
  std::string identifier;
  std::string window_label;
  platform::WindowSettings window;
  const platform::AssetTable* assets = nullptr;
};

// Fails when the asset table cannot serve the window's document.
Result<AppContext> build_context(const platform::AssetTable& assets);

}  // namespace ruskel::desktop
