// The "preinstall" action: refuses a downgrade or a running product with an alert to the console
// user; otherwise asks the per-user helper to switch the Finder extension off and stops the jobs
// of the installed version. A refusal starts those jobs again and exports the installer log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "installer/mac/Installer/context.h"

namespace kiv::installer {

class Preinstall {
 public:
  static constexpr const char* kextBundleIdentifier = "com.kiv.filesystems.osxfuse";

  // None when its context cannot be made (not root).
  static std::unique_ptr<Preinstall> make();

  // True lets the installation go on.
  bool run();
  bool check_for_downgrade();
  std::optional<std::string> installedKivDriveVersion() const;
  bool check_if_lum_is_running();
  bool disable_finder_extension();
  bool stop_legacy_autoupdater_launch_daemon();
  bool stop_autoupdater_launch_daemon();
  bool stop_helper_launch_agent();
  void show_downgrade_prompt();
  void show_quit_lum_prompt();

  // The package's version, "LUMPackageVersion" of the helper's own bundle.
  static std::optional<std::string> packageVersion();

  const Context& ctx() const { return *ctx_; }
  bool is_first_install = false;

 private:
  explicit Preinstall(std::unique_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<Context> ctx_;
};

}  // namespace kiv::installer
