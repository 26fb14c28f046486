// The desktop session's workspace: addresses and files open in the applications the desktop names
// for them (GIO), items are shown in the file manager (org.freedesktop.FileManager1 on the session
// bus, else their folder opens in the application for folders), and the known scripts run as
// programs of the desktop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/core/workspace.h"

namespace kiv::platform::ui::gtk {

// The error domain of a launch the desktop refused; its code is GIO's.
inline constexpr char kGioErrorDomain[] = "GIOErrorDomain";

class DesktopWorkspace : public WorkspaceDesktop {
 public:
  // In the application the desktop names for the address (a file's for its type, any other for
  // its scheme); false when there is none or it ends at once with a failure (within half a second,
  // which the caller waits).
  bool openURL(const std::string& url) override;
  std::optional<std::string> applicationForURL(const std::string& url) override;
  // On a thread of the global queue; a program that ends at once with a failure (within a second)
  // failed to open it. A file type no application opens shows the desktop's application chooser
  // and answers kLSApplicationNotFoundErr under a Cocoa error, as the system does.
  void openFile(const std::string& path, bool activates,
                std::function<void(std::optional<WorkspaceError>)> completion) override;
  // Asks the file manager to show the item (or the folder) and answers true once it was asked; when
  // no file manager serves the bus, or it fails, the folder opens in the application for folders.
  bool selectFile(const std::optional<std::string>& selectedPath, const std::string& rootPath) override;
};

// The argument vector that carries out a script the application runs, or nothing for a script
// that is not one of the known ones: `tell application "System Events" to restart` restarts the
// computer through the system's service manager.
std::optional<std::vector<std::string>> commandForScript(const std::string& source);
// Starts the command of a known script (searched in PATH, never through a shell) without waiting
// for it; false for an unknown script or a command that cannot start.
bool runScript(const std::string& source);

// Installs the workspace and the script runner of the desktop.
void installDesktopWorkspace();

}  // namespace kiv::platform::ui::gtk
