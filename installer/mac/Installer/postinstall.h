// The "postinstall" action: moves the launchd lists the package staged into the launchd folders,
// loads the helper agent and then the updater daemon, checks that the updater runs, asks the
// per-user helper to finish the user's part, makes sure the device identifier exists and exports
// the installer log.
#pragma once

#include <memory>
#include <string>

#include "installer/mac/Installer/context.h"

namespace kiv::installer {

class Postinstall {
 public:
  // None when its context cannot be made (not root).
  static std::unique_ptr<Postinstall> make();

  // True when every step succeeded.
  bool run();
  // Moves the staged file over the destination. A missing source fails before the destination is
  // touched, so that a broken package never leaves the installed list deleted.
  bool move_file(const std::string& src, const std::string& dest);
  bool install_autoupdater_launch_daemon();
  bool install_helper_launch_agent();
  bool validate_install();
  bool run_userspace_install();
  void generate_device_id();

  const Context& ctx() const { return *ctx_; }

 private:
  explicit Postinstall(std::unique_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<Context> ctx_;
};

}  // namespace kiv::installer
