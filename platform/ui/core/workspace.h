// The workspace: opens addresses and files in the applications the user chose and shows folders
// in the file viewer. In a desktop session a backend (WorkspaceDesktop) does it with the desktop's
// own services. Without one it records each request as one JSON line in
// sysPath("/var/run/kiv-workspace/<uid>/workspace.jsonl") for tests and drivers to read; what
// cannot be opened comes from the table sysPath("/etc/kiv/workspace.json"), which tests write:
//   {"unopenableURLs": [address prefixes], "noApplication": [file extensions],
//    "urlApplications": {scheme: application bundle path}}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui {

inline constexpr char kCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr char kOSStatusErrorDomain[] = "NSOSStatusErrorDomain";
inline constexpr std::int64_t kFileReadNoSuchFileError = 260;
inline constexpr std::int64_t kFileReadUnknownError = 256;
// No application is registered for the file's type: the system shows its application chooser.
inline constexpr std::int64_t kLSApplicationNotFoundErr = -10814;

struct WorkspaceError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  // The platform error under the failure, when there is one.
  std::shared_ptr<const WorkspaceError> underlying;
};

// What opens and shows things for real in a desktop session. The workspace checks each request
// first (an address with a scheme, a path without NUL that exists) and hands only those it would
// open to the backend, whose answers it passes on; a backend reports a failure as a failure.
// Thread-safe: called on any thread.
class WorkspaceDesktop {
 public:
  virtual ~WorkspaceDesktop() = default;
  virtual bool openURL(const std::string& url) = 0;
  // The application that would open the address (its name), nothing when none would.
  virtual std::optional<std::string> applicationForURL(const std::string& url) = 0;
  // The completion gets nothing on success, else the failure; on any thread, once.
  virtual void openFile(const std::string& path, bool activates,
                        std::function<void(std::optional<WorkspaceError>)> completion) = 0;
  // The folder `rootPath` shown with `selectedPath` (or nothing) selected; an empty root shows the
  // folder holding `selectedPath`.
  virtual bool selectFile(const std::optional<std::string>& selectedPath, const std::string& rootPath) = 0;
};

// Thread-safe; every operation may be called from any thread.
class Workspace {
 public:
  static Workspace& shared();

  // Opens the address in the application of its scheme (a web address in the default browser).
  // False when it is no URL, has no scheme, names a missing local file or is listed as unopenable.
  bool openURL(const std::string& url);
  // The application that would open the address: the bundle path the table names for its scheme
  // (compared in lower case); web and file addresses open in the browser and the file viewer; nothing
  // for any other scheme.
  std::optional<std::string> urlForApplicationToOpen(const std::string& url) const;
  // Opens the file in its default application, that application activated when asked; the
  // completion gets nothing on success, else the failure, later on a thread of the global queue.
  // A path holding a NUL names no file.
  void openFile(const std::string& path, bool activates,
                std::function<void(std::optional<WorkspaceError>)> completion);
  // The application bundles registered for the bundle identifier: the "*.app" folders directly in
  // sysPath("/Applications") and in ~/Applications whose CFBundleIdentifier it is, in that order.
  std::vector<std::string> applicationURLs(const std::string& bundleIdentifier);
  // Opens the file with the application bundle at `applicationPath`, that application activated
  // when asked. False when the file or the application does not exist.
  bool openFile(const std::string& path, const std::string& applicationPath, bool activates);
  // Shows the folder at `rootPath` in the file viewer with `selectedPath` (or nothing) selected;
  // an empty `rootPath` opens a new viewer on the folder holding `selectedPath`. False when the
  // folder, or with an empty root the selected item, does not exist.
  bool selectFile(const std::optional<std::string>& selectedPath, const std::string& rootPath);
  // Brings the running application with the bundle identifier to the front.
  void activateApplication(const std::string& bundleIdentifier);

  // From then on every request goes to the desktop backend (null: back to the records).
  static void setDesktop(std::shared_ptr<WorkspaceDesktop> desktop);
  static std::shared_ptr<WorkspaceDesktop> desktop();

  // The record file, and its records in order (empty when there is none).
  static std::filesystem::path recordsFile();
  static std::vector<nlohmann::json> records();

 private:
  Workspace() = default;
  void record(const nlohmann::json& entry);
};

}  // namespace kiv::platform::ui
