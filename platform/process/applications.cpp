/*
 * Finds application bundles by identifier, keeps a registry of further bundle paths, and handles
 * volume state, home folders and the ending of programs. Both bundle look-ups build a list of
 * application folders and hand it to one search, which scans them, appends matching registry
 * entries and drops repeated paths. They differ in whose home they add: the caller's HOME or the
 * console user's. The registry is read afresh at each search, and its entries are checked against
 * the disk only then, not when they are added.
 */
#include "platform/process/applications.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"

namespace kiv::platform::process {

namespace fs = std::filesystem;

namespace {

// Whether `path` is a bundle folder (not a link) whose information file (a plain file of modest
// size, whoever's folder it is in) names the identifier.
bool isBundleOf(const fs::path& path, const std::string& bundleId) {
  // lstat looks at the path itself, so a link to a bundle is refused. Registry paths reach this
  // check without the folder scan's link filter, and entries whose bundle has gone drop out here.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;
  }
  const auto info = readPlistOfOthers(path / "Contents/Info.plist", 1 << 20);
  const auto it = info ? info->find("CFBundleIdentifier") : Dict::const_iterator{};
  const std::string* identifier = info && it != info->end() ? it->second.get<std::string>() : nullptr;
  return identifier != nullptr && *identifier == bundleId;
}

// The sub-folders of `folder` in name order, links left out.
std::vector<fs::path> folders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that is missing or cannot be opened gives an empty list instead of an exception.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Goes one folder deep: Utilities/A.app is found, Utilities/Deeper/A.app is not. A ".app" folder
// is not descended into, matching or not, so bundles nested inside one are not listed.
void scanApplicationFolder(const fs::path& folder, const std::string& bundleId,
                           std::vector<std::string>& out) {
  for (const fs::path& entry : folders(folder)) {
    if (entry.extension() == ".app") {
      if (isBundleOf(entry, bundleId)) {
        out.push_back(entry.string());
      }
      continue;
    }
    for (const fs::path& inner : folders(entry)) {
      if (inner.extension() == ".app" && isBundleOf(inner, bundleId)) {
        out.push_back(inner.string());
      }
    }
  }
}

std::vector<std::string> registered() {
  std::vector<std::string> paths;
  const auto plist = readPlist(sysPath(kApplicationRegistry));
  const auto it = plist ? plist->find("Applications") : Dict::const_iterator{};
  const Array* list = plist && it != plist->end() ? it->second.get<Array>() : nullptr;
  for (const Value& value : list ? *list : Array{}) {
    if (const std::string* path = value.get<std::string>()) {
      paths.push_back(*path);
    }
  }
  return paths;
}

std::vector<std::string> search(const std::vector<fs::path>& applicationFolders,
                                const std::string& bundleId) {
  std::vector<std::string> found;
  for (const auto& folder : applicationFolders) {
    scanApplicationFolder(folder, bundleId, found);
  }
  for (const auto& path : registered()) {
    if (isBundleOf(path, bundleId)) {
      found.push_back(path);
    }
  }
  // The first occurrence wins, so a registered path that the scan has already found keeps its
  // place from the scan. Paths are compared as text.
  std::vector<std::string> once;
  std::set<std::string> seen;
  for (auto& path : found) {
    if (seen.insert(path).second) {
      once.push_back(std::move(path));
    }
  }
  return once;
}

// The executable path and uid from the listing go along with the pid, since a pid alone may by now
// belong to another program.
bool signalApplication(const RunningApplication& application, int signo) {
  return signalProgram(application.pid, application.executablePath, application.uid, signo) ==
         SignalOutcome::signalled;
}

}  // namespace

std::vector<std::string> applicationURLs(const std::string& bundleId) {
  std::vector<fs::path> roots{sysPath("/Applications")};
  // A relative HOME is passed over, as it would be resolved against the current folder.
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    roots.push_back(fs::path(home) / "Applications");
  }
  return search(roots, bundleId);
}

void registerApplication(const std::string& path) {
  std::vector<std::string> paths = registered();
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) {
    return;
  }
  paths.push_back(path);
  Array list(paths.begin(), paths.end());
  const fs::path registry = sysPath(kApplicationRegistry);
  fs::create_directories(registry.parent_path());
  writePlistAtomic(registry, {{"Applications", Value(std::move(list))}});
}

std::vector<std::string> spotlightBundlePaths(const std::string& bundleId) {
  std::vector<fs::path> roots{sysPath("/Applications")};
  // Without a console user, or a home for them, the system folder and the registry are still
  // searched.
  if (const auto user = consoleUser()) {
    if (const auto home = homeDirectoryOf(*user)) {
      roots.push_back(fs::path(*home) / "Applications");
    }
  }
  return search(roots, bundleId);
}

std::optional<bool> isOnReadOnlyVolume(const std::string& path) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) {
    return std::nullopt;
  }
  return (volume.f_flag & ST_RDONLY) != 0;
}

bool terminate(const RunningApplication& application) {
  return signalApplication(application, SIGTERM);
}

bool forceTerminate(const RunningApplication& application) {
  return signalApplication(application, SIGKILL);
}

std::optional<std::string> homeDirectoryOf(const std::string& user) {
  if (user.empty()) {
    return std::nullopt;
  }
  std::ifstream table(sysPath("/etc/kiv/homes"));
  for (std::string line; std::getline(table, line);) {
    const auto colon = line.find(':');
    // For user "someone" and the line "someone:/h", the colon is at 7, the name's length, and
    // line[8] is '/', so "/h" is returned. A line whose path is not absolute is skipped, and the
    // user database may still answer.
    if (colon != std::string::npos && line.compare(0, colon, user) == 0 && colon == user.size() &&
        colon + 1 < line.size() && line[colon + 1] == '/') {
      return line.substr(colon + 1);
    }
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // An unknown user can come back as success with a null `result`, hence both tests. pw_dir points
  // into `buffer`, so it is copied out before returning.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

}  // namespace kiv::platform::process
