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
  // Fills the labels: the application's display name as given, the version and copyright from the
  // main bundle.
  void viewDidLoad(const std::string& appDisplayName);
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

// The "aboutWindowController" of the main storyboard, loaded for the application of that display
// name (nullptr when it cannot be made).
std::shared_ptr<WindowController> instantiateAboutWindowController(const std::string& appDisplayName);

}  // namespace kiv::ui
