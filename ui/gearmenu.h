// The gear menu: the account, About, the problem items, the web app, preferences, help, log out,
// update and quit, brought up to date each time it opens.
#pragma once

namespace kiv::ui {

class GearMenuController {
 public:
  // Opens the problem-items window and activates the application. Main thread.
  static void showProblemItems();
};

}  // namespace kiv::ui
