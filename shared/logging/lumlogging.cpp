/*
 * Starts a process's logging: it works out the logs folder, tidies up an old standard error file,
 * starts the logger and then points standard error at a text file in the same folder. Settings are
 * layered in one parameter object: built-in level, caller's file count, then the configuration
 * overrides, and the logger reads the result once at start. Failures to find the library folder or
 * a bad product name are thrown before anything is started. Later failures are only reported, to
 * the system log while the logger is not yet up and through it afterwards.
 */
#include "shared/logging/lumlogging.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/foundation/bundle.h"
#include "platform/foundation/executable.h"
#include "platform/foundation/paths.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/overrides.h"

namespace kiv::logging {

namespace fs = std::filesystem;
namespace kl = kiv::platform::kivlogger;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. "dEbUg" equals "Debug",
// but "Debug " does not: six characters against five end the comparison before any indexing, which
// also keeps b[i] in range.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string processName() {
  std::string name = kp::executablePath().filename().string();
  return name.empty() ? "process" : name;
}

// The bundle identifier, when it can name a file of the log folder.
std::string stdErrorFileStem() {
  std::string id;
  if (const auto bundle = kp::Bundle::main()) {
    id = bundle->identifier();
  }
  // The identifier becomes part of a file name, so one with a slash, which would point into
  // another folder, gives way to the process name, as an empty one does.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return processName();
  }
  return id;
}

}  // namespace

fs::path LUMLogging::libraryFolder(SearchPathDomain domain) {
  fs::path library;
  if (domain == SearchPathDomain::local) {
    library = kp::sysPath("/Library");
  } else {
    const fs::path home = kp::homeFolder();
    if (home.empty()) {
      throw std::runtime_error("no library folder: no home folder");
    }
    library = home / "Library";
  }
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec || !fs::is_directory(library)) {
    throw std::runtime_error("no library folder " + library.string() + ": " + ec.message());
  }
  return library;
}

void LUMLogging::applyOverrides(kl::KivLoggerConfig& params) {
  GenericOverrideParam<std::string> level("LogLevel", [&params](const std::string& value) {
    if (equalsIgnoringCase(value, "Debug")) {
      params.level = kl::kKivLogDebug;
    } else {
      // An unsupported value leaves params.level as the caller set it; "Info" also ends here,
      // because "Debug" is the one value accepted.
      LUM_LOG_ERROR << "Unsupported log level value " << value;
    }
  });
  GenericOverrideParam<std::int32_t> maxFiles(
      "LogMaxFiles", [&params](const std::int32_t& value) { params.maxFiles = value; });
  // Both parameter objects are locals whose callbacks write to params by reference, so they have
  // to be applied before this function returns.
  applyOverridesFromSandboxedPlist({&level, &maxFiles});
}

void LUMLogging::setupLoggingInDefaultDirectory(const std::string& productName, SearchPathDomain domain,
                                                std::optional<std::int32_t> maxFiles) {
  // Checked before any folder is touched: a slash or ".." would take the logs out of their own
  // folder under Logs/Kiv.
  if (productName.empty() || productName.find('/') != std::string::npos || productName == "." ||
      productName == "..") {
    throw std::runtime_error("not a product name: " + productName);
  }
  const fs::path folder = libraryFolder(domain) / "Logs" / "Kiv" / productName;
  LUMStandardErrorLogging::moveOldStdErrorFileInDirectory(folder);

  kl::KivLoggerConfig params;
  params.level = kl::kKivLogInfo;
  params.path = folder;
  if (maxFiles) {
    params.maxFiles = *maxFiles;
  }
  // Runs last before the start, so the configuration wins: a caller's 3 with "LogMaxFiles" 2 ends
  // as 2.
  applyOverrides(params);
  // Without its file the logger still hands records to its observer; the process goes on.
  kl::KivLoggerObjCInit(params);

  // A variable that is set but empty counts as unset, and standard error is still redirected.
  const char* keep = std::getenv("KIV_LOG_KEEP_STDERR");
  if (keep == nullptr || *keep == '\0') {
    LUMStandardErrorLogging::setupStdErrorLoggingInDirectory(folder);
  }
}

fs::path LUMStandardErrorLogging::stdErrorLogPathInDirectory(const fs::path& folder,
                                                             const std::string& extension) {
  return folder / (stdErrorFileStem() + "-stderr." + extension);
}

void LUMStandardErrorLogging::moveOldStdErrorFileInDirectory(const fs::path& folder) {
  const fs::path oldPath = stdErrorLogPathInDirectory(folder, "log");
  const fs::path newPath = stdErrorLogPathInDirectory(folder, "txt");
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an
  // existing file, here and for the new path below.
  if (!fs::exists(fs::symlink_status(oldPath, ec))) {
    return;
  }
  // rename() would replace the current file: keep it and leave the old one.
  if (fs::exists(fs::symlink_status(newPath, ec))) {
    // Setting the error by hand sends this case through the same system log report as a failed
    // rename.
    ec = std::make_error_code(std::errc::file_exists);
  } else {
    fs::rename(oldPath, newPath, ec);
  }
  if (ec) {
    const std::string text =
        "Failed to move " + oldPath.string() + " to " + newPath.string() + ": " + ec.message();
    ::syslog(LOG_ERR, "%s", text.c_str());
  }
}

void LUMStandardErrorLogging::setupStdErrorLoggingInDirectory(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    LUM_LOG_ERROR << "Failed to create directory " << folder.string() << ": " << ec.message();
  }
  const fs::path path = stdErrorLogPathInDirectory(folder, "txt");
  // Opened first and put in place by dup2, so that a failure leaves standard error as it was; a
  // link in the folder is not followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is copied first, since building the log message may itself change it.
    const int error = errno;
    LUM_LOG_ERROR << "Unable to redirect stderr to " << path.string() << ": " << std::strerror(error) << " ("
                  << error << ")";
    return;
  }
  // Text still buffered belongs to the old destination and is pushed out before the descriptor
  // changes.
  std::fflush(stderr);
  // The descriptor made by dup2 does not inherit close-on-exec, so programs started later keep
  // writing to this file.
  if (::dup2(fd, STDERR_FILENO) < 0) {
    const int error = errno;
    LUM_LOG_ERROR << "Unable to redirect stderr to " << path.string() << ": " << std::strerror(error) << " ("
                  << error << ")";
  }
  ::close(fd);
}

}  // namespace kiv::logging
