/*
 * Hands out the two embedded SVG images as byte views over their arrays.
 */
#include "desktop/platform/tray.h"

namespace ruskel::platform {

namespace {
#include "tray_icons.inc"
}  // namespace

ByteView app_icon_svg() {
  return {kAppIconSvg, sizeof kAppIconSvg};
}

ByteView symbolic_icon_svg() {
  return {kSymbolicIconSvg, sizeof kSymbolicIconSvg};
}

}  // namespace ruskel::platform
