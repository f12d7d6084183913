#pragma once

// The one window "main": a GTK window holding a WebKit view that shows the embedded page from the
// application's own scheme, with the page <-> native bridge injected before the page's script.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/platform/assets.h"

using GtkApplication = struct _GtkApplication;
using GtkWindow = struct _GtkWindow;
using WebKitContextMenu = struct _WebKitContextMenu;

namespace ruskel::platform {

// The answer to one invocation: a JSON result (keys in their written order), or an error
// sentence shown to the user.
using BridgeReply = std::expected<nlohmann::ordered_json, std::string>;

// One command call from the page. reply may be called once, from any thread.
struct BridgeCall {
  std::string command;
  nlohmann::json args;  // always an object
  std::function<void(BridgeReply)> reply;
};

// The texts with which the bridge itself refuses a call.
inline constexpr const char* kRefusedCaller = "This page may not use Ruskel's commands.";
inline constexpr const char* kUnreadableCall = "The request from the page couldn't be read.";
inline constexpr const char* kUnknownCommand = "That command isn't known.";

// How long a window asked to show once the page has painted its first screen waits for it at
// most, from the request: then it shows anyway (a busy machine can take this long to start the
// page).
inline constexpr std::chrono::seconds kFirstScreenLimit{5};

struct WindowSettings {
  std::string title;
  std::string icon_name;  // in the icon theme, once installed
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::chrono::milliseconds first_screen_limit = kFirstScreenLimit;
};

// Keeps the editing and copying items of the web view's context menu (Back, Forward, Stop, Reload
// and the other browser items go), without separators at its ends or two in a row. True when
// nothing is left to show.
bool trim_context_menu(WebKitContextMenu* menu);

// How long the window waits before it loads the page again after its page process ended for the
// `ends_in_a_row`th time in a row (1 for the first): at once, then 1 s, doubling up to 60 s, so
// that a page process that dies at every load (out of memory at start) is not restarted in a loop.
std::chrono::milliseconds page_reload_pause(int ends_in_a_row);

class MainWindow {
 public:
  // handler: answers true when it takes the call (and replies later), false for an unknown
  // command. close_requested: the window's close button or shortcut; the window stays open.
  MainWindow(GtkApplication* app, const WindowSettings& settings, const AssetTable& assets,
             std::function<bool(BridgeCall)> handler, std::function<void()> close_requested);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the page ("index.html" from the assets); the window stays hidden. The window takes the
  // background of each page it loads as its own (light or dark, as the page chose).
  void load();
  // Unminimizes, shows and focuses the window, at once. Main thread.
  void show();
  // Shows the window as show() does once the page has painted its first screen (text, nothing
  // marked aria-busy, its fonts), or the settings' first_screen_limit after the call without one;
  // at once when the page has painted it already. Until then the window is mapped where nobody
  // sees it, so that the page renders. Main thread.
  void show_when_painted();
  void hide();
  // Delivers one event to the page's listeners; safe on any thread, never waits for the page.
  void emit(const std::string& channel, const std::string& payload_json);

  GtkWindow* native() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruskel::platform
