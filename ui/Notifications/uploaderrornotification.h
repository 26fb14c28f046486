// The content of the upload-error pop-over: a title with the number of failed uploads, for a fresh
// report up to five rows of the failed files, and a button that opens the problem items.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/core/node.h"

namespace kiv::ui {

class AppContext;
class PopoverNotificationController;

class UploadErrorNotification {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether an upload-error pop-over has been made in this process; only ever becomes true.
  static bool summaryNotificationPresented;
  // When the pop-over manager was made at start-up.
  static Clock::time_point initTime;
  // A report that comes later than this after start-up is of new errors.
  static constexpr std::chrono::duration<double> kSummaryWindow{120.0};
  // Reports with more failures than this show no rows.
  static constexpr std::int64_t kMaxRows = 5;

  UploadErrorNotification(std::vector<std::string> problemItems, std::int64_t allProblemItemsCount);

  const std::vector<std::string>& problemItemsPaths() const { return problemItemsPaths_; }
  std::int64_t allProblemItemsCount() const { return allProblemItemsCount_; }
  bool isNewProblemNotification() const { return isNewProblemNotification_; }
  Clock::time_point creationDate() const { return creationDate_; }

  // Set by the hosting controller; the button closes the pop-over through it.
  std::weak_ptr<PopoverNotificationController> popoverNotificationController;
  // The application whose files the rows show and whose problem-items window the button opens.
  std::weak_ptr<AppContext> context;

  std::string createTitle() const;
  // The rows' names in order: empty for a summary or when more than five items failed.
  std::vector<std::string> rowNames() const;
  // The view in the dark or light scheme.
  kiv::platform::ui::Node body(bool dark) const;
  // The "All Errors..." button: counts the click, opens the problem items, activates the
  // application and closes the pop-over as the user's action.
  void buttonClicked() const;

  // The last path component; more than 25 characters keep their first 10 and last 10 around
  // "(...)". Characters are counted as code points, so a name is never cut inside one.
  static std::string shortenedFileName(std::string_view path);

 private:
  std::vector<std::string> problemItemsPaths_;
  std::int64_t allProblemItemsCount_;
  bool isNewProblemNotification_;
  Clock::time_point creationDate_;
};

}  // namespace kiv::ui
