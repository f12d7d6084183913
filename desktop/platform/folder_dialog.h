#pragma once

// The native folder picker (GtkFileChooserNative in folder mode: the desktop portal's picker where
// GTK uses one, else GTK's own dialog, held to the monitor's work area).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

using GtkWindow = struct _GtkWindow;

namespace ruskel::platform {

struct FolderDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  GtkWindow* parent = nullptr;
};

struct FolderDialogAnswer {
  bool cancelled = false;
  // The chosen folder's local path; empty when the choice names no local file.
  std::optional<std::filesystem::path> path;
};

// Shows the picker; must run on the main thread. done is called once on the main thread, with no
// answer when the picker went away without one.
void pick_folder(const FolderDialogOptions& options,
                 std::function<void(std::optional<FolderDialogAnswer>)> done);

}  // namespace ruskel::platform
