/*
 * Puts nine prompt types on screen and passes the user's reaction back as the prompt's answer. The
 * switch on the type sends the answering dialogs to windows_ as callbacks that receive a Closed,
 * while types 9 and 16 are posted straight to the main queue without one. A dialog builds an
 * Alert, moves closed into the button handler and calls it there last, after side effects such as
 * revealing a folder. The type 9 window sets showedKextInstructions_, which type 10 reads later,
 * so the order of those two prompts decides which window a load failure brings up.
 */
#include "ui/Notifications/promptdialogs.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/Feedback/feedbackalert.h"
#include "ui/KextEnabling/kextwindows.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/webappurls.h"
#include "ui/Notifications/promptanswer.h"
#include "ui/SyncCleanup/synccleanupmanager.h"
#include "ui/Views/alert.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// The types handled here. A new one has to go both into the set in handles() and into the switch
// in show(): missing from the switch, it would reach the default branch, which logs it and leaves
// the prompt unanswered.
constexpr std::int32_t kKextRestartRequired = 9;
constexpr std::int32_t kKextLoadFailed = 10;
constexpr std::int32_t kSyncCleanupState = 16;
constexpr std::int32_t kResetContent = 23;
constexpr std::int32_t kResetContentPreserved = 24;
constexpr std::int32_t kMountVolumeChangedPreservedContent = 25;
constexpr std::int32_t kUnsyncedContentPreserved = 26;
constexpr std::int32_t kApiVersionBlockedUpdateReady = 46;
constexpr std::int32_t kApiVersionBlockedManualDownload = 47;
constexpr std::int32_t kOpenUrlActionSupportArticle = 1;

// An expired context reaches ProductNames::of as a null pointer. The temporary shared pointer from
// lock() lives until the return value has been made, so the context cannot go away while the name
// is read.
std::string appName(const std::weak_ptr<AppContext>& context) {
  return ProductNames::of(context.lock().get()).appDisplayName;
}

// Only a missing key counts as an error; an empty string stored under "path" is returned like any
// other value. Callers need not log again when they get nothing.
std::optional<std::string> pathOf(const PromptData& data) {
  const auto path = data.find("path");
  if (path == data.end()) {
    LUM_LOG_ERROR << "Missing or invalid parameters: 'path'";
    return std::nullopt;
  }
  return path->second;
}

// A path enters marked-up text as written (never as a tag), and its link names the folder.
std::string markedPath(const std::string& path) {
  return LUMUIHelper::escaped(path);
}

// The link target takes the path as it stands, while the visible text takes the escaped form from
// markedPath. With the error_code overload a path that is missing or unreadable does not throw:
// is_directory gives false, and the link is built as for a file.
std::map<std::string, std::optional<std::string>> pathLink(const std::string& path) {
  std::error_code ec;
  return {{"link", fileURLForPath(path, std::filesystem::is_directory(path, ec))}};
}

std::string websiteBase(const std::weak_ptr<AppContext>& context) {
  return "https://www." + ProductNames::of(context.lock().get()).websiteName;
}

}  // namespace

// The set is built on the first call, and C++ makes that initialization thread-safe, so no lock is
// needed here.
bool PromptDialogs::handles(std::int32_t type) {
  static const std::set<std::int32_t> types{kKextRestartRequired,
                                            kKextLoadFailed,
                                            kSyncCleanupState,
                                            kResetContent,
                                            kResetContentPreserved,
                                            kMountVolumeChangedPreservedContent,
                                            kUnsyncedContentPreserved,
                                            kApiVersionBlockedUpdateReady,
                                            kApiVersionBlockedManualDownload};
  return types.count(type) != 0;
}

// The callbacks run after this has returned, so they hold copies of the path and flags instead of
// references into data. They hold the context as a weak pointer, so a dialog still waiting for its
// turn does not keep the application object alive.
void PromptDialogs::show(std::int32_t type, const PromptData& data, std::int32_t requestId,
                         bool silentReset) {
  auto& app = kpui::Application::shared();
  switch (type) {
    case kKextRestartRequired:
      // The presenter lives as long as the prompt manager, which the application keeps to the end.
      app.performOnMain([this] { postKextDialog(); });
      return;
    // The choice between restart window and alert is made when windows_ runs the callback, not
    // here, so a type 9 window that came up in the meantime still counts.
    case kKextLoadFailed:
      // Among the dialogs, though it answers nothing: each would otherwise nest a modal loop.
      windows_.show(type, requestId, [this](Closed closed) { showKextLoadFailedDialog(std::move(closed)); });
      return;
    case kSyncCleanupState:
      app.performOnMain([requestId, context = context_] {
        // The locked pointer is held through the call, which keeps the application object alive
        // while its cleanup manager works. If the application is gone or has no such manager,
        // nothing happens. The request id goes along because no Closed exists on this route.
        const auto delegate = context.lock();
        if (auto* cleanup = delegate ? delegate->syncCleanupManager() : nullptr) {
          cleanup->folderRenameFailed(requestId);
        }
      });
      return;
    // Passing no path is what selects the texts without a preserved folder; data is not consulted
    // for this type.
    case kResetContent:
      windows_.show(type, requestId, [silentReset, context = context_](Closed closed) {
        showResetContent(std::nullopt, silentReset, context, std::move(closed));
      });
      return;
    case kResetContentPreserved:
      // Without a path nothing is handed to windows_, so there is no Closed that could send an
      // answer. The two cases below work the same way.
      if (const auto path = pathOf(data)) {
        windows_.show(type, requestId, [path = *path, silentReset, context = context_](Closed closed) {
          showResetContent(path, silentReset, context, std::move(closed));
        });
      }
      return;
    case kMountVolumeChangedPreservedContent:
      if (const auto path = pathOf(data)) {
        windows_.show(type, requestId, [path = *path](Closed closed) {
          showMountVolumeChangedPreservedContent(path, std::move(closed));
        });
      }
      return;
    case kUnsyncedContentPreserved:
      if (const auto path = pathOf(data)) {
        windows_.show(
            type, requestId,
            [path = *path, context = context_](Closed closed) {
              showPreservedUnsyncedContent(path, context, std::move(closed));
            },
            std::nullopt, "Error while sending UNSYNCED_CONTENT_PRESERVED prompt response to engine: ");
      }
      return;
    case kApiVersionBlockedUpdateReady:
    case kApiVersionBlockedManualDownload: {
      LinkString message;
      // This text has no link and is assigned without going through linkString, so the names stay
      // unescaped; escaped ones would show their escape sequences to the user.
      if (type == kApiVersionBlockedUpdateReady) {
        message.text = localizedFormat(
            "This version of %@ is no longer supported. A new version has already been downloaded and is "
            "ready to install.\n\nClick OK to quit %@ and finish installing the update. If you don't have "
            "permission to install updates, contact your administrator for assistance.",
            "The message body for a prompt informing the user that Kiv Drive is no longer supported and an "
            "update has already been downloaded. %@ will be replaced with product name, ex. 'Kiv Drive'.",
            {appName(context_), appName(context_)});
      } else {
        // One string serves twice: escaped as the visible text inside the download element, and
        // unescaped as the target of the link.
        const std::string downloads = websiteBase(context_) + "/resources/downloads";
        const std::string text = localizedFormat(
            "This version of %@ is no longer supported and %@ will now quit.\n\nTo continue, please download "
            "and install the latest version from <download>%@</download>. If you don't have permission to "
            "install updates, contact your administrator for assistance.",
            "The message body for a prompt informing the user that Kiv Drive is no longer supported and the "
            "latest version must be downloaded and installed manually. The first two %@ will be replaced "
            "with product name (ex. 'Kiv Drive'); the text inside <download></download> will become a "
            "clickable hyperlink to the Kiv downloads page. If you move this text in between the "
            "<download> elements make sure to also move the corresponding <download> elements to preserve "
            "the link.",
            {LUMUIHelper::escaped(appName(context_)), LUMUIHelper::escaped(appName(context_)),
             LUMUIHelper::escaped(downloads)});
        // If the address does not parse, the text still goes through linkString, because it is
        // marked up and its values are escaped. Clearing the spans then leaves the address
        // readable but without a link.
        if (kp::UrlComponents::parse(downloads)) {
          message = LUMUIHelper::linkString(text, {{"download", downloads}});
        } else {
          LUM_LOG_ERROR << "Invalid api version blocked download URL: " << downloads;
          message = LUMUIHelper::linkString(text, {{"download", std::nullopt}});
          message.spans.clear();
        }
      }
      // The message is finished on the calling thread and copied into the callback, while the
      // support address is looked up when the dialog goes up. The alert takes a callback without
      // arguments, so the fixed answer is bound here and the alert itself knows nothing of it.
      windows_.show(
          type, requestId,
          [message, context = context_](Closed closed) {
            // "ok" whichever button closed it.
            showApiVersionBlockedAlert(message, FeedbackAlert::supportURL(context.lock().get()), context,
                                       [closed = std::move(closed)] { closed(std::string("ok")); });
          },
          false, "Error while sending API_VERSION_BLOCKED prompt response to engine: ");
      return;
    }
    // Types for which handles() is false end here: logged, not shown and not answered.
    default:
      LUM_LOG_ERROR << "Prompt type " << type << " is not a session dialog";
      return;
  }
}

// Path and silentReset together choose one of four texts. The presence of a path also decides the
// second button and the accessibility identifier, so type 23 gets a plain confirmation and type 24
// one that can reveal the folder.
void PromptDialogs::showResetContent(const std::optional<std::string>& path, bool silentReset,
                                     const std::weak_ptr<AppContext>& context, Closed closed) {
  Alert alert;
  const std::string name = LUMUIHelper::escaped(appName(context));
  if (!path) {
    // Numbered placeholders let one argument fill several places: %1$@ stands three times in the
    // silent text, and the single name covers them all. A translation may reorder them freely.
    const std::string text =
        silentReset
            ? localizedFormat(
                  "<b>%1$@ has been Reset</b>\n\n%1$@ encountered an issue that required a reset. All %1$@ "
                  "custom settings have been deleted.",
                  "Message text in a dialog box displayed after a successful silent remote reset of Kiv "
                  "Drive "
                  "is performed and there was no unsynced content to preserve or the user did not want to "
                  "preserve it.",
                  {name})
            : localizedFormat(
                  "<b>%@ has been Reset</b>\n\nAny custom settings and unsaved files have been deleted",
                  "Message text in a dialog after application reset.", {name});
    // Neither text contains a link element, so the map names a tag that does not occur.
    alert.setMessageText(LUMUIHelper::linkString(text, {{"no-url", std::nullopt}}));
  } else {
    // The silent text numbers its placeholders and needs the name once; the other takes its
    // arguments in order and needs it twice before the path. The "(Preserved)" suffix sits inside
    // the link element but belongs to the visible text alone: the target from pathLink is the path
    // without it.
    const std::string text =
        silentReset
            ? localizedFormat(
                  "<b>%1$@ has been Reset</b>\n\n%1$@ encountered an issue that required a reset. All %1$@ "
                  "custom settings have been deleted. To avoid loss of work, files that have not been "
                  "uploaded "
                  "to %2$@ have been preserved.\n\n<b>Access your preserved files at this location:</b>\n"
                  "<link>%3$@ (Preserved)</link>",
                  "Message text in a dialog box displayed after a successful silent remote reset of Kiv "
                  "Drive "
                  "is performed and unsynced content is preserved.",
                  {name, "Kiv", markedPath(*path)})
            : localizedFormat(
                  "<b>%@ has been Reset</b>\n\nAll %@ custom settings have been deleted.\n\n<b>Access your "
                  "preserved files at this location:</b>\n<link>%@ (Preserved)</link>",
                  "Message text in a dialog with path to preserved content after application reset.",
                  {name, name, markedPath(*path)});
    alert.setMessageText(LUMUIHelper::linkString(text, pathLink(*path)));
    // The reveal action takes the cancel slot, so Button::cancel in the handler means "show the
    // folder", not that the user declined something.
    alert.setCancelButtonText(LocalizedStrings::showInFinder());
  }
  alert.setOkButtonText(LocalizedStrings::done());
  alert.setAccessibilityIdentifier(path ? "PromptResetContentPreservedWindow" : "PromptResetContentWindow");
  alert.showWindow([path, closed = std::move(closed)](Alert::Button button) {
    // The path is tested as well as the button, because dereferencing an empty optional is
    // undefined behaviour.
    if (button == Alert::Button::cancel && path) {
      revealPathInFileViewer(*path);
    }
    // The answer is the same for both buttons; revealing the folder is a side effect the receiver
    // of the answer does not learn about.
    closed(std::string("OK"));
  });
}

// Follows the pattern of the reset dialog, except that the path is required, so the handler needs
// no test for it, and the link shows the path without a suffix.
void PromptDialogs::showMountVolumeChangedPreservedContent(const std::string& path, Closed closed) {
  Alert alert;
  alert.setMessageText(LUMUIHelper::linkString(
      localizedFormat(
          "<b>Review your preserved files</b>\n\nYour files that could not be moved are accessible "
          "at:\n<link>%@</link>",
          "Message when mount volume changed and unsynced files were preserved at a path.",
          {markedPath(path)}),
      pathLink(path)));
  alert.setOkButtonText(LocalizedStrings::continue_());
  alert.setCancelButtonText(LocalizedStrings::showInFinder());
  alert.setAccessibilityIdentifier("PromptMountVolumeChangedPreservedContentWindow");
  alert.showWindow([path, closed = std::move(closed)](Alert::Button button) {
    if (button == Alert::Button::cancel) {
      revealPathInFileViewer(path);
    }
    closed(std::string("OK"));
  });
}

// Differs from the other preserved-content dialogs in reporting a metric on whether the user went
// to the files, by button or by link.
void PromptDialogs::showPreservedUnsyncedContent(const std::string& path,
                                                 const std::weak_ptr<AppContext>& context, Closed closed) {
  Alert alert;
  const std::string name = LUMUIHelper::escaped(appName(context));
  alert.setMessageText(LUMUIHelper::linkString(
      localizedFormat("<b>You have been logged out of %@</b>\n\nAll %@ custom settings have been "
                      "deleted.\n\n<b>Access your preserved files at this location:</b>\n<link>%@ "
                      "(Preserved)</link>",
                      "Message text in a dialog with path to preserved content after logging out of "
                      "application.",
                      {name, name, markedPath(path)}),
      pathLink(path)));
  alert.setOkButtonText(LocalizedStrings::done());
  alert.setCancelButtonText(LocalizedStrings::showInFinder());
  alert.setAccessibilityIdentifier("PromptUnsyncedContentPreservedWindow");
  // The controller calls the handler, and keeps whether the link was clicked.
  std::weak_ptr<AlertViewController> controller = alert.viewController();
  // The controller is captured weakly: a shared pointer to it inside a handler that it keeps could
  // form a cycle and hold both in memory.
  alert.showWindow([path, controller, context, closed = std::move(closed)](Alert::Button button) {
    const bool showFiles = button == Alert::Button::cancel;
    if (showFiles) {
      revealPathInFileViewer(path);
    }
    // A controller that is already gone counts as a link not clicked.
    const auto text = controller.lock();
    const bool linkClicked = text && text->linkWasClicked();
    // Clicking the link and then Done gives showFiles false but linkClicked true, so the status is
    // "show_files"; Done alone gives "ok". This distinction reaches the metric only, as the
    // prompt's answer stays "OK" in both cases.
    Metrics::send(context, Metrics::MetricName::preserveDialogWithPath,
                  {{Metrics::MetricParam::status, showFiles || linkClicked ? "show_files" : "ok"}}, 1);
    closed(std::string("OK"));
  });
}

// Calls closed after either button, with no argument; the caller decides what that means for the
// prompt. The title is set as plain text and so takes the name unescaped.
void PromptDialogs::showApiVersionBlockedAlert(const LinkString& messageText, const std::string& supportSite,
                                               const std::weak_ptr<AppContext>& context,
                                               std::function<void()> closed) {
  Alert alert;
  alert.setTitle(localizedFormat("Update required to continue using %@",
                                 "The message title for a prompt informing the user that Kiv Drive should be "
                                 "updated. %@ will be replaced with product name, ex. 'Kiv Drive'.",
                                 {appName(context)}));
  alert.setMessageText(messageText);
  alert.setOkButtonText(LocalizedStrings::ok());
  alert.setCancelButtonText(LocalizedStrings::learnMore());
  alert.setAccessibilityIdentifier("PromptApiVersionBlockedWindow");
  alert.showWindow([closed = std::move(closed), supportSite,
                    browser = OpenInSystemBrowser{context}](Alert::Button button) {
    if (button == Alert::Button::cancel) {
      // The article path begins with a slash, so supportSite must not end with one.
      const std::string article =
          supportSite +
          "/hc/en-us/articles/360043696234-Understand-the-Kiv-Policy-For-Browser-And-OS-Support";
      // An address that does not parse costs the user the article but not the answer: closed below
      // runs either way.
      if (kp::UrlComponents::parse(article)) {
        browser.openUrl(article, kOpenUrlActionSupportArticle);
      } else {
        LUM_LOG_ERROR << "Invalid api version blocked learn more URL: " << article;
      }
    }
    closed();
  });
}

// Leaves showedKextInstructions_ false when the window cannot be loaded, so a later load failure
// shows the alert instead of a restart window that presumes the instructions were seen.
void PromptDialogs::postKextDialog() {
  // Held in a member so that the controller outlives this call; a second type 9 prompt replaces
  // it.
  kextWindowController_ = instantiateKextInstallWindowController(context_);
  if (!kextWindowController_ || !kextWindowController_->window()) {
    LUM_LOG_ERROR << "Unable to load window from storyboard.";
    return;
  }
  kextWindowController_->showWindow();
  kpui::Application::shared().activate(true);
  showedKextInstructions_ = true;
}

// Has two outcomes. If the instructions were shown earlier, the restart window comes up; otherwise
// an alert explains the failure and leads to quitting. The flag is not cleared again, so the first
// outcome holds for the rest of this object's life.
void PromptDialogs::showKextLoadFailedDialog(Closed closed) {
  if (showedKextInstructions_) {
    LUM_LOG_INFO << "Showing kext restart window";
    kextRestartController_ = KextRestartController::create(context_);
    kextRestartController_->showWindow();
    kpui::Application::shared().activate(true);
    // Called while the restart window is still open: this type has no answer to wait for, so the
    // place among windows_ is given up at once.
    closed(std::nullopt);
    return;
  }
  LUM_LOG_INFO << "Showing kext load failed window";
  Alert alert;
  alert.setMessageText(LUMUIHelper::linkString(
      localizedFormat(
          "%@'s system extension failed to load. Please make sure it has been enabled in System Preferences "
          "> "
          "Security & Privacy and then restart your computer. If the problem persists, please contact "
          "<link>Kiv Support</link> to further troubleshoot the issue.",
          "Alert text for when Kiv Drive's kernel extension couldn't load. Text in between <link></link> "
          "will "
          "become a clickable hyperlink. If you move this text in between the <link> elements make sure to "
          "also move the corresponding <link> elements to preserve the link.",
          {LUMUIHelper::escaped(appName(context_))}),
      {{"link", FeedbackAlert::supportURL(context_.lock().get())}}));
  alert.setOkButtonText(LocalizedStrings::quit());
  alert.setCancelButtonText(LocalizedStrings::done());
  alert.setAccessibilityIdentifier("PromptKextLoadFailedWindow");
  // Either button quits.
  alert.showWindow([closed = std::move(closed), context = context_](Alert::Button) {
    // The dialog is reported closed before the quit is requested, so windows_ hears of it while
    // the application is still running.
    closed(std::nullopt);
    const auto delegate = context.lock();
    // An application object that is already gone is passed over without a log line; only a request
    // that returns false is reported.
    if (delegate && !delegate->disconnectFromEngineAndQuit(0)) {
      LUM_LOG_ERROR << "Error: the quit request was not sent";
    }
  });
}

}  // namespace kiv::ui
