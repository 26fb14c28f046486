/*
 * Runs the setup, success and error windows of known-folder redirection and sends the user's
 * choice to the sync application. The reply to a request only accepts or refuses it; the outcome
 * arrives later through folderSyncStateChanged, which updates the view model, clears the
 * in-progress flags and opens or closes windows. These flags outlive the setup window, so a
 * reopened one can show a pending request. One slot holds the setup or success window, another the
 * error window. The manager has to be owned by a shared_ptr before it shows a setup or success
 * window.
 */
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"

#include <filesystem>

#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionviews.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/desktoppreferences.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using State = KnownFolderRedirectionState;
using Strings = KnownFolderRedirectionStrings;

namespace {

// Shared by the setup and success windows; the error window below cannot be minimised and keeps
// its content out of the title bar area.
constexpr std::uint64_t kHostedStyle = kpui::Window::kTitled | kpui::Window::kClosable |
                                       kpui::Window::kMiniaturizable | kpui::Window::kFullSizeContentView;
constexpr std::uint64_t kErrorStyle = kpui::Window::kTitled | kpui::Window::kClosable;

// Fills in just the hooks the caller left empty, so a test can replace some or all of them. The
// defaults capture the context as it was passed in and lock it for each use, so they do not keep
// the application context alive.
KnownFolderRedirectionManager::Environment applicationEnvironment(
    KnownFolderRedirectionManager::Environment e) {
  using Result = KnownFolderRedirectionManager::Environment::Result;
  if (!e.setFolderSyncEnabled) {
    e.setFolderSyncEnabled = [context = e.context](bool enabled) -> std::optional<Result> {
      auto client = synclink::client(context);
      // No link is reported as nullopt, which the callers keep apart from a refusal: a refusal is
      // a Result with success false.
      if (!client) {
        return std::nullopt;
      }
      uiipc::KnownFolderRedirectionResult answer;
      client->call([&](auto& c) { c.setFolderSyncEnabled(answer, enabled); });
      Result result;
      // A reply in which the success field was not set counts as a failure, whatever value the
      // member holds. The message is likewise copied only if it was sent, so that callers can fall
      // back to their own text.
      result.success = answer.__isset.success && answer.success;
      if (answer.__isset.errorMessage) {
        result.errorMessage = answer.errorMessage;
      }
      return result;
    };
  }
  if (!e.redirectionActivePreference) {
    e.redirectionActivePreference = [] {
      return ComKivDesktopPreferences::getKnownFolderRedirectionActive();
    };
  }
  if (!e.externalDriveConfigured) {
    e.externalDriveConfigured = [] {
      // The presence of a stored UUID decides; whether the drive is attached at the moment is not
      // looked at.
      return ComKivDesktopPreferences::getMacExternalDriveUUID().has_value();
    };
  }
  if (!e.kivFolderPath) {
    e.kivFolderPath = [context = e.context] {
      auto delegate = context.lock();
      // An empty path stands for a context that is gone; redirectedParentFolderURL then leaves the
      // link out.
      return delegate ? delegate->kivFolderPath : std::string();
    };
  }
  if (!e.showTransfers) {
    e.showTransfers = [context = e.context] {
      if (auto delegate = context.lock()) {
        delegate->showTransfers();
      }
    };
  }
  if (!e.revealInFileViewer) {
    e.revealInFileViewer = [](const std::string& url) {
      // The views work with file URLs while the workspace wants a path. A URL that cannot be
      // turned into a path is ignored.
      if (auto path = pathForFileURL(url)) {
        kpui::Workspace::shared().selectFile(*path, "");
      }
    };
  }
  if (!e.redirectionActiveChanged) {
    e.redirectionActiveChanged = [context = e.context](bool active) {
      auto delegate = context.lock();
      // Both the context and its volume manager can be absent, in which case the change is
      // dropped.
      if (auto volumes = delegate ? delegate->volumeManager() : nullptr) {
        volumes->setKnownFolderRedirectionActive(active);
      }
    };
  }
  return e;
}

}  // namespace

KnownFolderRedirectionManager::KnownFolderRedirectionManager(Environment environment)
    : environment_(applicationEnvironment(std::move(environment))) {}

void KnownFolderRedirectionManager::showKnownFolderRedirectionSetupWindow() {
  // The slot may hold the success window instead of the setup window; whichever is open comes
  // forward and no second one is created.
  if (windowController_) {
    bringForward(windowController_);
    return;
  }
  createAndShowKnownFolderRedirectionSetupWindow();
}

void KnownFolderRedirectionManager::createAndShowKnownFolderRedirectionSetupWindow() {
  // A preference that was not set counts as off. This value becomes the position that Save is
  // compared with and that a failed request returns to.
  const bool initialState = environment_.redirectionActivePreference().value_or(false);
  auto model = std::make_shared<KnownFolderRedirectionViewModel>(initialState);
  // The order matters: an external drive makes setup unavailable even while a request is pending.
  // After that a pending enable or disable is replayed into the new model, so closing and
  // reopening the window does not lose the progress display.
  if (environment_.externalDriveConfigured()) {
    model->handleStateChange(knownfoldersync::kUnavailable);
  } else if (isRedirectInProgress_) {
    model->handleStateChange(knownfoldersync::kClaiming);
  } else if (isReleaseInProgress_) {
    // Releasing is a state of the user interface with no reported code of its own, so the toggle
    // and the state are set separately.
    model->setKnownFolderRedirectionActive(false);
    model->setState(State::releasing);
  }
  // Attached after the starting state is in place, so only later changes ask for a redraw.
  model->onChange([] { kpui::Application::shared().setNeedsDisplay(); });
  viewModel_ = model;

  // The window holds these callbacks and the manager holds the window. A strong pointer in them
  // would form a cycle and keep both alive.
  std::weak_ptr<KnownFolderRedirectionManager> weak =
      std::static_pointer_cast<KnownFolderRedirectionManager>(shared_from_this());
  KnownFolderRedirectionSetupView view{model,
                                       [weak] {
                                         if (auto self = weak.lock()) {
                                           self->handleCancelAction();
                                         }
                                       },
                                       [weak](bool isEnabled) {
                                         if (auto self = weak.lock()) {
                                           self->handleSaveAction(isEnabled);
                                         }
                                       }};
  auto window = makeHostedWindow("KnownFolderRedirectionSetupWindow", "Kiv", kHostedStyle);
  window->setContent([view] { return view.body(); });
  present(window);
}

// Replaces the slot without closing what was in it, so callers make sure it is empty first: setup
// is created only when there is no window, and handleRedirectedState closes the old one.
void KnownFolderRedirectionManager::present(const std::shared_ptr<kpui::Window>& window) {
  windowController_ = window;
  bringForward(window);
}

// Closes the window but does not withdraw a request already sent; the in-progress flags stay set
// until a state report or a failure clears them.
void KnownFolderRedirectionManager::handleCancelAction() {
  LUM_LOG_INFO << "Known Folder Redirection setup cancelled";
  closeWindow();
}

void KnownFolderRedirectionManager::handleSaveAction(bool isEnabled) {
  if (!viewModel_) {
    LUM_LOG_ERROR << "ViewModel is nil in handleSaveAction";
    return;
  }
  const bool initial = viewModel_->initialState();
  LUM_LOG_INFO << "Known Folder Redirection Save button tapped, enabled: " << (isEnabled ? "true" : "false")
               << ", initial: " << (initial ? "true" : "false");
  // Compared with the position the window opened with, not with a fresh read of the preference.
  // Opened at on and saved at on closes the window without a request; on to off disables, off to
  // on enables.
  if (isEnabled == initial) {
    LUM_LOG_INFO << "No state change detected, closing window";
    closeWindow();
  } else if (initial) {
    LUM_LOG_INFO << "User initiated Known Folder Redirection disablement (ON -> OFF)";
    disableKnownFolderRedirection();
  } else {
    LUM_LOG_INFO << "User initiated Known Folder Redirection enablement (OFF -> ON)";
    enableKnownFolderRedirection();
  }
}

void KnownFolderRedirectionManager::enableKnownFolderRedirection() {
  if (isRedirectInProgress_) {
    LUM_LOG_INFO << "Known Folder Redirection enable already in progress, ignoring duplicate request";
    return;
  }
  // Set before the call and left set when the request is accepted. UNAVAILABLE, AVAILABLE,
  // REDIRECTED or ERROR clears it later, and until then a further enable is ignored.
  isRedirectInProgress_ = true;
  if (viewModel_) {
    viewModel_->handleStateChange(knownfoldersync::kClaiming);
  }
  // Common exit for the failures of the call. The flag is cleared and the toggle restored before
  // the error appears, so the setup window behind it is ready for another attempt.
  const auto fail = [this](const std::string& message) {
    isRedirectInProgress_ = false;
    if (viewModel_) {
      viewModel_->handleEnableRequestFailure();
    }
    showErrorWindow(message);
  };
  std::optional<Environment::Result> result;
  // A broken connection surfaces as an exception. Without the catch it would leave the flag set
  // and later attempts would be ignored as duplicates.
  try {
    result = environment_.setFolderSyncEnabled(true);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Exception while enabling Known Folder Redirection: " << e.what();
    fail(Strings::errorDefault());
    return;
  }
  if (!result) {
    LUM_LOG_ERROR << "SyncIPC is not available";
    fail(Strings::errorDefault());
  } else if (result->success) {
    // Accepted, not finished: the window stays in claiming until a state report arrives.
    LUM_LOG_INFO << "Successfully requested Known Folder Redirection to be enabled";
  } else {
    // The sync application's own message is shown to the user here, unlike for a failed disable.
    const std::string message = result->errorMessage.value_or(Strings::errorDefault());
    LUM_LOG_ERROR << "Failed to enable Known Folder Redirection: " << message;
    fail(message);
  }
}

void KnownFolderRedirectionManager::disableKnownFolderRedirection() {
  if (isReleaseInProgress_) {
    LUM_LOG_INFO << "Known Folder Redirection disable already in progress, ignoring duplicate request";
    return;
  }
  isReleaseInProgress_ = true;
  if (viewModel_) {
    // Only the state is set, as the toggle is already off when Save leads here.
    viewModel_->setState(State::releasing);
  }
  // Takes no message because the user sees the same text for each failed disable; the reason given
  // in a reply goes to the log.
  const auto fail = [this] {
    isReleaseInProgress_ = false;
    if (viewModel_) {
      viewModel_->handleDisableRequestFailure();
    }
    showErrorWindow(Strings::errorDisable());
  };
  std::optional<Environment::Result> result;
  try {
    result = environment_.setFolderSyncEnabled(false);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Exception while disabling Known Folder Redirection: " << e.what();
    fail();
    return;
  }
  if (!result) {
    LUM_LOG_ERROR << "SyncIPC is not available";
    fail();
  } else if (result->success) {
    LUM_LOG_INFO << "Successfully requested Known Folder Redirection to be disabled";
  } else {
    LUM_LOG_ERROR << "Failed to disable Known Folder Redirection: "
                  << result->errorMessage.value_or("no error message");
    fail();
  }
}

void KnownFolderRedirectionManager::folderSyncStateChanged(std::int32_t state, std::int32_t errorCode) {
  LUM_LOG_INFO << "folderSyncStateChanged: state=" << state << ", errorCode=" << errorCode;
  handleStateChange(state, errorCode);
}

void KnownFolderRedirectionManager::handleStateChange(std::int32_t state, std::int32_t errorCode) {
  LUM_LOG_INFO << "KnownFolderRedirectionManager received state change: state=" << state
               << ", errorCode=" << errorCode;
  // Reported before the windows are touched. Claiming already counts as active, although setup has
  // not finished. An error or an unknown state reports nothing, so the volume manager keeps its
  // last value.
  if (state == knownfoldersync::kUnavailable || state == knownfoldersync::kAvailable) {
    environment_.redirectionActiveChanged(false);
  } else if (state == knownfoldersync::kClaiming || state == knownfoldersync::kRedirected) {
    environment_.redirectionActiveChanged(true);
  }
  // A local shared_ptr keeps the model usable after closeWindow() in the branches below.
  const auto model = viewModel_;
  switch (state) {
    case knownfoldersync::kUnavailable:
      isRedirectInProgress_ = false;
      isReleaseInProgress_ = false;
      if (model) {
        model->handleStateChange(state);
      }
      LUM_LOG_WARNING << "Known Folder Redirection is unavailable";
      break;
    case knownfoldersync::kAvailable:
      isRedirectInProgress_ = false;
      // Only a pending disable closes the window. An AVAILABLE report at another time leaves it
      // open and just resets the toggle and state.
      if (isReleaseInProgress_) {
        isReleaseInProgress_ = false;
        LUM_LOG_INFO << "Known Folder Redirection disable completed, closing window";
        closeWindow();
      }
      if (model) {
        model->handleStateChange(state);
      }
      LUM_LOG_INFO << "Known Folder Redirection returned to AVAILABLE state";
      break;
    case knownfoldersync::kClaiming:
      if (model) {
        model->handleStateChange(state);
      }
      LUM_LOG_INFO << "Known Folder Redirection claiming folders in progress";
      break;
    case knownfoldersync::kRedirected:
      isRedirectInProgress_ = false;
      LUM_LOG_INFO << "Known Folder Redirection completed successfully";
      if (model) {
        model->handleStateChange(state);
      }
      handleRedirectedState();
      break;
    case knownfoldersync::kError:
      isRedirectInProgress_ = false;
      isReleaseInProgress_ = false;
      LUM_LOG_ERROR << "Known Folder Redirection encountered an error: " << errorCode;
      if (model) {
        // Puts the toggle back to its initial position; the setup window stays open.
        model->handleError(errorCode);
      }
      // Error code 0 is logged and shown in the model but opens no error window; a code without
      // its own text, such as 7, gets the default one.
      if (errorCode == knownfoldersync::kErrorMigrationInterrupted) {
        showErrorWindow(Strings::errorMigrationInterrupted());
      } else if (errorCode != knownfoldersync::kErrorNone) {
        showErrorWindow(Strings::errorDefault());
      }
      break;
    default:
      LUM_LOG_WARNING << "Unknown folder sync state: " << state;
      break;
  }
}

void KnownFolderRedirectionManager::handleRedirectedState() {
  LUM_LOG_INFO << "Handling Known Folder Redirection redirected state";
  // Empties the window slot before the success window takes it. The success window also appears if
  // the setup window was closed in the meantime.
  closeWindow();
  showSuccessWindow();
}

std::optional<std::string> KnownFolderRedirectionManager::redirectedParentFolderURL() const {
  const std::string root = environment_.kivFolderPath();
  if (root.empty()) {
    LUM_LOG_WARNING << "Known Folder Redirection: Kiv folder path is empty, parent folder link omitted";
    return std::nullopt;
  }
  return fileURLForPath((std::filesystem::path(root) / Strings::kRedirectedFoldersName).string(), true);
}

void KnownFolderRedirectionManager::showSuccessWindow() {
  std::weak_ptr<KnownFolderRedirectionManager> weak =
      std::static_pointer_cast<KnownFolderRedirectionManager>(shared_from_this());
  KnownFolderRedirectionSuccessView view;
  view.parentFolderURL = redirectedParentFolderURL();
  view.detailsAction = [weak] {
    // The locked pointer keeps the manager alive while its own window closes and until the hook
    // has returned.
    if (auto self = weak.lock()) {
      self->closeWindow();
      self->environment_.showTransfers();
    }
  };
  view.closeAction = [weak] {
    if (auto self = weak.lock()) {
      LUM_LOG_INFO << "Success window closed by user";
      self->closeWindow();
    }
  };
  view.openParentFolderAction = [weak](const std::string& url) {
    if (auto self = weak.lock()) {
      LUM_LOG_INFO << "Opening Known Folder Redirection parent folder: " << pathForFileURL(url).value_or(url);
      self->closeWindow();
      self->environment_.revealInFileViewer(url);
    }
  };
  auto window = makeHostedWindow("KnownFolderRedirectionSuccessWindow", "Kiv", kHostedStyle);
  window->setContent([view] { return view.body(); });
  // Set before the window is presented, so it first appears above ordinary windows.
  window->setLevel(kpui::Window::kFloatingLevel);
  present(window);
}

void KnownFolderRedirectionManager::showErrorWindow(const std::string& errorMessage) {
  // Moving the pointer out empties the member before close(), so windowWillClose does not take the
  // old window for the current error window, and the local keeps it alive until close() returns.
  if (auto previous = std::move(errorWindowController_)) {
    previous->close();
  }
  auto window = makeHostedWindow("KnownFolderRedirectionErrorWindow", "Kiv", kErrorStyle);
  // The window stores this callback in its content, so a strong pointer would make the window own
  // itself.
  std::weak_ptr<kpui::Window> weakWindow = window;
  KnownFolderRedirectionErrorView view{errorMessage, [weakWindow] {
                                         LUM_LOG_INFO << "Error window closed by user";
                                         if (auto w = weakWindow.lock()) {
                                           w->close();
                                         }
                                       }};
  window->setContent([view] { return view.body(); });
  errorWindowController_ = window;
  bringForward(window);
}

void KnownFolderRedirectionManager::windowWillClose(const kpui::Window& window) {
  // Tells the windows apart by address, so closing the error window leaves the setup window and
  // its model alone. The reset may drop the last reference held here, so `window` is not used
  // after it.
  if (errorWindowController_.get() == &window) {
    errorWindowController_.reset();
  } else {
    BaseHostingWindow::windowWillClose(window);
  }
}

}  // namespace kiv::ui
