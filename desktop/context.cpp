/*
 * Builds the app's fixed configuration, refusing to start unless the embedded index.html exists
 * and decompresses to its recorded size.
 */
#include "desktop/context.h"

#include "desktop/app.h"

namespace ruskel::desktop {

Result<AppContext> build_context(const platform::AssetTable& assets) {
  const auto* document = assets.find("/index.html");
  // The decompressed bytes are dropped; this only proves the document can be served.
  if (document == nullptr || !platform::decompress(*document)) {
    return fail(Errc::invalid_data, "the embedded page has no readable index.html");
  }
  AppContext context;
  context.version = kAppVersion;
  context.identifier = kIdentifier;
  context.window_label = kMainWindow;
  context.window = platform::WindowSettings{kProductName, kIconName, 440, 640, 380, 520};
  context.assets = &assets;
  return context;
}

}  // namespace ruskel::desktop
