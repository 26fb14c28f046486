// The send-logs and reset dialogs: one per feedback mode, each telling what went wrong and offering
// to send the logs (and, for the problems that need one, to reset the drive), with the check boxes
// that mode offers; and the administrator test that decides whether the system logs may be offered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/Model/localizedstrings.h"
#include "ui/Views/alert.h"

namespace kiv::ui {

class AppInfo;
class SyncAppLink;

// Raw values 0 to 36 in this order; caseName() is the text of logs and metrics.
enum class FeedbackMode : std::int32_t {
  crash,
  autoupdateFailed,
  userRequested,
  crashWithOpenHandlesInKivDrive,
  crashWithNewerDBVersion,
  exitWithInvalidProxyConfig,
  crashWithEngineTarnelOutOfSync,
  crashWithTarnelDBCorrupt,
  crashWithEngineTarnelDBInconsistency,
  exitWithBlockedProtocolError,
  exitWithInvalidMountPoint,
  exitWithMountPointInUseByOther,
  exitWithFpeNotSupported,
  crashReportDetected,
  failedToRegisterFpe,
  fpeDomainDetectedOnNewInstall,
  fpeBackingStoreIdentityMismatch,
  fpeDomainMismatch,
  fpeDBMismatchStateDetected,
  fpeItemTypeMismatch,
  fpeMaxItemCountForWorkingSetExceeded,
  fpeReuploaderDetected,
  fpeParentTypeNotFolder,
  fpeFetchContentsForItemOnFolder,
  fpeFailedAddDomainFolderAlreadyExists,
  fpeCrashWithEngineTarnelOutOfSync,
  fpeCrashWithTarnelDBCorrupt,
  fpeCrashWithEngineTarnelDBInconsistency,
  oneClickAutoResetFailed,
  preserveUnsyncedContentFailed,
  platformSpecificDataCleanupFailed,
  crashWithRemoteResetRequested,
  failedToRegisterFpeForExternalDrive,
  failedToGetStateStorePathForExternalDrive,
  externalDriveNotMounted,
  cannotAccessStateStoreForExternalDrive,
  incompleteLogoutDetected,
};

std::string_view caseName(FeedbackMode mode);

// What one dialog gave. A box the dialog does not offer reads false.
struct FeedbackAlertInfo {
  bool accepted = false;         // its OK button (Send, Reset or OK) closed it
  bool checkboxChecked = false;  // the first box of the send-logs dialogs, the preserve box of the resets
  bool sendLogs = false;         // the send-logs box of the reset dialogs
  bool sendSysdiagnose = false;  // the system-logs box
  bool operator==(const FeedbackAlertInfo&) const = default;
};

// Keeps the third box (send the system logs) in step with the second (send logs): unticking the
// logs unticks and disables the system logs, ticking them again ticks and enables it.
class SysdiagnoseCheckboxDelegate : public AlertDelegate {
 public:
  explicit SysdiagnoseCheckboxDelegate(Alert& alert) : alert_(alert) {}
  void secondCheckboxStateChanged(const kiv::platform::ui::Alert::CheckBox* sender) override;

 private:
  Alert& alert_;  // the alert outlives its run, and this delegate is only called during it
};

// Main thread only.
struct FeedbackAlert {
  // Builds the mode's dialog and runs it modally, with the names and switches of `info` (the
  // product's own names and all switches off without one); returns when it closed. Its metrics go
  // over `link`, the link of its application.
  static FeedbackAlertInfo runWithMode(FeedbackMode mode, const AppInfo* info,
                                       const std::weak_ptr<SyncAppLink>& link);
  // The same with what the dialog depends on given: the sync application's switch and the
  // administrator test (asked only when the switch is on) of the reset dialog's system-logs box,
  // the help site its links lead to and the names its texts give.
  static FeedbackAlertInfo runWithMode(FeedbackMode mode, bool collectSysdiagnoseEnabled,
                                       const std::function<bool()>& isAdministrator,
                                       const std::string& supportSite, const ProductNames& names,
                                       const std::weak_ptr<SyncAppLink>& link);
  // The support site's address: the help site of `info`, the default one without.
  static std::string supportURL(const AppInfo* info);
  // The last system-logs delegate, kept alive while its dialog runs.
  static std::shared_ptr<SysdiagnoseCheckboxDelegate>& sysdiagnoseCheckboxDelegate();
};

// Whether the user is a member of the administrators' group "admin", asked of the system's group
// database for the login name of this process's user.
bool hasAdministratorPrivileges();
// Whether `user` (whose primary group is `primaryGroup`) belongs to the group named `group`; false
// when either is unknown. The names are looked up, never handed to a shell.
bool userIsInGroup(const std::string& user, unsigned primaryGroup, const std::string& group);

}  // namespace kiv::ui
