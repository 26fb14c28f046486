// The distributed notifications between the installer helper (root, outside the user's session)
// and the per-user helper (inside it), and the keys of their user info. Both programs are built
// with these names; they are the interface between the two.
#pragma once

namespace kiv {

struct InstallerConstants {
  // Posted by the installer helper after installation; user info {"install_id": UUID text}, the
  // same in every re-post.
  static constexpr const char* userPostInstall = "com.kiv.desktop.installer.userpostinstall";
  static constexpr const char* userPostInstallResponse = "com.kiv.desktop.installer.userpostinstall.response";
  // Posted by the installer helper before installation, with an empty user info.
  static constexpr const char* disableFinderExtension = "com.kiv.desktop.installer.disablefinderextension";
  // User info {"pluginkit_status": decimal text, "pluginkit_output": text}.
  static constexpr const char* disableFinderExtensionResponse =
      "com.kiv.desktop.installer.disablefinderextension.response";

  static constexpr const char* installIdKey = "install_id";
  static constexpr const char* pluginkitStatusKey = "pluginkit_status";
  static constexpr const char* pluginkitOutputKey = "pluginkit_output";
};

}  // namespace kiv
