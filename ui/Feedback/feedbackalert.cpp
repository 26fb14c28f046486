/*
 * Turns a feedback mode into a modal dialog and hands back what the user chose. The mode is first
 * mapped to a message and a dialog kind; the kind then decides the buttons, the check boxes and
 * which answers are read once the dialog has closed. The two reset kinds also send a metric before
 * the dialog runs. One reset mode can add a system-logs box, which needs a switch and an
 * administrator test and is tied to the send-logs box by a delegate held in a static slot while
 * the dialog is up. The administrator test reads the system's user and group databases.
 */
#include "ui/Feedback/feedbackalert.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "shared/logging/lumlog.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/lumuihelper.h"
#include "ui/Model/metrics.h"
#include "ui/Model/problemitemreasons.h"

namespace kiv::ui {

namespace {

// The product word the texts name as the company's, whatever the display names say.
constexpr char kKiv[] = "Kiv";

// Indexed by the numeric value of the mode, so the order must be that of the enum: index 0 is
// "crash" and index 36 "incompleteLogoutDetected". These strings also go out as the reason tag of
// the reset metrics, so rewording one changes the reported value.
constexpr std::string_view kCaseNames[] = {
    "crash",
    "autoupdateFailed",
    "userRequested",
    "crashWithOpenHandlesInKivDrive",
    "crashWithNewerDBVersion",
    "exitWithInvalidProxyConfig",
    "crashWithEngineTarnelOutOfSync",
    "crashWithTarnelDBCorrupt",
    "crashWithEngineTarnelDBInconsistency",
    "exitWithBlockedProtocolError",
    "exitWithInvalidMountPoint",
    "exitWithMountPointInUseByOther",
    "exitWithFpeNotSupported",
    "crashReportDetected",
    "failedToRegisterFpe",
    "fpeDomainDetectedOnNewInstall",
    "fpeBackingStoreIdentityMismatch",
    "fpeDomainMismatch",
    "fpeDBMismatchStateDetected",
    "fpeItemTypeMismatch",
    "fpeMaxItemCountForWorkingSetExceeded",
    "fpeReuploaderDetected",
    "fpeParentTypeNotFolder",
    "fpeFetchContentsForItemOnFolder",
    "fpeFailedAddDomainFolderAlreadyExists",
    "fpeCrashWithEngineTarnelOutOfSync",
    "fpeCrashWithTarnelDBCorrupt",
    "fpeCrashWithEngineTarnelDBInconsistency",
    "oneClickAutoResetFailed",
    "preserveUnsyncedContentFailed",
    "platformSpecificDataCleanupFailed",
    "crashWithRemoteResetRequested",
    "failedToRegisterFpeForExternalDrive",
    "failedToGetStateStorePathForExternalDrive",
    "externalDriveNotMounted",
    "cannotAccessStateStoreForExternalDrive",
    "incompleteLogoutDetected",
};
// Compares the sizes only, 37 names against 36 + 1; two swapped names would still build. A mode
// appended after incompleteLogoutDetected must also be put into this assertion, or it keeps
// holding and the new mode is reported as "unknown".
static_assert(std::size(kCaseNames) == static_cast<std::size_t>(FeedbackMode::incompleteLogoutDetected) + 1);

// A message: its key (the English text), what fills it ("name" the display name, "Kiv" the word).
enum class Arg { name, kiv };
// The args fill the %@ marks by position, so their order matters when a text mixes both words.
// Since the text is itself the lookup key, even a changed comma makes it a different key. The
// vector makes these constants run-time initialised, so no dialog may be run from another source
// file's static initialiser.
struct Message {
  const char* key;
  const char* comment;
  std::vector<Arg> args;
};

const Message kUser{
    "Submit your logs to Kiv.\n\nIf you do not have an open support case with Kiv, please create one "
    "<support-link>here</support-link> so someone can follow up with you.\n\nPlease note that submitting "
    "logs does not automatically create a support case.",
    "Message of the send-logs dialog the user opened from the menu",
    {Arg::name}};
const Message kCrash{
    "Something went wrong and %@ needs to quit.\n\nPlease send us your logs so we can troubleshoot the "
    "issue and work to improve the product. If the problem persists, please contact <support-link>Kiv "
    "Support</support-link> to further troubleshoot the issue.",
    "Message of the send-logs dialog after a crash, %@ is the application name",
    {Arg::name}};
const Message kUpdate{
    "There was an issue updating %@.\n\nPlease send us your logs so we can troubleshoot the issue and "
    "work to improve the product. If the problem persists, please contact <support-link>Kiv "
    "Support</support-link> to further troubleshoot the issue.",
    "Message of the send-logs dialog after a failed update, %@ is the application name",
    {Arg::name}};
const Message kOpen{
    "There are open files that are preventing %@ from starting.\n\nPlease close all applications and "
    "restart %@. If the problem persists, please contact <support-link>Kiv Support</support-link> to "
    "further troubleshoot the issue.",
    "Message of the send-logs dialog when open files keep the application from starting, %@ is the "
    "application name",
    {Arg::name, Arg::name}};
const Message kOlder{
    "You installed an older version of %@ on top of a newer version.\n\nPlease install the latest "
    "version of %@. If the problem persists, please contact <support-link>Kiv Support</support-link> to "
    "further troubleshoot the issue.",
    "Message of the send-logs dialog after an older version was installed, %@ is the application name",
    {Arg::name, Arg::name}};
// This text has no %@, hence the empty list: messageText then formats it with no arguments.
const Message kProxy{
    "The configured Network Proxies on this system are invalid.\n\nPlease check your network "
    "configuration, or consult with your system administrator to get this corrected. If the problem "
    "persists, please contact <support-link>Kiv Support</support-link> to further troubleshoot the issue.",
    "Message of the send-logs dialog when the network proxies are invalid",
    {}};
// Shared by six modes. Its reset-link tag needs the entry of the same name in linkAddresses, so
// renaming one means renaming the other.
const Message kManual{
    "%@ has encountered a problem that requires you to <reset-link>manually reset %@</reset-link>.\n\nIf "
    "the problem persists, please contact <support-link>Kiv Support</support-link> to further troubleshoot "
    "the issue.",
    "Message of the send-logs dialog when the user must reset by hand, %@ is the application name",
    {Arg::name, Arg::name}};
const Message kHttps{
    "%@ is exiting due to an error detected with your proxy. Please ensure your proxy supports secure "
    "requests (https) and try again.",
    "Message of the dialog when the proxy refuses secure requests, %@ is the application name",
    {Arg::name, Arg::name}};
const Message kLocation{
    "%@ cannot use the specified location.\n\nMake sure you have write access to the folder. See "
    "<custom-location-link>this article</custom-location-link> for more information.",
    "Message of the send-logs dialog when the folder location cannot be used, %@ is the application name",
    {Arg::name}};
const Message kOtherUser{
    "Another user's %@ instance is using the specified folder.\n\nMake sure each user has separate custom "
    "locations or use the default one. See <custom-location-link>this article</custom-location-link> for "
    "more information.",
    "Message of the send-logs dialog when another user uses the folder, %@ is the application name",
    {Arg::name}};
const Message kMode{
    "%@ has been set to run in an incompatible mode with your operating system. To resolve this issue, "
    "either upgrade your operating system to a compatible OS (macOS 11.5 or greater) or delete the "
    "following plist entry: MacMode",
    "Message of the dialog when the application runs in an incompatible mode, %@ is the application name",
    {Arg::name}};
const Message kCrashReport{
    "An internal %@ process has quit unexpectedly. Please send us your logs so we can troubleshoot the "
    "issue. If the problem persists, please contact <support-link>Kiv Support</support-link> to further "
    "troubleshoot the issue.",
    "Message of the send-logs dialog after an internal process crashed, %@ is the application name",
    {Arg::name}};
const Message kRegister{
    "%@ failed to initialize with macOS. Please relaunch the application to resolve the issue. If the "
    "problem persists, please contact <support-link>Kiv Support</support-link> to further troubleshoot.",
    "Message of the dialog when the application could not register with the system, %@ is the "
    "application name",
    {Arg::name}};
// The text of every mode that falls to the default case of dialogFor. With an application called
// "Kiv Drive", it opens with "Kiv Drive has encountered an issue" and then speaks of "open Kiv
// files", because the second argument is the fixed word.
const Message kReset{
    "%@ has encountered an issue that requires a reset. To prevent loss of work, please ensure open %@ "
    "files have been saved and closed before proceeding with the reset. Resetting will delete custom "
    "settings and unsaved files.",
    "Message of the reset dialog, the first %@ is the application name, the second the company name",
    {Arg::name, Arg::kiv}};
const Message kMoveAside{
    "%@ has encountered an error at initialization that requires you to manually move aside your existing "
    "Kiv folder.\n\nSee <add-domain-error-link>this article</add-domain-error-link> to resolve the "
    "issue.\n\nIf the problem persists, please contact <support-link>Kiv Support</support-link> to further "
    "troubleshoot the issue.",
    "Message of the send-logs dialog when a Kiv folder is in the way, %@ is the application name",
    {Arg::name, Arg::name}};
const Message kExternalReset{
    "%@ encountered an issue while initializing on an external drive, which requires a reset. Please send "
    "us your logs so that we can troubleshoot the issue and work to improve the product. If the issue "
    "persists, please contact <support-link>Kiv Support</support-link>.",
    "Message of the reset dialog for an external drive, the first %@ is the application name",
    {Arg::name, Arg::kiv}};
// The three marks alternate: with "Kiv Drive" as the name they become "Kiv Drive", "Kiv" and "Kiv
// Drive", so the middle argument cannot be dropped without shifting the last.
const Message kNotConnected{
    "%@ couldn't launch because the external drive containing the %@ folder isn't connected. Connect the "
    "external drive and relaunch %@.",
    "Message of the dialog when the external drive is missing: the application name, the company name and "
    "the application name",
    {Arg::name, Arg::kiv, Arg::name}};

// The kind fixes the layout: send has Send and Cancel, ok has a single informing button, reset has
// a preserve box and a send-logs box, externalReset has a send-logs box alone. A new kind needs a
// branch in both switches of runWithMode, the one that builds and the one that reads back.
enum class Kind { send, ok, reset, externalReset };

// Points to one of the constants above and owns nothing, so it is cheap to return by value.
// Initialisers that leave out the third member get customTitle false.
struct Dialog {
  const Message* message;
  Kind kind;
  bool customTitle = false;  // "Send Logs" for the menu's dialog, "%@ needs reset" for the resets
};

// Depends on the mode alone. Several modes may share a text, yet stay distinguishable in the
// metrics, because those use caseName and not the message.
Dialog dialogFor(FeedbackMode mode) {
  using M = FeedbackMode;
  switch (mode) {
    case M::userRequested:
      return {&kUser, Kind::send, true};
    case M::crash:
      return {&kCrash, Kind::send};
    case M::autoupdateFailed:
      return {&kUpdate, Kind::send};
    case M::crashWithOpenHandlesInKivDrive:
      return {&kOpen, Kind::send};
    case M::crashWithNewerDBVersion:
      return {&kOlder, Kind::send};
    case M::exitWithInvalidProxyConfig:
      return {&kProxy, Kind::send};
    case M::crashWithEngineTarnelOutOfSync:
    case M::crashWithTarnelDBCorrupt:
    case M::crashWithEngineTarnelDBInconsistency:
    case M::oneClickAutoResetFailed:
    case M::preserveUnsyncedContentFailed:
    case M::platformSpecificDataCleanupFailed:
      return {&kManual, Kind::send};
    case M::exitWithInvalidMountPoint:
      return {&kLocation, Kind::send};
    case M::exitWithMountPointInUseByOther:
      return {&kOtherUser, Kind::send};
    case M::crashReportDetected:
      return {&kCrashReport, Kind::send};
    case M::fpeFailedAddDomainFolderAlreadyExists:
      return {&kMoveAside, Kind::send};
    case M::exitWithBlockedProtocolError:
      return {&kHttps, Kind::ok};
    case M::exitWithFpeNotSupported:
      return {&kMode, Kind::ok};
    case M::failedToRegisterFpe:
      return {&kRegister, Kind::ok};
    case M::externalDriveNotMounted:
      return {&kNotConnected, Kind::ok};
    // No custom title is requested here, so although these dialogs offer a reset, they carry the
    // general "has encountered an issue" title.
    case M::failedToRegisterFpeForExternalDrive:
    case M::failedToGetStateStorePathForExternalDrive:
    case M::cannotAccessStateStoreForExternalDrive:
      return {&kExternalReset, Kind::externalReset};
    // A value outside the enum also lands here, and so does a new mode that was given no case: it
    // would silently offer a reset. Add a case above whenever a reset is not the right answer.
    default:  // 15 to 23, 25 to 27, 31 and 36
      return {&kReset, Kind::reset, true};
  }
}

// The keys are the tag names used inside the message texts. Paths are appended directly to the
// support address, which must therefore have no trailing slash, or the article links would contain
// two in a row.
std::map<std::string, std::optional<std::string>> linkAddresses(const std::string& support) {
  return {{"support-link", support},
          {"link", support},
          {"macos12-beta-community-page", support},
          {"reset-link", support + "/hc/articles/360043697434#reset"},
          {"custom-location-link", support + "/hc/articles/360043697454"},
          {"add-domain-error-link", support + "/hc/articles/4411596366995"}};
}

// The order is escape, fill in, then parse the links. Escaping after the filling would also hit
// the message's own link tags, and not escaping at all would let a name such as "A<B" be taken for
// the start of a tag.
LinkString messageText(const Message& message, const std::string& appName, const std::string& supportSite) {
  std::vector<std::string> args;
  for (const Arg arg : message.args) {
    // Names enter marked-up text as written, never as tags.
    args.push_back(LUMUIHelper::escaped(arg == Arg::name ? appName : kKiv));
  }
  return LUMUIHelper::linkString(localizedFormat(message.key, message.comment, args),
                                 linkAddresses(supportSite));
}

std::string preserveFilesText() {
  return LocalizedStrings::preserveUnsyncedContent();
}

// Serves the second box of the reset dialog and the first box of the external-drive one, so a
// change of wording shows in both.
std::string sendLogsText() {
  return localizedFormat("Send Logs to %@ Support", "Check box of the reset dialogs that sends the logs",
                         {kKiv});
}

}  // namespace

// A negative value becomes a huge unsigned index in the cast, so the single upper bound check
// covers both ends. The views refer to string literals and stay valid for the life of the program.
std::string_view caseName(FeedbackMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  return index < std::size(kCaseNames) ? kCaseNames[index] : std::string_view("unknown");
}

// The sender is only tested for null; the state is read from the alert itself.
void SysdiagnoseCheckboxDelegate::secondCheckboxStateChanged(
    const kiv::platform::ui::Alert::CheckBox* sender) {
  if (sender == nullptr) {
    LUM_LOG_ERROR << "Failed to get button";
    return;
  }
  if (alert_.thirdCheckboxIsHidden()) {
    LUM_LOG_ERROR << "Error, this function should not be called unless the third checkbox (send sysdiagnose) "
                     "is shown";
    return;
  }
  // The third box follows the second without remembering its own earlier state. If the user
  // unticks only the system logs, then unticks and reticks the logs, the system logs come back
  // ticked.
  if (alert_.secondCheckboxIsChecked()) {
    alert_.checkThirdCheckbox();
    alert_.enableThirdCheckbox();
  } else {
    alert_.uncheckThirdCheckbox();
    alert_.disableThirdCheckbox();
  }
}

// A null info selects the default site. An info with an empty address is not replaced by the
// default; its value is returned as it is.
std::string FeedbackAlert::supportURL(const AppInfo* info) {
  return info ? info->helpSiteBaseURL : std::string(kDefaultHelpSiteBaseURL);
}

// Returns a reference so that runWithMode can both fill and clear the slot. The holder is
// allocated on first use and never deleted, so no destructor runs for it at exit. It has room for
// one delegate: storing another drops this reference to the previous one.
std::shared_ptr<SysdiagnoseCheckboxDelegate>& FeedbackAlert::sysdiagnoseCheckboxDelegate() {
  static auto* delegate = new std::shared_ptr<SysdiagnoseCheckboxDelegate>;  // main thread only
  return *delegate;
}

FeedbackAlertInfo FeedbackAlert::runWithMode(FeedbackMode mode, const AppInfo* info,
                                             const std::weak_ptr<SyncAppLink>& link) {
  // The administrator test is passed as a function, not called here, so the user and group lookups
  // are made only if the other conditions for the system-logs box hold. A null info short-circuits
  // the switch to false.
  return runWithMode(mode, info && info->features.isFpeCollectSysdiagnoseEnabled, hasAdministratorPrivileges,
                     supportURL(info), ProductNames::of(info), link);
}

FeedbackAlertInfo FeedbackAlert::runWithMode(FeedbackMode mode, bool collectSysdiagnoseEnabled,
                                             const std::function<bool()>& isAdministrator,
                                             const std::string& supportSite, const ProductNames& names,
                                             const std::weak_ptr<SyncAppLink>& link) {
  // The alert built below is a local that must live until the boxes have been read, after the
  // modal run.
  const Dialog dialog = dialogFor(mode);
  const std::string& appName = names.appDisplayName;
  Alert alert;
  alert.setAccessibilityIdentifier("FeedbackAlertWindow");
  // Tested before customTitle, which is set for this mode too; otherwise the menu's dialog would
  // be titled "needs reset".
  if (mode == FeedbackMode::userRequested) {
    alert.setTitle(localizedString("Send Logs", "Title of the send-logs dialog the user opened"));
  } else if (dialog.customTitle) {
    alert.setTitle(localizedFormat("%@ needs reset", "Title of the reset dialog, %@ is the application name",
                                   {appName}));
  } else {
    alert.setTitle(localizedFormat("%@ has encountered an issue",
                                   "Title of the send-logs dialogs, %@ is the application name", {appName}));
  }
  alert.setMessageText(messageText(*dialog.message, appName, supportSite));
  bool offersSysdiagnose = false;
  switch (dialog.kind) {
    case Kind::send:
      alert.setOkButtonText(localizedString("Send", "Button of the send-logs dialogs that sends the logs"));
      alert.setCancelButtonText(localizedString("Cancel", "Button of the send-logs dialogs"));
      // Only this send dialog has a box, and it is not ticked here, whereas the reset dialogs tick
      // theirs beforehand.
      if (mode == FeedbackMode::crashReportDetected) {
        alert.setFirstCheckboxText(localizedFormat(
            "Automatically send logs when internal processes quit unexpectedly in the future.\nTo reset "
            "this preference, log out of %@.",
            "Check box of the crash-report dialog, %@ is the application name", {appName}));
      }
      break;
    case Kind::ok:
      alert.setOkButtonText(localizedString("OK", "Button of the dialogs that only inform"));
      break;
    case Kind::reset:
      alert.setOkButtonText(localizedString("Reset", "Button of the reset dialogs"));
      alert.setFirstCheckboxText(preserveFilesText());
      alert.checkFirstCheckbox();
      alert.setSecondCheckboxText(sendLogsText());
      alert.checkSecondCheckbox();
      // The cheap conditions come first and the test last. Checking that isAdministrator holds a
      // function matters because calling an empty std::function throws.
      if (mode == FeedbackMode::fpeReuploaderDetected && collectSysdiagnoseEnabled && isAdministrator &&
          isAdministrator()) {
        offersSysdiagnose = true;
        auto follower = std::make_shared<SysdiagnoseCheckboxDelegate>(alert);
        alert.setAlertDelegate(follower);
        // The delegate keeps a reference to the local alert, so this shared slot must be cleared
        // before the function returns.
        sysdiagnoseCheckboxDelegate() = follower;
        alert.setThirdCheckboxText(localizedFormat(
            "Send system logs to %@ and allow %@ to share the system logs with Apple for diagnosing system "
            "issues",
            "Check box of the reset dialog that sends the system logs, %@ is the company name",
            {kKiv, kKiv}));
        // Starts ticked like the second box, which is the state the delegate maintains from then
        // on.
        alert.checkThirdCheckbox();
      }
      break;
    case Kind::externalReset:
      alert.setOkButtonText(localizedString("Reset", "Button of the reset dialogs"));
      alert.setFirstCheckboxText(sendLogsText());
      alert.checkFirstCheckbox();
      break;
  }
  // Sent before the modal run, so it counts dialogs shown, whatever the user then answers. The
  // send and ok kinds send nothing here.
  if (dialog.kind == Kind::reset) {
    Metrics::send(link, Metrics::MetricName::oneClickResetShown,
                  {{Metrics::MetricParam::tag_reason, std::string(caseName(mode))}}, 1);
  } else if (dialog.kind == Kind::externalReset) {
    Metrics::send(link, Metrics::MetricName::macExternalDriveRegisterResetPrompted,
                  {{Metrics::MetricParam::tag_reason, std::string(caseName(mode))}}, 1);
  }
  const bool accepted = alert.runModal() == Alert::Button::ok;
  // Clears the slot only if this run filled it, so a dialog without the system-logs box leaves the
  // slot alone.
  if (offersSysdiagnose) {
    sysdiagnoseCheckboxDelegate().reset();  // its alert ends here
  }
  // The boxes are read whichever button closed the dialog. Cancelling the crash-report dialog with
  // its box ticked gives accepted false but checkboxChecked true, so callers must look at accepted
  // before acting on the rest.
  FeedbackAlertInfo info;
  switch (dialog.kind) {
    case Kind::send:
      info.accepted = accepted;
      info.checkboxChecked = alert.firstCheckboxIsChecked();
      break;
    // The result keeps its defaults, so accepted is false even after OK was pressed.
    case Kind::ok:
      break;  // informs only, whatever was pressed
    case Kind::reset:
      info.accepted = accepted;
      info.checkboxChecked = alert.firstCheckboxIsChecked();
      info.sendLogs = alert.secondCheckboxIsChecked();
      info.sendSysdiagnose = alert.thirdCheckboxIsChecked();
      break;
    // The first box means send logs here, not preserve files as in the reset kind, so it goes to
    // sendLogs and checkboxChecked stays false.
    case Kind::externalReset:
      info.accepted = accepted;
      info.sendLogs = alert.firstCheckboxIsChecked();
      break;
  }
  return info;
}

bool userIsInGroup(const std::string& user, unsigned primaryGroup, const std::string& group) {
  if (user.empty() || group.empty()) {
    return false;
  }
  ::group entry{};
  ::group* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown group gives a zero return with a null found, while a failed lookup, including an
  // entry too large for the buffer, gives an error number. Both count as not being a member.
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  const gid_t wanted = entry.gr_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // The count goes in as the room available and comes out as the number of groups. For a user in
  // 40 groups the first call fails with room for 32; if it sets count to 40, the list grows to 40
  // and the second call succeeds. The result includes the primary group, so that needs no separate
  // comparison.
  while (::getgrouplist(user.c_str(), static_cast<gid_t>(primaryGroup), groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) {
      return false;  // the database gave no better size: give up rather than loop
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // Cuts off the unfilled slots, which hold 0. With 5 groups found, the other 27 zeros would
  // otherwise make the user look like a member of the group with id 0.
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

bool hasAdministratorPrivileges() {
  ::passwd entry{};
  ::passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // Asks for the effective user, so a process running under another identity is judged by that
  // one. The name is checked for null because a std::string is built from it below, and it points
  // into buffer, which must stay alive until then.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_name == nullptr) {
    LUM_LOG_INFO << "Admin privileges check failed: no login name for this user";
    return false;
  }
  return userIsInGroup(entry.pw_name, entry.pw_gid, "admin");
}

}  // namespace kiv::ui
