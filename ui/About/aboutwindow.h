// The About window: the application's display name, version and copyright, and a button that
// opens the licence notices.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class AboutViewController : public ViewController {
 public:
  // Fills the labels from the application delegate and the main bundle.
  void viewDidLoad();
  kiv::platform::ui::Node view() const override;
  // Opens the licence text with the workspace.
  void viewLicenses();

  std::string appNameLabel;
  std::string versionNumberLabel;
  std::string copyrightLabel;
};

class AboutWindowController : public WindowController {
 public:
  AboutWindowController(std::shared_ptr<kiv::platform::ui::Window> window,
                        std::shared_ptr<AboutViewController> content);
  // A transparent title bar over full-size content.
  void windowDidLoad();
};

// The "aboutWindowController" of the main storyboard, loaded (nullptr when it cannot be made).
std::shared_ptr<WindowController> instantiateAboutWindowController();

}  // namespace kiv::ui
