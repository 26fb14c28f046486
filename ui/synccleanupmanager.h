// The removal of the older sync product, in the least form its callers need so far: each start is
// logged and counted, and the window of the folder-rename failure stands in for the clean-up window
// that the update work builds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::ui {

class SyncCleanupManager {
 public:
  // The one instance, made on first use. Any thread.
  static SyncCleanupManager& shared();
  // May be called several times in one process.
  void start();
  int startCount() const { return starts_; }

  // Main thread: renaming the older product's sync folder failed. Keeps the prompt's request id and
  // shows the clean-up window ("SyncCleanupWindow") in its rename-failed state; closing it answers
  // the prompt with the empty name (give up).
  void folderRenameFailed(std::int32_t requestId);
  // Main thread: the window shows no rename failure any more; its close answers nothing.
  void forgetRenameRequest() { renameRequestId_.reset(); }

 private:
  std::atomic<int> starts_{0};
  std::optional<std::int32_t> renameRequestId_;
  bool answersOnClose_ = false;
};

// The clean-up window, as the sync application's test hook shows it.
struct SyncCleanupController {
  // Main thread: shows the window in the state given as JSON text; false, with nothing shown, when
  // the text is no state.
  static bool showState(const std::string& stateJson);
};

}  // namespace kiv::ui
