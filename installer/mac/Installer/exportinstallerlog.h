// The copy of the system installer's log kept beside the installer helper's own: the part of
// /var/log/install.log that belongs to the last installation of the product, written by a second
// copy of the helper once the package script's shell has ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kiv::installer {

class ExportInstallerLog {
 public:
  static constexpr const char* kInstallerLog = "/var/log/install.log";
  static constexpr const char* kDestinationFolder = "/Library/Logs/Kiv/Kiv";

  // Starts "-InstallerAction exportlog -InstallerPID <the nearest bash ancestor>" as a program of
  // its own and does not wait for it; false when the helper's executable cannot be found or the
  // copy cannot be started.
  static bool export_async();
  // Waits for the process to end (at most 30 s), then exports; always true.
  static bool export_after_installer(pid_t installer_pid);
  static void wait_for_process_exit(pid_t pid);
  static bool export_();
  // From the start of the last line that names one of the product's package archives to the end;
  // none when no line does.
  static std::optional<std::string> extract_log(const std::string& log);
  // "<name>_yyyy-MM-dd-HH-mm-ss.log" in local time.
  static std::string dated_log_name(const std::string& name);
};

}  // namespace kiv::installer
