// The body row of the transfers window's unsuccessful-transfers group: one line saying that recent
// uploads or downloads failed, with a link that opens the problem-items window.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/Model/lumuihelper.h"

namespace kiv::ui {

// Main thread only.
class UnsuccessfulTransfersController {
 public:
  // The row's height in the transfers window.
  static constexpr double kViewHeight = 44;

  // A click on the link calls `showProblemItems`.
  explicit UnsuccessfulTransfersController(std::function<void()> showProblemItems)
      : showProblemItems_(std::move(showProblemItems)) {
    viewDidLoad();
  }

  void viewDidLoad();
  // Any link: opens the problem-items window; handled.
  bool textViewClickedOnLink(const std::string& link) const;

  const LinkString& problemItemsText() const { return problemItemsView_; }
  // kind Label "UnsuccessfulTransfersView" with the props "text" and, per link, "link.<n>" as
  // "<begin>-<end>"; its "click" is a click on the link.
  kiv::platform::ui::Node view() const;

 private:
  std::function<void()> showProblemItems_;
  LinkString problemItemsView_;
};

}  // namespace kiv::ui
