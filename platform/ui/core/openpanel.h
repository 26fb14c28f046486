// The open panel: a modal panel in which the user picks a file or a folder. A validator may refuse
// the choice the user confirms, with a message; the panel then sounds the alert, shows the message
// and stays open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui {

// Main thread only. While a panel runs, the main run loop goes on serving (the test driver among
// others), as for a modal alert.
class OpenPanel : public std::enable_shared_from_this<OpenPanel> {
 public:
  static constexpr int kModalResponseCancel = 0;
  static constexpr int kModalResponseOK = 1;

  static std::shared_ptr<OpenPanel> create();
  OpenPanel(const OpenPanel&) = delete;
  OpenPanel& operator=(const OpenPanel&) = delete;

  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  std::string message;
  // The title of the confirm button; empty: the panel's own ("Open").
  std::string prompt;
  // The folder the panel opens in.
  std::string directory;
  // Asked for the path the user confirms: nothing accepts it, a text refuses it.
  void setValidator(std::function<std::optional<std::string>(const std::string& path)> validator) {
    validator_ = std::move(validator);
  }

  // Shows the panel until the user confirms an accepted path (kModalResponseOK) or cancels; a
  // terminating application cancels it.
  int runModal();
  // The path confirmed, once runModal answered OK.
  const std::optional<std::string>& url() const { return url_; }
  // Why the validator refused the last confirmed path; nothing once a path is accepted.
  const std::optional<std::string>& error() const { return error_; }
  // How often the panel sounded the alert for a refused path.
  int alertSounds() const { return alertSounds_; }

  // What the user does in the running panel: confirms a path (false when the validator refused it
  // or the kind is not one the panel lets choose), or cancels.
  bool choose(const std::string& path, bool isDirectory);
  void cancel();

  // {"message", "prompt", "directory", "canChooseFiles", "canChooseDirectories", "error" (the last
  // refusal), "alertSounds"}.
  nlohmann::json toJson() const;
  // The running panels, innermost last.
  static nlohmann::json shownPanels();
  // The innermost running panel; nullptr when none runs.
  static std::shared_ptr<OpenPanel> current();

 private:
  OpenPanel() = default;
  void finish(int response);

  std::function<std::optional<std::string>(const std::string&)> validator_;
  std::optional<std::string> url_;
  std::optional<std::string> error_;
  int alertSounds_ = 0;
  bool running_ = false;
  std::optional<int> response_;
};

}  // namespace kiv::platform::ui
