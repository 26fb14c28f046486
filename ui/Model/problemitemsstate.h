// The rows of the problem-items window and its observable model: the two row lists, the check
// box's last value and the flags that decide which parts of the window show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::ui {

// An icon as the view layer draws it: a named system image, or the icon of a content type.
struct ProblemItemIcon {
  std::string image;
  std::optional<std::string> contentType;
  bool operator==(const ProblemItemIcon&) const = default;
};

// One row of a problem list.
struct ProblemItemsTableItem {
  enum class ButtonType : std::int32_t { fixme = 0, moreinfo = 1 };

  std::string id;  // new for every row built
  std::string name;
  std::optional<std::string> description;
  std::optional<ProblemItemIcon> icon;
  std::optional<std::string> parentName;
  std::optional<std::string> parentPath;
  ButtonType buttonType = ButtonType::moreinfo;
  std::optional<std::string> moreInfoURL;
};

// Main thread only. Assigning a flag tells the observers first, also when the value stays; the
// lists and the check box's value change silently, so whoever replaces a list calls refresh().
class ProblemItemsState {
 public:
  ProblemItemsState();
  ProblemItemsState(const ProblemItemsState&) = delete;
  ProblemItemsState& operator=(const ProblemItemsState&) = delete;

  // Derives the six display flags from whether each list is empty.
  void refresh();
  // Called before every flag assignment.
  void onWillChange(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  std::vector<ProblemItemsTableItem> uploadErrorsData;
  std::vector<ProblemItemsTableItem> otherErrorsData;
  bool includeBlockedItemsState = false;
  // Set when the last fetch failed: the rows shown are those of the fetch before.
  std::optional<std::string> loadError;

  bool showLabelNoErrors() const { return showLabelNoErrors_; }
  bool showLabelNoUploadErrors() const { return showLabelNoUploadErrors_; }
  bool showTableHeaderUploadErrors() const { return showTableHeaderUploadErrors_; }
  bool showTableUploadErrors() const { return showTableUploadErrors_; }
  bool showTableHeaderOtherErrors() const { return showTableHeaderOtherErrors_; }
  bool showTableOtherErrors() const { return showTableOtherErrors_; }
  bool retryAllButtonEnabled() const { return retryAllButtonEnabled_; }
  bool progressIndicatorVisible() const { return progressIndicatorVisible_; }

  void setShowLabelNoErrors(bool value) { assign(showLabelNoErrors_, value); }
  void setShowLabelNoUploadErrors(bool value) { assign(showLabelNoUploadErrors_, value); }
  void setShowTableHeaderUploadErrors(bool value) { assign(showTableHeaderUploadErrors_, value); }
  void setShowTableUploadErrors(bool value) { assign(showTableUploadErrors_, value); }
  void setShowTableHeaderOtherErrors(bool value) { assign(showTableHeaderOtherErrors_, value); }
  void setShowTableOtherErrors(bool value) { assign(showTableOtherErrors_, value); }
  void setRetryAllButtonEnabled(bool value) { assign(retryAllButtonEnabled_, value); }
  void setProgressIndicatorVisible(bool value) { assign(progressIndicatorVisible_, value); }

 private:
  void assign(bool& flag, bool value);

  bool showLabelNoErrors_ = true;
  bool showLabelNoUploadErrors_ = false;
  bool showTableHeaderUploadErrors_ = false;
  bool showTableUploadErrors_ = false;
  bool showTableHeaderOtherErrors_ = false;
  bool showTableOtherErrors_ = false;
  bool retryAllButtonEnabled_ = true;
  bool progressIndicatorVisible_ = false;
  std::vector<std::function<void()>> observers_;
};

}  // namespace kiv::ui
