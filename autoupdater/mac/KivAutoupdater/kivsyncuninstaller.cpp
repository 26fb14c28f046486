/*
 * Finds, validates and deletes the bundles and leftovers of one older app. Detection and cleanup
 * share a discovery step that turns candidate paths into pairs of path and file identity, so a
 * path is never trusted by name alone later on. Cleanup gathers its bundles and leftovers first,
 * then passes each to a removal routine that opens the parent folder and works from that
 * descriptor. Bundles are guarded by the identity recorded at validation, leftovers by the folder
 * they must resolve inside. No state is kept between calls; the single hand-off to another thread
 * is the Spotlight search, bounded by a timeout.
 */
#include "autoupdater/mac/KivAutoupdater/kivsyncuninstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

#include "autoupdater/mac/KivAutoupdater/ausettings.h"
#include "autoupdater/mac/KivAutoupdater/auxpcpeerauthorizer.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/applications.h"
#include "platform/security/code.h"
#include "platform/security/securityfiles.h"
#include "shared/logging/lumlog.h"

namespace kiv::au {

namespace fs = std::filesystem;

namespace {

constexpr char kBundleId[] = "com.kiv.sync";
constexpr char kUserDatabase[] = "Library/Application Support/Kiv/Kiv Sync/sync.db";

// Formats paths for the log, quoted and comma separated: two paths a and b give ["a", "b"], and an
// empty list gives [].
std::string listed(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + paths[i] + "\"";
  }
  return text + "]";
}

std::string listed(const std::vector<KivSyncUninstaller::ValidatedBundle>& bundles) {
  std::vector<std::string> paths;
  for (const auto& bundle : bundles) {
    paths.push_back(bundle.path);
  }
  return listed(paths);
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

std::string errorText(int error) {
  return std::strerror(error);
}

// The path with dot components taken out and no trailing separator, as a standardised URL keeps it.
std::string standardised(const std::string& path) {
  std::string normal = fs::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing separator, so "/a/./b/" becomes "/a/b/" and then "/a/b"
  // here. It has to go because O_NOFOLLOW does not refuse a link whose name is followed by a
  // slash. The size test leaves "/" intact.
  while (normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  return normal;
}

// The bundle identifier of the open bundle folder, read without following links or opening
// anything but a plain file of modest size.
std::string identifierOf(int bundle) {
  // Opening Contents relative to the bundle's descriptor ties the answer to the folder the caller
  // holds, even if its path is renamed meanwhile.
  kp::UniqueFd contents(::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto bytes = contents.get() < 0 ? std::nullopt
                                        : kp::security::readSmallFile(contents.get(), "Info.plist",
                                                                      kp::security::kMaxSecurityFileBytes);
  const auto plist = bytes ? kp::parsePlist(*bytes) : std::nullopt;
  // Without a plist the iterator is only a placeholder; the next line tests plist first, so it is
  // never compared or dereferenced.
  const auto it = plist ? plist->find("CFBundleIdentifier") : kp::Dict::const_iterator{};
  const std::string* identifier = plist && it != plist->end() ? it->second.get<std::string>() : nullptr;
  // Every failure, from a missing folder to a missing key, ends as an empty string, which cannot
  // equal kBundleId, so the caller rejects the bundle.
  return identifier ? *identifier : std::string();
}

}  // namespace

std::vector<std::string> KivSyncUninstaller::systemAppPaths() {
  return {kp::sysPath("/Applications/Kiv Sync.app").string()};
}

const std::vector<std::string>& KivSyncUninstaller::userAppPathsRelativeToHome() {
  static const std::vector<std::string> paths{"Applications/Kiv Sync.app"};
  return paths;
}

// Read-only counterpart of performCleanup: it runs the same discovery, so it reports the bundles a
// cleanup with the same hints would try to remove at that moment. An unknown target gives no paths
// and no user data.
KivSyncUninstaller::Detection KivSyncUninstaller::detect(ipc::AUCleanupTarget target,
                                                         const std::vector<std::string>& hints) const {
  LUM_LOG_INFO << "KivSyncUninstaller detect - target " << target << ", " << hints.size() << " hint(s)";
  if (target != ipc::AUCleanupTargetKivSync) {
    LUM_LOG_ERROR << "KivSyncUninstaller detect - unknown target " << target;
    return {};
  }
  Detection detection;
  for (const auto& bundle : discoverKivSyncAppBundles(hints)) {
    detection.appBundlePaths.push_back(bundle.path);
  }
  detection.userDataPresent = kivSyncUserDataPresent();
  LUM_LOG_INFO << "KivSyncUninstaller detect - bundles " << listed(detection.appBundlePaths) << ", "
               << "user data present " << boolText(detection.userDataPresent);
  return detection;
}

// An unknown target returns the default result, which is not succeeded with 0 items, so it can't
// be mistaken for a cleanup that found nothing to do.
KivSyncUninstaller::CleanupResult KivSyncUninstaller::performCleanup(
    ipc::AUCleanupTarget target, const std::vector<std::string>& hints) const {
  LUM_LOG_INFO << "KivSyncUninstaller performCleanup - target " << target << ", " << hints.size()
               << " hint(s)";
  if (target == ipc::AUCleanupTargetKivSync) {
    return uninstallKivSync(hints);
  }
  LUM_LOG_ERROR << "KivSyncUninstaller performCleanup - unknown target " << target;
  return {};
}

// Collects candidates from four sources in order: the system location, the console user's home,
// the hints, then Spotlight. Without a home directory the second source is skipped and the others
// still run.
std::vector<KivSyncUninstaller::ValidatedBundle> KivSyncUninstaller::discoverKivSyncAppBundles(
    const std::vector<std::string>& hints) const {
  std::vector<ValidatedBundle> kept;
  const auto consider = [&](const std::string& path, bool requireSignature) {
    auto bundle = validatedKivSyncBundle(path, requireSignature);
    if (!bundle) {
      return;
    }
    // Paths are compared in standardised form, so a hint of "/Applications/Kiv Sync.app/" adds no
    // second entry for a bundle already kept from the fixed location.
    for (const auto& other : kept) {
      if (other.path == bundle->path) {
        return;
      }
    }
    kept.push_back(std::move(*bundle));
  };
  // The fixed locations are named by this code, so the identifier check is enough for them. Paths
  // that come from a caller or from Spotlight must also pass the signature check.
  for (const auto& path : systemAppPaths()) {
    consider(path, false);
  }
  if (const auto home = KQConsoleUser::homeDirectory()) {
    for (const auto& relative : userAppPathsRelativeToHome()) {
      consider(*home + "/" + relative, false);
    }
  }
  for (const auto& hint : hints) {
    consider(hint, true);
  }
  // This source can block for up to spotlightTimeout, 20 seconds; a timeout yields an empty list
  // and keeps what was found before.
  for (const auto& path : spotlightPaths(kBundleId, spotlightTimeout)) {
    consider(path, true);
  }
  LUM_LOG_INFO << "KivSyncUninstaller discoverKivSyncAppBundles - found " << listed(kept);
  return kept;
}

// Accepts a path only if it opens as a real folder, ends in .app, carries the expected identifier
// and, when asked, passes the signature check. The identity it returns is what remove later
// compares, so the path and identity must travel together.
std::optional<KivSyncUninstaller::ValidatedBundle> KivSyncUninstaller::validatedKivSyncBundle(
    const std::string& path, bool requireSignature) {
  const std::string prefix = "KivSyncUninstaller validatedKivSyncBundle - ";
  const std::string standard = standardised(path);
  // O_NOFOLLOW refuses a link in the last component only; links higher up in the path are still
  // followed.
  kp::UniqueFd fd(::open(standard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    LUM_LOG_INFO << prefix << "cannot open " << standard << " as a "
                 << "directory: " << errorText(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    LUM_LOG_WARNING << prefix << "cannot identify " << standard << ", skipping";
    return std::nullopt;
  }
  // Device and inode together identify the folder regardless of its name. They are taken from the
  // open descriptor, so they describe the same folder the identifier is read from.
  const FileIdentity identity{st.st_dev, st.st_ino};
  if (fs::path(standard).extension() != ".app") {
    LUM_LOG_WARNING << prefix << standard << " is not an app bundle, skipping";
    return std::nullopt;
  }
  if (identifierOf(fd.get()) != kBundleId) {
    LUM_LOG_WARNING << prefix << standard << " is not Kiv Sync, skipping";
    return std::nullopt;
  }
  if (requireSignature && !isSignedByKiv(standard)) {
    LUM_LOG_WARNING << prefix << standard << " is not signed by Kiv, skipping";
    return std::nullopt;
  }
  // The signature check works by path, not through the descriptor, so the path must still name the
  // folder that was opened. lstat reports a link as itself, so a link put in its place has another
  // inode and is refused.
  struct stat now {};
  if (::lstat(standard.c_str(), &now) != 0 || FileIdentity{now.st_dev, now.st_ino} != identity) {
    LUM_LOG_WARNING << prefix << standard << " changed while it was "
                    << "being checked, skipping";
    return std::nullopt;
  }
  return ValidatedBundle{standard, identity};
}

// Checks the code on disk at the path against the team requirement supplied by
// AUXPCPeerAuthorizer. Failing to build the code object or the requirement counts as not signed.
bool KivSyncUninstaller::isSignedByKiv(const std::string& path) {
  kp::security::CodeStatus status;
  const auto code = kp::security::staticCode(path, &status);
  if (!code) {
    LUM_LOG_WARNING << "KivSyncUninstaller isSignedByKiv - no code object for " << path << ": "
                    << status.status;
    return false;
  }
  const auto requirement = AUXPCPeerAuthorizer::makeRequirement(AUXPCPeerAuthorizer::teamRequirementText());
  if (!requirement) {
    return false;
  }
  status = kp::security::checkValidity(*code, *requirement);
  if (!status.ok()) {
    LUM_LOG_WARNING << "KivSyncUninstaller isSignedByKiv - " << path
                    << " failed validation: " << status.status;
    return false;
  }
  return true;
}

bool KivSyncUninstaller::kivSyncUserDataPresent() {
  const auto home = KQConsoleUser::homeDirectory();
  if (!home) {
    LUM_LOG_WARNING << "KivSyncUninstaller kivSyncUserDataPresent - failed to find home directory";
    return false;
  }
  const std::string path = *home + "/" + kUserDatabase;
  std::error_code ec;
  // The error_code overload does not throw and returns false on error, so a database that cannot
  // be examined is reported as not present.
  const bool present = fs::exists(path, ec);
  LUM_LOG_INFO << "KivSyncUninstaller kivSyncUserDataPresent - " << boolText(present) << ": " << path;
  return present;
}

std::vector<std::string> KivSyncUninstaller::spotlightPaths(const std::string& bundleIdentifier,
                                                            std::chrono::milliseconds timeout) {
  // The search may take longer than anyone waits: the waiter and the search share only this
  // result, which the search keeps alive; a late answer is stored and never read.
  struct SpotlightResult {
    std::mutex lock;
    std::vector<std::string> paths;
    kp::dispatch::Semaphore done;
  };
  // Shared ownership lets this function return on timeout while the search still runs; locals
  // captured by reference would be gone by the time it stored its answer.
  auto result = std::make_shared<SpotlightResult>();
  kp::dispatch::Queue::global().async([result, bundleIdentifier] {
    auto paths = kp::process::spotlightBundlePaths(bundleIdentifier);
    {
      std::lock_guard<std::mutex> lock(result->lock);
      result->paths = std::move(paths);
    }
    // Signalled only after the paths are stored and the lock is released, so a woken waiter finds
    // the complete result.
    result->done.signal();
  });
  if (!result->done.waitFor(timeout)) {
    LUM_LOG_ERROR << "KivSyncUninstaller spotlightPaths - Spotlight did not answer within "
                  << std::chrono::duration<double>(timeout).count() << ", "
                  << "continuing with the standard install locations only";
    return {};
  }
  std::lock_guard<std::mutex> lock(result->lock);
  LUM_LOG_INFO << "KivSyncUninstaller spotlightPaths - Spotlight returned " << listed(result->paths);
  return result->paths;
}

// Pairs each fixed leftover with the folder its parent must resolve inside. The helper tools don't
// depend on a user, so they are returned even when no home directory is found.
std::vector<KivSyncUninstaller::Leftover> KivSyncUninstaller::leftovers() {
  const std::string helpers = kp::sysPath("/Library/PrivilegedHelperTools").string();
  std::vector<Leftover> items{{helpers + "/" + kBundleId + ".bootstrapper", helpers},
                              {helpers + "/" + kBundleId + ".iconhelper", helpers}};
  const auto home = KQConsoleUser::homeDirectory();
  if (!home) {
    LUM_LOG_WARNING << "KivSyncUninstaller uninstallKivSync - failed to find home directory";
    return items;
  }
  const std::string team = ipc::AUServiceKivTeamIdentifier;
  for (const std::string& relative :
       {std::string("Library/Logs/Kiv/Kiv Sync"), "Library/Group Containers/" + team + "." + kBundleId,
        std::string("Library/Caches/") + kBundleId,
        std::string("Library/Containers/") + kBundleId + ".findersyncext",
        std::string("Library/Cookies/") + kBundleId + ".binarycookies"}) {
    // The limit is the home folder itself, so if Library/Caches were a link leading out of the
    // home, remove would refuse the item instead of following it.
    items.push_back({*home + "/" + relative, *home});
  }
  return items;
}

// Only bundles decide success: one bundle and two leftovers removed with a third leftover failing
// gives succeeded with 3 items. Finding nothing at all also succeeds, with 0 items. The count is
// of top-level items, not of the files inside them.
KivSyncUninstaller::CleanupResult KivSyncUninstaller::uninstallKivSync(
    const std::vector<std::string>& hints) const {
  // Both lists are complete before the first deletion, so nothing removed here can influence what
  // is found.
  const auto bundles = discoverKivSyncAppBundles(hints);
  const auto items = leftovers();
  std::int64_t removed = 0;
  std::int64_t failedBundles = 0;
  for (const auto& bundle : bundles) {
    switch (remove(bundle.path, bundle.identity, std::nullopt)) {
      case RemovalOutcome::removed:
        ++removed;
        break;
      // The bundle vanished after validation. The wanted state is reached, so it counts neither as
      // removed nor as a failure.
      case RemovalOutcome::absent:
        break;
      case RemovalOutcome::failed:
        LUM_LOG_ERROR << "KivSyncUninstaller uninstallKivSync - failed to remove app bundle " << bundle.path;
        ++failedBundles;
        break;
    }
  }
  for (const auto& item : items) {
    switch (remove(item.path, std::nullopt, item.containedIn)) {
      case RemovalOutcome::removed:
        ++removed;
        break;
      case RemovalOutcome::absent:
        break;
      case RemovalOutcome::failed:
        LUM_LOG_WARNING << "KivSyncUninstaller uninstallKivSync - left behind " << item.path;
        break;
    }
  }
  LUM_LOG_INFO << "KivSyncUninstaller uninstallKivSync - removed " << removed << " item(s), " << failedBundles
               << " app bundle(s) could not be removed";
  return CleanupResult{failedBundles == 0, removed};
}

// Deletes one item by name inside its opened parent folder. Callers pass expecting for a bundle or
// containedIn for a leftover; a guard left empty is not applied. Absent means the item or its
// parent does not exist, which callers do not treat as an error.
KivSyncUninstaller::RemovalOutcome KivSyncUninstaller::remove(const std::string& path,
                                                              const std::optional<FileIdentity>& expecting,
                                                              const std::optional<std::string>& containedIn) {
  LUM_LOG_INFO << "KivSyncUninstaller remove " << path;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const auto slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // "/" leaves an empty name, and a path with no slash has no parent to open; both are refused, as
  // are "." and "..", which would name the parent or something above it.
  if (name.empty() || name == "/" || name == "." || name == ".." || slash == std::string::npos) {
    LUM_LOG_ERROR << "KivSyncUninstaller remove - refusing to remove " << path;
    return RemovalOutcome::failed;
  }
  // "/Applications/Kiv Sync.app" splits into "/Applications" and "Kiv Sync.app"; for "/x" the
  // slash is at 0 and the parent is "/" rather than an empty string.
  const std::string parentPath = slash == 0 ? "/" : trimmed.substr(0, slash);
  // Links in the parent path are followed here, which is why a leftover needs the containment
  // check below. From here on the descriptor is used, so later changes to the parent path cannot
  // redirect the deletion.
  kp::UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOTDIR || errno == ENOENT) {
      LUM_LOG_INFO << "KivSyncUninstaller remove - " << parentPath << " doesn't exist, skipping";
      return RemovalOutcome::absent;
    }
    LUM_LOG_ERROR << "KivSyncUninstaller remove - cannot open " << parentPath << ": " << errorText(errno);
    return RemovalOutcome::failed;
  }
  if (containedIn && !descriptor(parent.get(), *containedIn)) {
    LUM_LOG_ERROR << "KivSyncUninstaller remove - " << parentPath << " resolves outside " << *containedIn
                  << ", refusing";
    return RemovalOutcome::failed;
  }
  struct stat st {};
  // A link is examined as itself, so it falls through to unlinkat below, which deletes the link
  // and leaves its target alone.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOTDIR || errno == ENOENT) {
      LUM_LOG_INFO << "KivSyncUninstaller remove - " << path << " doesn't exist, skipping";
      return RemovalOutcome::absent;
    }
    LUM_LOG_ERROR << "KivSyncUninstaller remove - cannot read " << path << ": " << errorText(errno);
    return RemovalOutcome::failed;
  }
  if (expecting && FileIdentity{st.st_dev, st.st_ino} != *expecting) {
    LUM_LOG_ERROR << "KivSyncUninstaller remove - " << path << " is no longer the bundle that was "
                  << "validated, refusing to remove it";
    return RemovalOutcome::failed;
  }
  if (S_ISDIR(st.st_mode)) {
    return removeTree(parent.get(), name, expecting) ? RemovalOutcome::removed : RemovalOutcome::failed;
  }
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
    LUM_LOG_ERROR << "KivSyncUninstaller remove - failed to remove " << path << ": " << errorText(errno);
    return RemovalOutcome::failed;
  }
  LUM_LOG_INFO << "KivSyncUninstaller remove - removed " << path;
  return RemovalOutcome::removed;
}

// Deletes depth first, since a directory can be removed only once it is empty. It carries on after
// a failure to remove as much as possible, so false can mean the tree is partly gone.
bool KivSyncUninstaller::removeTree(int parent, const std::string& name,
                                    const std::optional<FileIdentity>& expecting) {
  kp::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    LUM_LOG_ERROR << "KivSyncUninstaller removeTree - cannot open " << name << ": " << errorText(errno);
    return false;
  }
  // The check in remove looked at a name, which could have been replaced before this open.
  // Checking the descriptor settles which folder gets emptied, because the entries below are
  // reached through it.
  if (expecting) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || FileIdentity{st.st_dev, st.st_ino} != *expecting) {
      LUM_LOG_ERROR << "KivSyncUninstaller removeTree - " << name
                    << " changed before it could be removed, refusing";
      return false;
    }
  }
  bool success = true;
  for (const auto& entry : entries(folder.get())) {
    if (entry.isDirectory) {
      // Subfolders have no recorded identity, hence nullopt. The call stands before && so that it
      // runs even when an earlier entry has failed.
      success = removeTree(folder.get(), entry.name, std::nullopt) && success;
    } else if (::unlinkat(folder.get(), entry.name.c_str(), 0) != 0) {
      LUM_LOG_ERROR << "KivSyncUninstaller removeTree - failed to remove " << name << "/" << entry.name
                    << ": " << errorText(errno);
      success = false;
    }
  }
  folder.reset();
  // Goes by name again, but AT_REMOVEDIR removes only an empty directory, so it fails if an entry
  // was left behind or added meanwhile.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    LUM_LOG_ERROR << "KivSyncUninstaller removeTree - failed to remove " << name << ": " << errorText(errno);
    return false;
  }
  return success;
}

// Returns the whole listing before the caller deletes anything, so the directory is not changed
// while it is being read. A directory that cannot be read gives an empty list; removeTree then
// fails at removing the folder if it has contents.
std::vector<KivSyncUninstaller::DirectoryEntry> KivSyncUninstaller::entries(int fd) {
  std::vector<DirectoryEntry> found;
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over and
  // the caller's fd stays open for the unlinkat calls.
  const int copy = ::dup(fd);
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (stream == nullptr) {
    LUM_LOG_ERROR << "KivSyncUninstaller entries - cannot read directory: " << errorText(errno);
    if (copy >= 0) {
      ::close(copy);
    }
    return found;
  }
  // The duplicate shares its offset with the caller's descriptor: start from the beginning.
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    // Skipping these two is essential: following ".." would take the recursion up into the parent
    // folder.
    if (name.empty() || name == "." || name == "..") {
      continue;
    }
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems don't report a type, so it is looked up without following links. If the
    // lookup fails, the entry is treated as a file and the caller's unlinkat reports the problem.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDirectory = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    found.push_back({name, isDirectory});
  }
  ::closedir(stream);
  return found;
}

std::optional<std::string> KivSyncUninstaller::pathOfDescriptor(int fd) {
  char buffer[4096] = {};
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

// True if the open directory is isInside itself or lies below it. Both sides are compared as
// resolved paths, so a link within isInside's own path causes no false mismatch. If either path
// cannot be determined the answer is false, and remove refuses.
bool KivSyncUninstaller::descriptor(int fd, const std::string& isInside) {
  const auto path = pathOfDescriptor(fd);
  if (!path) {
    LUM_LOG_ERROR << "KivSyncUninstaller descriptor - cannot tell where an open directory lives: "
                  << errorText(errno);
    return false;
  }
  kp::UniqueFd folder(::open(isInside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto folderPath = folder.get() < 0 ? std::nullopt : pathOfDescriptor(folder.get());
  if (!folderPath) {
    LUM_LOG_ERROR << "KivSyncUninstaller descriptor - cannot open " << isInside << ": " << errorText(errno);
    return false;
  }
  // The root needs its own case: its path already ends in the separator, so the test below would
  // look for a second slash and fail.
  if (*folderPath == "/" || *path == *folderPath) {
    return true;
  }
  // The separator test stops a sibling with the same prefix: for the folder "/Users/ab",
  // "/Users/abc/Library" matches the first 9 characters, but the next is "c", not "/".
  return path->size() > folderPath->size() && path->compare(0, folderPath->size(), *folderPath) == 0 &&
         (*path)[folderPath->size()] == '/';
}

}  // namespace kiv::au
