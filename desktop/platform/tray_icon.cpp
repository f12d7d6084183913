#include "desktop/platform/tray.h"

namespace ruskel::platform {

namespace {
constexpr unsigned char kTrayIconPng[] = {
#include "desktop/platform/tray_icon.inc"
};
}  // namespace

ByteView tray_icon_png() {
  return {kTrayIconPng, sizeof kTrayIconPng};
}

}  // namespace ruskel::platform
