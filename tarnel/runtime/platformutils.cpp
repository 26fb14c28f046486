/*
 * Answers questions about the user's folders, the enclosing application and the system, and copies
 * files. The folder paths are built on the home folder except the group container, which the
 * platform layer supplies. The bundle lookup runs again on each call, and the interface path and
 * display name go through it, with an empty text or the default name when it finds nothing. Both
 * copy functions go through one helper that turns a negative result into a logged error and an
 * exception.
 */
#include "tarnel/runtime/platformutils.h"

#include <sys/utsname.h>

#include <cerrno>

#include "platform/foundation/bundle.h"
#include "platform/foundation/copyfile.h"
#include "platform/foundation/os.h"
#include "platform/foundation/paths.h"
#include "shared/logging/log.h"

namespace fs = boost::filesystem;

namespace kiv::util {

std::string getMacHomePath() {
  return platform::homeFolder().string();
}

fs::path getHomePath() {
  return fs::path(getMacHomePath());
}

fs::path getBaseCachePath() {
  return getHomePath() / "Library" / "Application Support";
}

fs::path getBaseLogsPath() {
  return getHomePath() / "Library" / "Logs";
}

fs::path getContainerPath() {
  return fs::path(platform::groupContainer(kApplicationGroupId).string());
}

std::optional<platform::Bundle> _getMainBundle() {
  auto own = platform::Bundle::main();
  if (!own) {
    return std::nullopt;
  }
  // The engine's own bundle lies a few levels inside the application; only the four
  // nearest parent folders are candidates, never the engine's bundle itself.
  std::filesystem::path candidate = own->path();
  for (int level = 1; level <= 4; ++level) {
    // The parent of the root is the root itself, so the climb ends there rather than test it
    // again.
    if (!candidate.has_relative_path()) {
      break;
    }
    candidate = candidate.parent_path();
    if (auto bundle = platform::Bundle::at(candidate);
        bundle && bundle->identifier() == kMainBundleIdentifier) {
      return bundle;
    }
  }
  return std::nullopt;
}

std::string getKivUIBundle() {
  const auto main = _getMainBundle();
  if (!main) {
    return {};
  }
  const auto resource = main->resource(kKivUIBundleName, kKivUIBundleExtension);
  if (!resource) {
    return {};
  }
  // The resource must also open as a bundle; otherwise the result is empty.
  const auto ui = platform::Bundle::at(*resource);
  return ui ? ui->path().string() : std::string();
}

std::string getMainBundleDisplayName() {
  if (const auto main = _getMainBundle()) {
    // An empty name counts as missing and gives the default.
    if (auto name = main->localizedInfoString("CFBundleName"); name && !name->empty()) {
      return *name;
    }
  }
  return kDefaultDisplayName;
}

std::string getHostName() {
  utsname name{};
  if (::uname(&name) != 0) {
    return {};
  }
  return name.nodename;
}

bool hasContentPolicySupport() {
  return true;
}

bool isRunningVentura13_3OrLater() {
  // 13.3.0 itself counts, 13.2.1 does not.
  return platform::os::version() >= platform::os::Version{13, 3, 0};
}

namespace {

void copyFileWithFlags(const fs::path& from, const fs::path& to, std::uint32_t flags) {
  const int result = platform::copyfile(from.c_str(), to.c_str(), flags);
  if (result < 0) {
    // Saved first, because the logging calls below may change errno.
    const int error = errno;
    KIV_LOG_ERROR << "copyfile with flags " << flags << " failed errno(" << error << ") with result "
                  << result;
    KIV_THROW(CopyFileException() << exceptionExceptionMessage("Failed to copy file")
                                  << exceptionPathObject(from) << errinfo_errno(error));
  }
}

}  // namespace

void copyFile(const fs::path& from, const fs::path& to) {
  copyFileWithFlags(from, to, platform::kCopyfileClone | platform::kCopyfileUnlink);
}

void copyFileToNewPath(const fs::path& from, const fs::path& to) {
  // Exclusive instead of unlink: an existing target makes the call fail instead of being removed
  // first.
  copyFileWithFlags(from, to, platform::kCopyfileClone | platform::kCopyfileExcl);
}

}  // namespace kiv::util

namespace kiv::shared::util {

std::string getOSVersionString() {
  return platform::os::versionString();
}

}  // namespace kiv::shared::util
