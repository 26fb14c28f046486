/*
 * Opens addresses and files, reveals files and finds applications. With a desktop backend
 * installed, the requests passed to it are answered by it and not recorded here; without one, the
 * outcome is decided from the disk and from the lists in /etc/kiv/workspace.json, then appended as
 * one JSON line to a file per user. That table is read afresh for each lookup, so a change to it
 * applies to the next request. The lock on the backend covers fetching the pointer, not the calls
 * made through it.
 */
#include "platform/ui/core/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/userfolder.h"

namespace kiv::platform::ui {

namespace fs = std::filesystem;

namespace {

std::mutex recordLock;  // one writer of this process at a time; O_APPEND keeps lines whole

std::mutex desktopLock;
std::shared_ptr<WorkspaceDesktop>& installedDesktop() {
  static auto* desktop = new std::shared_ptr<WorkspaceDesktop>;  // never destroyed: late completions
  return *desktop;
}

nlohmann::json outcomesTable() {
  std::ifstream in(sysPath("/etc/kiv/workspace.json"));
  if (!in) {
    return nlohmann::json::object();
  }
  // The false turns off parse exceptions: broken JSON yields a discarded value, which is no
  // object, so it ends as an empty table just like a missing file.
  auto table = nlohmann::json::parse(in, nullptr, false);
  return table.is_object() ? table : nlohmann::json::object();
}

// A missing key or one that is not an array gives an empty list, and entries that are not strings
// are skipped, so a partly wrong table still works.
std::vector<std::string> tableList(const nlohmann::json& table, const char* key) {
  std::vector<std::string> list;
  auto it = table.find(key);
  if (it != table.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string()) {
        list.push_back(entry.get<std::string>());
      }
    }
  }
  return list;
}

std::string lowercase(std::string text) {
  // Changes only ASCII letters, whatever the locale: 'S' (83) becomes 's' (115), and bytes of
  // UTF-8 sequences stay as they are.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

Workspace& Workspace::shared() {
  static Workspace* workspace = new Workspace;  // never destroyed: completions may run late
  return *workspace;
}

void Workspace::setDesktop(std::shared_ptr<WorkspaceDesktop> desktop) {
  std::lock_guard<std::mutex> lock(desktopLock);
  installedDesktop() = std::move(desktop);
}

std::shared_ptr<WorkspaceDesktop> Workspace::desktop() {
  std::lock_guard<std::mutex> lock(desktopLock);
  // Returns a copy of the pointer, so a caller's backend stays alive even if another is installed
  // during its request.
  return installedDesktop();
}

fs::path Workspace::recordsFile() {
  // Separated by effective user id: user 501 reads from a folder named 501.
  return sysPath("/var/run/kiv-workspace") / std::to_string(::geteuid()) / "workspace.jsonl";
}

std::vector<nlohmann::json> Workspace::records() {
  std::vector<nlohmann::json> list;
  std::ifstream in(recordsFile());
  std::string line;
  while (std::getline(in, line)) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one cut short in writing, is passed over and the rest
    // are still returned. A missing file gives an empty list.
    if (!entry.is_discarded()) {
      list.push_back(std::move(entry));
    }
  }
  return list;
}

// Failures go to stderr only; the outcome the caller reports does not depend on the record being
// written.
void Workspace::record(const nlohmann::json& entry) {
  std::lock_guard<std::mutex> lock(recordLock);
  const auto folder = userFolder(sysPath("/var/run/kiv-workspace"));
  if (!folder) {
    std::fprintf(stderr, "workspace: no folder of ours for the records under %s\n",
                 sysPath("/var/run/kiv-workspace").c_str());
    return;
  }
  // Addresses and paths may come from a peer and need not be UTF-8: such bytes are written as
  // U+FFFD rather than failing the request.
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // O_NOFOLLOW refuses a symbolic link in place of the file, mode 0600 keeps a new file to its
  // owner, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open((*folder / "workspace.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "workspace: cannot record: %s\n", std::strerror(errno));
    return;
  }
  // The whole line goes out in a single write, which is what lets O_APPEND keep it in one piece
  // beside other processes.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "workspace: record cut short\n");
  }
  ::close(fd);
}

bool Workspace::openURL(const std::string& url) {
  bool opened = false;
  const auto components = UrlComponents::parse(url);
  // An address without a scheme, such as "page.html", is refused with or without a backend.
  const bool hasScheme = components && components->scheme && !components->scheme->empty();
  if (const auto backend = desktop()) {
    return hasScheme && url.find('\0') == std::string::npos && backend->openURL(url);
  }
  if (hasScheme) {
    opened = true;
    if (lowercase(*components->scheme) == "file") {
      // A file address opens only if its decoded path exists: "a%20b" is looked up as "a b". A
      // path that cannot be decoded counts as not opened.
      const auto path = percentDecode(components->path);
      std::error_code ec;
      opened = path && fs::exists(*path, ec);
    }
    for (const auto& prefix : tableList(outcomesTable(), "unopenableURLs")) {
      if (!prefix.empty() && url.compare(0, prefix.size(), prefix) == 0) {
        opened = false;
      }
    }
  }
  // Refused addresses are recorded too, with "opened" false.
  record({{"op", "openURL"}, {"url", url}, {"opened", opened}});
  return opened;
}

std::optional<std::string> Workspace::urlForApplicationToOpen(const std::string& url) const {
  const auto components = UrlComponents::parse(url);
  if (!components || !components->scheme || components->scheme->empty()) {
    return std::nullopt;
  }
  if (const auto backend = desktop()) {
    return backend->applicationForURL(url);
  }
  const std::string scheme = lowercase(*components->scheme);
  // These answers come before the table is read, so an entry there cannot change who opens http,
  // https or file addresses.
  if (scheme == "http" || scheme == "https") {
    return std::string("/Applications/Safari.app");
  }
  if (scheme == "file") {
    return std::string("/System/Library/CoreServices/Finder.app");
  }
  const auto table = outcomesTable();
  const auto applications = table.find("urlApplications");
  if (applications == table.end() || !applications->is_object()) {
    return std::nullopt;
  }
  for (const auto& [name, path] : applications->items()) {
    // Names match without regard to case, so an entry "Notes" serves "notes:" addresses. One with
    // an empty or non-string path is passed over and the search goes on.
    if (lowercase(name) == scheme && path.is_string() && !path.get<std::string>().empty()) {
      return path.get<std::string>();
    }
  }
  return std::nullopt;
}

void Workspace::openFile(const std::string& path, bool activates,
                         std::function<void(std::optional<WorkspaceError>)> completion) {
  std::optional<WorkspaceError> error;
  std::error_code ec;
  // A NUL would cut the path short and name another file.
  if (path.find('\0') != std::string::npos || !fs::exists(path, ec)) {
    error = WorkspaceError{kCocoaErrorDomain, kFileReadNoSuchFileError,
                           "The file \"" + fs::path(path).filename().string() +
                               "\" couldn't be opened because there "
                               "is no such file.",
                           nullptr};
  } else if (const auto backend = desktop()) {
    // The completion now belongs to the backend; returning here keeps it from being recorded and
    // called below as well.
    backend->openFile(path, activates, std::move(completion));
    return;
  } else {
    const std::string extension = lowercase(fs::path(path).extension().string());
    const auto noApplication = tableList(outcomesTable(), "noApplication");
    // The extension keeps its dot, so one is put before each entry: "Report.XYZ" gives ".xyz" and
    // matches the entry "xyz". A file without an extension is never listed.
    const bool listed =
        !extension.empty() && std::any_of(noApplication.begin(), noApplication.end(),
                                          [&](auto& e) { return "." + lowercase(e) == extension; });
    if (listed) {
      error = WorkspaceError{
          kCocoaErrorDomain, kFileReadUnknownError, "The application can't be opened.",
          std::make_shared<WorkspaceError>(WorkspaceError{kOSStatusErrorDomain, kLSApplicationNotFoundErr,
                                                          "kLSApplicationNotFoundErr", nullptr})};
    }
  }
  nlohmann::json entry{{"op", "openFile"}, {"path", path}, {"activates", activates}, {"opened", !error}};
  if (error) {
    entry["error"] = {{"domain", error->domain}, {"code", error->code}};
  }
  record(entry);
  // The completion is called from the global queue, not inside this call, so it must not assume
  // the caller's thread. It and the error are captured by value because this function has returned
  // by then; an empty completion is allowed.
  dispatch::Queue::global().async([completion = std::move(completion), error] {
    if (completion) {
      completion(error);
    }
  });
}

std::vector<std::string> Workspace::applicationURLs(const std::string& bundleIdentifier) {
  std::vector<std::string> found;
  if (bundleIdentifier.empty()) {
    return found;
  }
  // Matches in the shared folder come before those in the user's own. Only direct entries are
  // examined, so a bundle inside a subfolder is not found.
  for (const fs::path& folder : {sysPath("/Applications"), homeFolder() / "Applications"}) {
    std::error_code ec;
    // A folder that is missing or cannot be read sets the error, which ends its scan quietly and
    // moves on to the next.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& bundlePath = it->path();
      if (bundlePath.extension() != ".app" || !it->is_directory(ec)) {
        continue;
      }
      const auto bundle = Bundle::at(bundlePath);
      if (bundle && bundle->identifier() == bundleIdentifier) {
        found.push_back(bundlePath.string());
      }
    }
  }
  return found;
}

// Unlike the other overload, this answers at once, from its own checks, and records the outcome
// whether or not a backend is installed. The application must be a directory, as a bundle is.
bool Workspace::openFile(const std::string& path, const std::string& applicationPath, bool activates) {
  std::error_code ec;
  const auto usable = [](const std::string& p) { return p.find('\0') == std::string::npos; };
  const bool opened = usable(path) && usable(applicationPath) && fs::exists(path, ec) &&
                      fs::is_directory(applicationPath, ec);
  record({{"op", "openFile"},
          {"path", path},
          {"application", applicationPath},
          {"activates", activates},
          {"opened", opened}});
  return opened;
}

bool Workspace::selectFile(const std::optional<std::string>& selectedPath, const std::string& rootPath) {
  std::error_code ec;
  const auto usable = [](const std::string& path) { return path.find('\0') == std::string::npos; };
  // A root path, when given, decides alone and must be a folder; the selected path is not looked
  // up then. With an empty root, the selected path must be present and exist.
  const bool shown = rootPath.empty() ? selectedPath && usable(*selectedPath) && fs::exists(*selectedPath, ec)
                                      : usable(rootPath) && fs::is_directory(rootPath, ec);
  if (const auto backend = desktop()) {
    // With a root given, the selected path has not been tested for a NUL yet, so that is done here
    // before the backend sees it.
    return shown && (!selectedPath || usable(*selectedPath)) && backend->selectFile(selectedPath, rootPath);
  }
  nlohmann::json entry{{"op", "reveal"}, {"root", rootPath}, {"shown", shown}};
  // No selection is written as null, which keeps it distinct from an empty path.
  entry["selected"] = selectedPath ? nlohmann::json(*selectedPath) : nlohmann::json();
  record(entry);
  return shown;
}

void Workspace::activateApplication(const std::string& bundleIdentifier) {
  if (desktop()) {
    return;  // what the desktop opened or showed comes to the front by itself
  }
  record({{"op", "activate"}, {"bundleId", bundleIdentifier}});
}

}  // namespace kiv::platform::ui
