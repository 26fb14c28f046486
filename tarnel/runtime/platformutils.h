// The engine's view of the platform: the user's folders, the main application's bundle,
// the shared application-group container, host and system facts, and file copies.
#pragma once

#include <boost/filesystem/path.hpp>
#include <optional>
#include <string>

#include "platform/foundation/bundle.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv::util {

KIV_DECLARE_EXCEPTION(PlatformUtilsException, BaseException);
// Carries exceptionExceptionMessage, exceptionPathObject (the source) and errinfo_errno.
KIV_DECLARE_EXCEPTION(CopyFileException, PlatformUtilsException);

// The main application's bundle identifier, the user-interface bundle inside it, the
// fallback display name and the application group whose container holds the sockets.
inline constexpr const char* kMainBundleIdentifier = "com.kiv.desktop";
inline constexpr const char* kKivUIBundleName = "Kiv UI";
inline constexpr const char* kKivUIBundleExtension = "app";
inline constexpr const char* kDefaultDisplayName = "Kiv Drive";
inline constexpr const char* kApplicationGroupId = "Q5RT8N2VXL.k";

std::string getMacHomePath();
boost::filesystem::path getHomePath();
// home/Library/Application Support: the base of the database, cache and unsynced folders.
boost::filesystem::path getBaseCachePath();
// home/Library/Logs.
boost::filesystem::path getBaseLogsPath();
// The application group's shared container (created when missing).
boost::filesystem::path getContainerPath();

// The bundle whose identifier is com.kiv.desktop among the four nearest parent folders of
// the process's own bundle; none when the engine runs outside the application.
std::optional<platform::Bundle> _getMainBundle();
// Path of "Kiv UI.app" in the main bundle's resources, or empty.
std::string getKivUIBundle();
// The main bundle's localised CFBundleName, else "Kiv Drive".
std::string getMainBundleDisplayName();
// uname's node name, or empty.
std::string getHostName();

bool hasContentPolicySupport();
bool isRunningVentura13_3OrLater();

// Replaces `to` by a clone of `from` (or a full copy where cloning is impossible). On
// failure logs an error, leaves no partial `to` behind and throws CopyFileException.
void copyFile(const boost::filesystem::path& from, const boost::filesystem::path& to);
// As copyFile, but `to` must be new: anything already there (a symbolic link included) is left
// alone and the CopyFileException carries EEXIST.
void copyFileToNewPath(const boost::filesystem::path& from, const boost::filesystem::path& to);

}  // namespace kiv::util

namespace kiv::shared::util {

// The operating system's version text, as the process-information service gives it.
std::string getOSVersionString();

}  // namespace kiv::shared::util
