/*
 * Stands in for the platform's desktop without a display. Window, emit, notify, open and reveal
 * calls are appended to lists, while the picker, clipboard, notifier and opener hand back whatever
 * answers the test stored in the public fields. Each tray built by create_tray is a FakeTray kept
 * by id, with a FakeTrayItem for each non-separator entry so the test can read back text and
 * checked state. click replays the shell's own callback. Recorded state sits behind a mutex and is
 * read back as copies, so the shell may call from another thread while the test reads.
 */
#pragma once

// The desktop facilities without a display: what the shell asks of them is recorded, and the
// answers of the picker, the clipboard, the opener and the notification service are set by the
// test.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/desktop.h"

namespace ruskel::testing {

class FakeTrayItem final : public platform::TrayItem {
 public:
  void set_text(const std::string& value) override {
    std::lock_guard lock(mutex_);
    text_ = value;
  }
  void set_checked(bool value) override {
    std::lock_guard lock(mutex_);
    checked_ = value;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool checked() const {
    std::lock_guard lock(mutex_);
    return checked_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::string text_;
  bool checked_ = false;
};

class FakeTray final : public platform::Tray {
 public:
  // Only non-separator entries get an item, keyed by entry id, and a repeated id replaces the
  // earlier item. entries_ keeps the list as given, so it shows the menu as created, not later
  // set_text or set_checked calls.
  FakeTray(const std::string& tooltip, const std::vector<platform::TrayEntry>& entries,
           std::function<void(const std::string&)> on_item)
      : tooltip_(tooltip), entries_(entries), on_item_(std::move(on_item)) {
    for (const auto& entry : entries) {
      if (entry.kind != platform::TrayEntry::Kind::separator) {
        auto item = std::make_shared<FakeTrayItem>();
        item->set_text(entry.text);
        item->set_checked(entry.checked);
        items_[entry.id] = item;
      }
    }
  }
  std::shared_ptr<platform::TrayItem> item(const std::string& id) override { return find(id); }
  void set_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
  }

  // items_ is written only by the constructor, so the lookup takes no lock. An unknown id gives
  // nullptr.
  std::shared_ptr<FakeTrayItem> find(const std::string& id) {
    const auto found = items_.find(id);
    return found != items_.end() ? found->second : nullptr;
  }
  std::string tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  const std::vector<platform::TrayEntry>& entries() const { return entries_; }
  // Runs the shell's on_item on the caller's thread, as if the user had chosen the entry with this
  // id.
  void click(const std::string& id) { on_item_(id); }

 private:
  mutable std::mutex mutex_;
  std::string tooltip_;
  std::vector<platform::TrayEntry> entries_;
  std::function<void(const std::string&)> on_item_;
  std::map<std::string, std::shared_ptr<FakeTrayItem>> items_;
};

class FakeDesktop final : public platform::Desktop {
 public:
  struct Emitted {
    std::string channel;
    std::string payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  // What the picker answers: nothing (closed without an answer) or an answer.
  std::optional<platform::FolderDialogAnswer> picker_answer;
  // These answers are read without the lock, so a test sets them before the shell can call.
  Result<void> clipboard_result;
  Result<void> opener_result;
  Result<void> notify_result;

  void show_window() override { record(window_calls_, "show"); }
  void show_window_when_painted() override { record(window_calls_, "show when painted"); }
  void hide_window() override { record(window_calls_, "hide"); }
  void emit(const std::string& channel, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({channel, payload_json});
  }
  void pick_folder(const std::string& title,
                   const std::optional<std::filesystem::path>& start_folder,
                   std::function<void(std::optional<platform::FolderDialogAnswer>)> done) override {
    {
      std::lock_guard lock(mutex_);
      picker_title_ = title;
      picker_start_ = start_folder;
    }
    // done runs inside the call, after the lock is released, so a callback that reads picker_title
    // or picker_start sees this call's values and does not block on the mutex.
    done(picker_answer);
  }
  void copy_text(const std::string& text, std::function<void(Result<void>)> done) override {
    // The text is stored only when clipboard_result tests true, so a failing copy leaves the
    // earlier clipboard text in place.
    if (clipboard_result) {
      std::lock_guard lock(mutex_);
      clipboard_ = text;
    }
    done(clipboard_result);
  }
  void notify(const std::string& title, const std::string& body,
              std::function<void(Result<void>)> done) override {
    {
      std::lock_guard lock(mutex_);
      notifications_.push_back({title, body});
    }
    done(notify_result);
  }
  // The path is recorded even when opener_result reports a failure.
  Result<void> open_path(const std::filesystem::path& path) override {
    record(opened_, path.string());
    return opener_result;
  }
  Result<void> reveal_path(const std::filesystem::path& file) override {
    record(revealed_, file.string());
    return opener_result;
  }
  Result<void> create_tray(const std::string& id, const platform::TrayIcon&,
                           const std::string& tooltip,
                           const std::vector<platform::TrayEntry>& entries,
                           std::function<void(const std::string&)> on_item) override {
    std::lock_guard lock(mutex_);
    // A tray with the same id is replaced, the icon is ignored, and creation always succeeds.
    trays_[id] = std::make_unique<FakeTray>(tooltip, entries, std::move(on_item));
    return {};
  }
  platform::Tray* tray(const std::string& id) override { return fake_tray(id); }
  void quit(int status) override {
    std::lock_guard lock(mutex_);
    quit_status_ = status;
  }

  // The pointer is owned by trays_; an unknown id gives nullptr.
  FakeTray* fake_tray(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(id);
    return found != trays_.end() ? found->second.get() : nullptr;
  }
  std::vector<Emitted> emitted() const { return copy(emitted_); }
  std::vector<Notification> notifications() const { return copy(notifications_); }
  std::vector<std::string> window_calls() const { return copy(window_calls_); }
  std::vector<std::string> opened() const { return copy(opened_); }
  std::vector<std::string> revealed() const { return copy(revealed_); }
  std::string clipboard() const { return copy(clipboard_); }
  std::optional<std::filesystem::path> picker_start() const { return copy(picker_start_); }
  std::string picker_title() const { return copy(picker_title_); }
  std::optional<int> quit_status() const { return copy(quit_status_); }
  // Only emitted events, notifications and window calls are emptied. Opened and revealed paths,
  // the clipboard, the picker's title and start, the quit status and the trays are kept.
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    notifications_.clear();
    window_calls_.clear();
  }

 private:
  void record(std::vector<std::string>& list, std::string value) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(value));
  }
  // Returns a snapshot taken under the lock, so the caller never holds a reference into state
  // another thread may change.
  template <typename T>
  T copy(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<Notification> notifications_;
  std::vector<std::string> window_calls_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
  std::string clipboard_;
  std::string picker_title_;
  std::optional<std::filesystem::path> picker_start_;
  // Stays empty until quit is called, which lets a test tell no quit apart from quit(0).
  std::optional<int> quit_status_;
  std::map<std::string, std::unique_ptr<FakeTray>> trays_;
};

}  // namespace ruskel::testing
