/*
 * Runs the dialog that confirms quitting, logging out or updating, and carries out the answer.
 * postQuitDialog creates the window, sets the purpose and holds the controller in a static pointer
 * until the dialog closes. Meanwhile a loop refreshes the counts about once a second, by
 * requesting the open files or, in FPE mode, through updateStatus alone. updateStatus turns the
 * counts into texts and visibility flags, and view() draws from those fields. A button's handler
 * records the click, sends the metric and clears shouldUpdateFileStatus_, which ends the loop,
 * before it acts. Timers and callbacks hold weak references, so late ones do nothing once the
 * dialog is gone.
 */
#include "ui/Quit/quitkivviewcontroller.h"

#include <chrono>
#include <filesystem>

#include "platform/foundation/formatters.h"
#include "platform/foundation/image.h"
#include "platform/foundation/uti.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Feedback/feedbackmanager.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/desktoppreferences.h"
#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/synclink.h"
#include "ui/Notifications/promptcatalogue.h"
#include "ui/ProblemItems/problemitems.h"
#include "ui/Quit/quitstoryboard.h"
#include "ui/Update/appupdatemanager.h"
#include "ui/Update/auipchandler.h"
#include "ui/Update/updatefailedcontroller.h"
#include "ui/Views/kivitemcellview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;

namespace {

// How long one open-files request may wait for its reply; on a timeout the request is sent again
// at once.
constexpr double kOpenFilesWaitSeconds = 2.0;
// The pause between the end of one refresh and the start of the next, used by both refresh loops.
constexpr double kRefreshSeconds = 1.0;
// These three values are the argument of disconnectFromEngineAndQuit, so they have to agree with
// what that call expects.
constexpr std::int32_t kQuit = 0;
constexpr std::int32_t kLogout = 1;
constexpr std::int32_t kPreserveAndLogout = 2;

std::string quitAppName(const std::weak_ptr<AppContext>& context) {
  // The temporary shared_ptr from lock() lives until the end of the return statement, which keeps
  // the context alive while the name is copied out.
  return ProductNames::of(context.lock().get()).appDisplayName;
}

// The path's components as the file system names them, the root ("/") first for an absolute path.
std::vector<std::string> pathComponents(const std::string& path) {
  // Empty components are dropped, so repeated and trailing slashes leave no trace: "/a//b/" gives
  // "/", "a" and "b". An empty path gives no components.
  std::vector<std::string> components;
  if (!path.empty() && path.front() == '/') {
    components.push_back("/");
  }
  std::size_t start = 0;
  while (start < path.size()) {
    // The last component has no slash after it; find then returns npos, and the minimum turns that
    // into the end of the string.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      components.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return components;
}

}  // namespace

// Draws one row from its fields, which the dialog writes directly. The children's identifiers
// extend the row's own: a row called "QuitStatusUploading" has a label called
// "QuitStatusUploading.size". Hidden parts stay in the tree and are only marked as hidden.
kpui::Node QuitStatusViewController::view() const {
  kpui::Node row(kpui::kind::kHStack, identifier_);
  if (hidden) {
    row.prop("hidden", "true");
  }
  row.child(kpui::Node(kpui::kind::kImage, identifier_ + ".image").prop("image", image));
  row.child(kpui::Node(kpui::kind::kVStack, {})
                .prop("alignment", "leading")
                .child(kpui::label(identifier_ + ".title", titleField).prop("font", "system 13 semibold"))
                .child(kpui::label(identifier_ + ".message", messageField)));
  auto size = kpui::label(identifier_ + ".size", sizeField);
  if (sizeFieldHidden) {
    size.prop("hidden", "true");
  }
  row.child(std::move(size));
  return row;
}

// Names a purpose for the log. The switch has no default, so a compiler can warn when a new
// purpose is not handled; the return after it covers a value outside the enumeration.
std::string_view QuitKivViewController::caseName(QuitDialogPurpose purpose) {
  switch (purpose) {
    case QuitDialogPurpose::updateAvailable:
      return "updateAvailable";
    case QuitDialogPurpose::userQuit:
      return "userQuit";
    case QuitDialogPurpose::logOut:
      return "logOut";
  }
  return "unknown";
}

// The pointer is allocated once and never deleted, so no destructor of the controller runs during
// static destruction at exit. It holds the dialog's controller between postQuitDialog and
// forgetDialog.
std::shared_ptr<WindowController>& QuitKivViewController::quitWindowController() {
  static auto* controller = new std::shared_ptr<WindowController>;  // main thread only
  return *controller;
}

// Allows one dialog at a time. If one is visible it is brought to the front and keeps its own
// purpose; the purpose passed in is then ignored. For example, a userQuit request while the update
// dialog is open just shows the update dialog again.
void QuitKivViewController::postQuitDialog(QuitDialogPurpose purpose, std::weak_ptr<AppContext> context) {
  auto& app = kpui::Application::shared();
  // A dialog that closed lets go of its controller on a later turn: it is not brought back.
  if (const auto& shown = quitWindowController(); shown && shown->window() && shown->window()->isVisible()) {
    shown->window()->show();
    app.activate(true);
    return;
  }
  LUM_LOG_INFO << "QuitKivViewController - posting the quit dialog for " << caseName(purpose);
  auto controller = instantiateQuitStoryboardController("quitWindow", std::move(context));
  if (!controller || !controller->window()) {
    return;
  }
  if (auto dialog = std::dynamic_pointer_cast<QuitKivViewController>(controller->contentViewController())) {
    // The purpose comes first: the metric reports it together with counts that setPurpose has just
    // refreshed, and the window must have its texts before it is shown.
    dialog->setPurpose(purpose);
    dialog->metricQuitStatus(true, true);
  }
  controller->window()->center();
  controller->window()->setIdentifier("QuitDialogWindow");
  controller->showWindow();
  app.activate(true);
  // Stored last, so a dialog that could not be created never replaces the pointer. From here on
  // the static pointer keeps the controller alive after this function returns.
  quitWindowController() = std::move(controller);
}

// Only sets the table's height to two standard rows. The data source and callbacks wait for
// viewDidLoad, because weak_from_this() is still empty while the constructor runs.
QuitKivViewController::QuitKivViewController(std::weak_ptr<AppContext> context)
    : context_(std::move(context)), fileTable_(kpui::Table::create("QuitDialogFileTable")) {
  fileTable_->setVisibleHeight(2 * kpui::Table::kStandardRowHeight);
}

// A context that is gone counts as not being in FPE mode.
bool QuitKivViewController::isEngineInFpeMode() const {
  const auto delegate = context_.lock();
  return delegate && delegate->features.isEngineInFpeMode;
}

// Sets the starting state and begins one of two refresh loops. In FPE mode repeatedlyUpdateStatus
// runs and the open files are not requested from here; otherwise the first open-files request goes
// out and each reply schedules the next.
void QuitKivViewController::viewDidLoad() {
  placeholderText_ = localizedString(
      "No Open Files", "Text displayed in the quit dialog's open files table when the table is empty");
  checkboxTitle_ = LocalizedStrings::preserveUnsyncedContent();
  // Preserving is the default, but the tick only counts at log-out while preservationAvailable_ is
  // true.
  checkboxOn_ = true;
  fileTableStackHidden_ = true;
  fileTable_->setDataSource(weak_from_this());
  std::weak_ptr<QuitKivViewController> weak = weak_from_this();
  fileTable_->onDoubleClick([weak](int row) {
    if (auto self = weak.lock()) {
      // doubleClicked() works on the selected row, so the clicked row has to be selected first.
      self->fileTable_->selectRow(row);
      self->doubleClicked();
    }
  });
  if (isEngineInFpeMode()) {
    // Posted to the main loop so that the first update runs after this method has finished, not
    // inside it.
    kpui::Application::shared().performOnMain([weak] {
      if (auto self = weak.lock()) {
        self->repeatedlyUpdateStatus();
      }
    });
  } else {
    performOpenFilesRequest();
  }
}

// Loads the texts, then creates the status rows, then fills them. updateStatus has to come last
// because it writes into the rows made here. The open-files row exists for every purpose, the
// uploading and problem rows only for a log-out.
void QuitKivViewController::setPurpose(QuitDialogPurpose purpose) {
  purpose_ = purpose;
  switch (purpose) {
    case QuitDialogPurpose::updateAvailable:
      loadUpdateStrings();
      break;
    case QuitDialogPurpose::userQuit:
      loadQuitStrings();
      break;
    case QuitDialogPurpose::logOut:
      loadLogoutStrings();
      break;
  }
  openFilesStatusControllerView_ =
      makeStatusRow("QuitStatusOpenFiles",
                    localizedString("Save and close any open files.",
                                    "Open files status description when quitting or logging out"),
                    false, "QuitOpenFile.400");
  if (purpose == QuitDialogPurpose::logOut) {
    uploadingStatusControllerView_ =
        makeStatusRow("QuitStatusUploading",
                      localizedString("Wait for these files to upload to Kiv.",
                                      "Files uploading status description when logging out"),
                      true, "QuitUpload.400");
    problemItemsStatusControllerView_ =
        makeStatusRow("QuitStatusProblemFiles",
                      localizedString("These files cannot be uploaded to Kiv.",
                                      "Problem files status description when logging out"),
                      false, "QuitProblem.400");
  } else {
    // Stays hidden for the life of this purpose, since updateStatus returns before its check box
    // logic unless the purpose is logOut.
    checkboxStackHidden_ = true;
  }
  updateStatus();
}

// May return null, so the rows are tested before each use. A new row starts hidden, and
// updateStatus reveals it the first time its count is not zero. usesSize is true only for the
// uploading row, which also shows the bytes remaining.
std::shared_ptr<QuitStatusViewController> QuitKivViewController::makeStatusRow(const std::string& identifier,
                                                                               const std::string& message,
                                                                               bool usesSize,
                                                                               const std::string& image) {
  auto row = instantiateQuitStatusViewController(identifier);
  if (!row) {
    LUM_LOG_ERROR << "Failed to instantiate from storyboard";
    return nullptr;
  }
  row->titleField.clear();
  row->sizeField.clear();
  row->messageField = message;
  row->sizeFieldHidden = !usesSize;
  row->image = image;
  row->hidden = true;
  return row;
}

void QuitKivViewController::loadUpdateStrings() {
  messageText_ = localizedFormat(
      "%@ needs to quit in order to update.",
      "Quit dialog main message text when an update is available with %@ replaced with application name",
      {quitAppName(context_)});
  // This text holds as long as no open files are known; updateStatus replaces it once the list has
  // entries.
  infoText_ = localizedString(
      "To prevent loss of work, please ensure that any open Kiv files are saved and closed before you "
      "update.",
      "Quit dialog information text when no files are open and an update is available");
  continueTitle_ = localizedFormat(
      "Update %@", "Quit button text when an update is available with %@ replaced with application name",
      {quitAppName(context_)});
}

void QuitKivViewController::loadQuitStrings() {
  messageText_ = localizedFormat("Are you sure you want to quit %@?",
                                 "Quit dialog main message text when there is no update available with %@ "
                                 "replaced with application name",
                                 {quitAppName(context_)});
  // In FPE mode viewDidLoad starts no open-files request, so the file list is not filled by that
  // loop and this first text is the one that remains.
  infoText_ = isEngineInFpeMode()
                  ? localizedString("Once the application has quit, data will no longer be synced to Kiv.",
                                    "Quit dialog information text when the application is running in File "
                                    "Provider mode and no update is available")
                  : localizedString(
                        "To prevent loss of work, please ensure that any open Kiv files are saved "
                        "and closed before you quit.",
                        "Quit dialog information text when the application is running in FUSE "
                        "mode, no files are open, and no update is available");
  continueTitle_ = localizedFormat(
      "Quit %@", "Quit button text when no update is available with %@ replaced with application name",
      {quitAppName(context_)});
}

// Unlike the other two loaders, this one also sets the window title, and it adds a paragraph when
// Known Folder Redirection is active.
void QuitKivViewController::loadLogoutStrings() {
  messageText_ = localizedFormat("Are you sure you want to log out of %@?",
                                 "Log out dialog main message text with %@ replaced with application name",
                                 {quitAppName(context_)});
  infoText_ = localizedString(
      "To prevent loss of work, please ensure that any open Kiv files have been saved and closed before "
      "logging out. Logging out will delete custom settings and unsaved files.",
      "Log out dialog information text when no issues");
  continueTitle_ = LocalizedStrings::logout();
  if (auto w = window()) {
    w->setTitle(localizedFormat("Log out of %@",
                                "Log out window title with %@ replaced with application name",
                                {quitAppName(context_)}));
  }
  // An unset preference counts as inactive. knownFolderRedirectionText_ is then left unset, and
  // view() leaves out its label.
  if (ComKivDesktopPreferences::getKnownFolderRedirectionActive().value_or(false)) {
    // The numbered placeholders pick arguments by position and are used more than once: %2$@, %3$@
    // and %4$@ each appear twice. The order of the four arguments below must therefore stay as the
    // translators' note describes it.
    knownFolderRedirectionText_ = localizedFormat(
        "Known Folder Redirection is currently enabled. Logging out of %1$@ will stop syncing your %2$@ and "
        "%3$@ folders with %4$@, but your currently synced content will still remain available in %4$@. New "
        "empty %2$@ and %3$@ folders will be created on this Mac.",
        "Log out dialog informational text shown when Known Folder Redirection is active. %1$@ is the "
        "product name (e.g. Kiv Drive), %2$@ is the macOS Desktop folder name, %3$@ is the macOS Documents "
        "folder name, %4$@ is the company name (e.g. Kiv).",
        {quitAppName(context_), KnownFolderRedirectionStrings::macOSDesktopFolderName(),
         KnownFolderRedirectionStrings::macOSDocumentsFolderName(),
         ProductNames::of(context_.lock().get()).companyName});
  }
}

// Fills in the application name wherever the window's title still contains "%@". A title without
// the placeholder is set again unchanged.
void QuitKivViewController::viewDidAppear() {
  auto w = window();
  if (!w) {
    return;
  }
  std::string title = w->title();
  const std::string name = quitAppName(context_);
  // The search continues behind the inserted name, so a name that itself contained "%@" could not
  // make the loop run for ever.
  for (std::size_t at = title.find("%@"); at != std::string::npos; at = title.find("%@", at + name.size())) {
    title.replace(at, 2, name);
  }
  w->setTitle(title);
}

// Describes the dialog from the current fields and changes none of them. shared_from_this() needs
// the controller to be owned by a shared_ptr, and the const cast is needed because the buttons'
// steps modify the controller.
kpui::Node QuitKivViewController::view() const {
  const std::weak_ptr<QuitKivViewController> weak =
      std::const_pointer_cast<QuitKivViewController>(shared_from_this());
  // Wraps a member function as an action that holds the controller weakly, so a drawn node does
  // not keep a closed dialog alive and a late click does nothing.
  const auto act = [weak](void (QuitKivViewController::*step)()) -> kpui::Node::Action {
    return [weak, step] {
      if (auto self = weak.lock()) {
        ((*self).*step)();
      }
    };
  };
  kpui::Node root(kpui::kind::kVStack, "QuitDialogView");
  root.child(kpui::Node(kpui::kind::kImage, "QuitDialogIcon").prop("image", "AppIcon"));
  root.child(kpui::label("QuitDialogMessage", messageText_).prop("font", "system 13 bold"));
  root.child(kpui::label("QuitDialogInfo", infoText_).prop("wraps", "true"));
  if (knownFolderRedirectionText_) {
    root.child(kpui::label("QuitDialogKnownFolderRedirectionText", *knownFolderRedirectionText_)
                   .prop("font", "system 13 light")
                   .prop("wraps", "true"));
  }
  for (const auto& row :
       {openFilesStatusControllerView_, uploadingStatusControllerView_, problemItemsStatusControllerView_}) {
    // A row is null when the purpose does not use it or when it could not be created.
    if (row) {
      root.child(row->view());
    }
  }
  kpui::Node tableStack(kpui::kind::kVStack, "QuitDialogFileTableStack");
  if (fileTableStackHidden_) {
    tableStack.prop("hidden", "true");
  }
  // The stack is revealed with the first open file and is not hidden again, so the placeholder
  // appears when the list later becomes empty.
  if (fileList_.empty()) {
    tableStack.child(kpui::label("QuitDialogEmptyPlaceholder", placeholderText_));
  } else {
    tableStack.child(fileTable_->node());
  }
  root.child(std::move(tableStack));
  kpui::Node checkboxStack(kpui::kind::kHStack, "QuitDialogCheckboxStack");
  // Either flag hides the box. doContinue tests preservationAvailable_ as well, so a choice the
  // user cannot see has no effect.
  if (checkboxStackHidden_ || !preservationAvailable_) {
    checkboxStack.prop("hidden", "true");
  }
  kpui::Node checkbox(kpui::kind::kCheckBox, "QuitDialogPreserveCheckbox");
  checkbox.prop("title", checkboxTitle_).prop("state", checkboxOn_ ? "on" : "off");
  checkbox.action("click", act(&QuitKivViewController::toggleCheckbox));
  checkboxStack.child(std::move(checkbox));
  root.child(std::move(checkboxStack));
  kpui::Node buttons(kpui::kind::kHStack, "QuitDialogButtons");
  buttons.child(kpui::Node(kpui::kind::kProgressRing, "QuitDialogProgressSpinner")
                    .prop("animating", spinning_ ? "true" : "false"));
  buttons.child(kpui::Node(kpui::kind::kSpacer, {}));
  const auto button = [&](const std::string& id, const std::string& title,
                          void (QuitKivViewController::*step)()) {
    // While the dialog is busy, the buttons are drawn without an action, so neither a click nor
    // the Return key can start a second step.
    if (buttonsDisabled_) {
      return kpui::Node(kpui::kind::kButton, id).prop("title", title).prop("disabled", "true");
    }
    return kpui::button(id, title, act(step));
  };
  buttons.child(
      button("CancelButtonInQuitDialog", LocalizedStrings::cancel(), &QuitKivViewController::doCancel));
  buttons.child(button("QuitButtonInQuitDialog", continueTitle_, &QuitKivViewController::doContinue)
                    .prop("keyEquivalent", "\r"));
  root.child(std::move(buttons));
  return root;
}

int QuitKivViewController::numberOfRows() {
  return static_cast<int>(fileList_.size());
}

// Shows a path as a trail. With the root "/Users/a/Kiv/" and the name "All Files",
// "/Users/a/Kiv/Docs/x.txt" becomes "All Files > Docs > x.txt". A path outside the root keeps its
// full form: "/tmp/x.txt" becomes "/ > tmp > x.txt". An empty root matches nothing.
std::string QuitKivViewController::displayPath(const std::string& sysPath, const std::string& root,
                                               const std::string& allFilesName) {
  std::string shown = sysPath;
  std::string base = root;
  // Trailing slashes are removed so that the separator test below looks at the character right
  // after the folder name. A root of "/" alone is left as it is.
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  // Only a whole folder name matches: "/Kiv" is not the root of "/Kiv Archive/a".
  if (!base.empty() && sysPath.size() > base.size() && sysPath.compare(0, base.size(), base) == 0 &&
      sysPath[base.size()] == '/') {
    shown = allFilesName + "/" + sysPath.substr(base.size() + 1);
  }
  std::string line;
  for (const auto& component : pathComponents(shown)) {
    line += (line.empty() ? "" : " > ") + component;
  }
  return line;
}

// Builds the cell for one open file: name, folder trail, icon and selection state. A row outside
// the list gives an empty box, so a row number from before the list shrank does no harm.
kpui::Node QuitKivViewController::viewForRow(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= fileList_.size()) {
    return kpui::Node(kpui::kind::kBox, {});
  }
  const uiipc::OpenFile& file = fileList_[static_cast<std::size_t>(row)];
  // Both fields of an OpenFile used here are optional. Without a path the cell's texts are empty,
  // and without an application name there is no tooltip.
  const std::string path = file.__isset.sysPath ? file.sysPath : std::string();
  KivItemCellView cell = KivItemCellView::fromPrototype();
  cell.awakeFromNib();
  const std::string name = fs::path(path).filename().string();
  cell.itemNameLabel->text = name;
  if (file.__isset.appName) {
    cell.itemNameLabel->toolTip = localizedFormat("Double-click to view in %@",
                                                  "Tooltip displayed when cursor hovers over an open file "
                                                  "entry in the quit dialog, with %@ replaced by "
                                                  "the name of the application associated with the file",
                                                  {file.appName});
  }
  const auto delegate = context_.lock();
  cell.parentFolderNameLabel->text =
      displayPath(path, delegate ? delegate->kivFolderPath : std::string(),
                  localizedString("All Files", "Root level folder on Kiv ('All Files' in English)."));
  std::string extension;
  // Takes what follows the last dot and lowers only ASCII letters: "Plan.PDF" gives "pdf" and
  // "a.tar.gz" gives "gz". A name without a dot, or ending in one, leaves the extension empty.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    for (char c : name.substr(dot + 1)) {
      extension += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  // An empty extension, or one without a known type, falls back to the generic item icon.
  const auto type = extension.empty() ? std::nullopt : kp::uti::typeForExtension(extension, kp::uti::kData);
  cell.imageView = kp::Image::iconForContentType(type ? *type : kp::uti::kItem);
  const auto selected = fileTable_->selectedRow();
  cell.setBackgroundStyle(selected && *selected == row ? KivItemCellView::BackgroundStyle::emphasized
                                                       : KivItemCellView::BackgroundStyle::normal);
  return cell.view();
}

// Receives the reply to an open-files request. The list is copied into the posted step because the
// reference need not outlive this call, and processOpenFiles then runs on the main loop, where the
// dialog's fields are used.
bool QuitKivViewController::openFilesRequest(OpenFilesRequest&,
                                             const std::vector<uiipc::OpenFile>& pathList) {
  std::weak_ptr<QuitKivViewController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak, pathList] {
    if (auto self = weak.lock()) {
      self->processOpenFiles(pathList);
    }
  });
  return false;
}

// Keeps the loop going when no reply comes. Without this the refresh would stop at the first
// timeout, since only a reply schedules the next request.
void QuitKivViewController::openFilesRequestDidTimeOut(OpenFilesRequest&) {
  if (shouldUpdateFileStatus_) {
    performOpenFilesRequest();
  }
}

// Sends one request and returns; the result arrives through openFilesRequest or
// openFilesRequestDidTimeOut. The request gets only a weak reference to this controller, so
// waiting for a reply does not keep the dialog alive.
void QuitKivViewController::performOpenFilesRequest() {
  const auto delegate = context_.lock();
  if (!delegate || !delegate->syncIPC()) {
    return;
  }
  // The link refuses, and logs, a request before the sync application is ready.
  delegate->syncIPC()->performRequest(std::make_shared<OpenFilesRequest>(weak_from_this()),
                                      kOpenFilesWaitSeconds);
}

// Takes over a new list, refreshes the texts, restores the selection and schedules the next
// request. A reply that arrives after the dialog was answered is dropped at the top, which also
// ends the loop.
void QuitKivViewController::processOpenFiles(const std::vector<uiipc::OpenFile>& files) {
  if (!shouldUpdateFileStatus_) {
    return;
  }
  // The selection is remembered by path, and before the list is replaced, because row numbers
  // shift. If row 1 of a, b, c is selected and the new list is b, c, the selection moves to row 0.
  // A file that is no longer open is not selected again.
  std::optional<std::string> selectedPath;
  if (const auto row = fileTable_->selectedRow(); row && static_cast<std::size_t>(*row) < fileList_.size()) {
    selectedPath = fileList_[static_cast<std::size_t>(*row)].sysPath;
  }
  // Compared before the assignment, so that replies with an identical list do not reload the table
  // every second.
  const bool changed = files != fileList_;
  fileList_ = files;
  updateStatus();
  if (changed) {
    fileTable_->reloadData();
  }
  if (!files.empty()) {
    fileTableStackHidden_ = false;
  }
  if (selectedPath) {
    for (std::size_t i = 0; i < fileList_.size(); ++i) {
      if (fileList_[i].sysPath == *selectedPath) {
        fileTable_->selectRow(static_cast<int>(i));
        break;
      }
    }
  }
  scheduleOnMain(kRefreshSeconds, [](QuitKivViewController& self) {
    // Tested again when the timer fires, as the user may have answered during the wait.
    if (self.shouldUpdateFileStatus_) {
      self.performOpenFilesRequest();
    }
  });
}

// The refresh loop for FPE mode: it updates, then schedules itself again. Clearing
// shouldUpdateFileStatus_ ends it at the next tick.
void QuitKivViewController::repeatedlyUpdateStatus() {
  if (!shouldUpdateFileStatus_) {
    return;
  }
  updateStatus();
  scheduleOnMain(kRefreshSeconds, [](QuitKivViewController& self) { self.repeatedlyUpdateStatus(); });
}

// Runs a step once after the delay; a loop arises only because the steps schedule their
// successors. The timer owns the step but not the controller, so a pending tick neither keeps a
// closed dialog alive nor touches a destroyed one.
void QuitKivViewController::scheduleOnMain(double seconds, std::function<void(QuitKivViewController&)> step) {
  std::weak_ptr<QuitKivViewController> weak = weak_from_this();
  kpui::Application::shared().mainLoop().addTimer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
      false, [weak, step = std::move(step)] {
        if (auto self = weak.lock()) {
          step(*self);
        }
      });
}

// Recomputes everything that depends on the counts. Rows are only ever revealed here: one whose
// count falls back to zero stays visible and shows zero. For quitting and updating the work ends
// after the open files; a log-out goes on to the uploads, the problem files and the check box.
void QuitKivViewController::updateStatus() {
  if (openFilesStatusControllerView_) {
    const auto count = static_cast<std::int64_t>(fileList_.size());
    openFilesStatusControllerView_->titleField =
        localizedFormat("Open Files: %@", "Open files status text", {groupedNumber(count)});
    if (count != 0) {
      openFilesStatusControllerView_->hidden = false;
    }
  }
  if (purpose_ != QuitDialogPurpose::logOut) {
    // With no open files the information text stays as it is.
    if (fileList_.empty()) {
      return;
    }
    infoText_ = purpose_ == QuitDialogPurpose::updateAvailable
                    ? localizedFormat(
                          "To prevent loss of work, please ensure that any open Kiv files are saved "
                          "and closed before you update. Note that there may be open files %@ "
                          "cannot detect.",
                          "Quit dialog information text when files are open and an update is "
                          "available with %@ replaced with application name",
                          {quitAppName(context_)})
                    : localizedFormat(
                          "To prevent loss of work, please ensure that any open Kiv files are saved "
                          "and closed before you quit. Note that there may be open files %@ cannot "
                          "detect.",
                          "Quit dialog information text when the application is running in FUSE "
                          "mode, files are open, and no update is available with %@ replaced with "
                          "application name",
                          {quitAppName(context_)});
    return;
  }
  if (uploadingStatusControllerView_) {
    if (auto client = synclink::client(context_)) {
      std::int64_t bytes = 0;
      try {
        uiipc::NetworkActivityInfo activity;
        // The count and the bytes are assigned only after the call has returned, so a failure
        // leaves the previous count in place and uploadsUnknown_ records that it may be out of
        // date.
        client->call([&](auto& c) { c.networkActivity(activity); });
        uploadingFilesCount_ = activity.uploadFilesRemaining;
        bytes = activity.uploadBytesRemaining;
        uploadsUnknown_ = false;
      } catch (const std::exception& e) {
        // Not knowing is not "nothing to upload": preservation stays offered, so that a log-out
        // cannot delete unsynced files on a failed question.
        LUM_LOG_ERROR << "Failed to get network activity: " << e.what();
        uploadsUnknown_ = true;
      }
      auto& row = *uploadingStatusControllerView_;
      row.titleField = localizedFormat("Files Uploading: %@", "Files uploading status text",
                                       {groupedNumber(uploadingFilesCount_)});
      // After a failed call bytes is still 0, which would read as nothing left to send, so the old
      // size text is kept.
      if (!uploadsUnknown_) {
        row.sizeField = localizedFormat("- %@", "Size still to upload, after the count of files uploading",
                                        {kp::formatByteCount(bytes)});
      }
      row.sizeFieldHidden = uploadingFilesCount_ == 0;
      if (uploadingFilesCount_ != 0) {
        row.hidden = false;
      }
    }
  }
  if (problemItemsStatusControllerView_) {
    const auto delegate = context_.lock();
    const bool improved = delegate && delegate->features.isImproveUploadFailureExperienceEnabled;
    // The feature flag decides which of the two controllers supplies the count, and only its
    // localOnly figure is used.
    problemFilesCount_ = improved ? ProblemItemsController::count().localOnly
                                  : ProblemItemsLegacyController::count().localOnly;
    problemItemsStatusControllerView_->titleField = localizedFormat(
        "Problem Files: %@", "Problem files status text", {groupedNumber(problemFilesCount_)});
    if (problemFilesCount_ != 0) {
      problemItemsStatusControllerView_->hidden = false;
    }
  }
  // The plain log-out needs all three conditions. With 0 problem files, 0 uploads and a successful
  // query the check box is hidden; 3 uploads, 1 problem file or a failed query each keep it on
  // offer.
  if (problemFilesCount_ == 0 && uploadingFilesCount_ == 0 && !uploadsUnknown_) {
    preservationAvailable_ = false;
    checkboxStackHidden_ = true;
    continueTitle_ = LocalizedStrings::logout();
    return;
  }
  // Acts only on the change from unavailable to available. checkboxOn_ is not touched, so the
  // user's choice survives if the box disappears and comes back.
  if (!preservationAvailable_) {
    preservationAvailable_ = true;
    checkboxStackHidden_ = false;
  }
  infoText_ = localizedString(
      "To prevent loss of work, please ensure that any open Kiv files have been saved and closed before "
      "logging out. Logging out will delete custom settings and unsaved files.",
      "Log out dialog information text when possible issues");
}

void QuitKivViewController::toggleCheckbox() {
  checkboxOn_ = !checkboxOn_;
}

// Reports one event for the dialog. (true, true) gives "open", (false, true) gives "close" and
// (false, false) gives "cancel"; ok has no influence when start is true. For a log-out, the source
// shows whether preservation was offered and user_response what was chosen.
void QuitKivViewController::metricQuitStatus(bool start, bool ok) {
  Metrics::Params params;
  params[Metrics::MetricParam::status] = start ? "open" : ok ? "close" : "cancel";
  switch (purpose_) {
    case QuitDialogPurpose::updateAvailable:
      params[Metrics::MetricParam::source] = "update";
      break;
    case QuitDialogPurpose::userQuit:
      params[Metrics::MetricParam::source] = "quit";
      break;
    case QuitDialogPurpose::logOut:
      if (preservationAvailable_) {
        params[Metrics::MetricParam::source] = "preserveandlogout";
        params[Metrics::MetricParam::user_response] = checkboxOn_ ? "preserve" : "no_preserve";
      } else {
        params[Metrics::MetricParam::source] = "logout";
      }
      break;
  }
  params[Metrics::MetricParam::open] = std::to_string(fileList_.size());
  params[Metrics::MetricParam::error] = std::to_string(problemFilesCount_);
  params[Metrics::MetricParam::upload] = std::to_string(uploadingFilesCount_);
  Metrics::send(context_, Metrics::MetricName::quitDialog, params, 1);
}

void QuitKivViewController::doCancel() {
  LUM_LOG_INFO << "QuitKivViewController - user cancelled the quit dialog";
  // Set before the window closes, because windowIsClosing sends a "cancel" metric of its own when
  // this flag is not set.
  clickedButtonToClose_ = true;
  metricQuitStatus(false, false);
  shouldUpdateFileStatus_ = false;
  closeWindow();
}

// Carries out the confirmed purpose. Flag, metric and the end of the refresh loop come first for
// every purpose. Quitting and logging out close the window and then send their request; an update
// keeps the window open and busy until the update manager answers.
void QuitKivViewController::doContinue() {
  LUM_LOG_INFO << "QuitKivViewController - user okayed the quit dialog";
  clickedButtonToClose_ = true;
  metricQuitStatus(false, true);
  shouldUpdateFileStatus_ = false;
  switch (purpose_) {
    case QuitDialogPurpose::userQuit:
      closeAndQuit();
      break;
    case QuitDialogPurpose::logOut: {
      // Hidden, the box has no effect: without anything to preserve the plain log-out is sent.
      const bool preserve = checkboxOn_ && preservationAvailable_;
      closeWindow();
      const auto delegate = context_.lock();
      if (delegate && !delegate->disconnectFromEngineAndQuit(preserve ? kPreserveAndLogout : kLogout)) {
        LUM_LOG_ERROR << (preserve ? "Error sending PRESERVE_AND_LOGOUT response to engine: "
                                   : "Error sending LOGOUT response to engine: ")
                      << "the call failed";
      }
      break;
    }
    case QuitDialogPurpose::updateAvailable: {
      // Comes before the request so that the dialog already blocks further clicks while the answer
      // is awaited.
      disableUIAsBusy();
      const auto delegate = context_.lock();
      if (!delegate || !delegate->appUpdateManager()) {
        LUM_LOG_ERROR << "No update manager to ask for the update";
        closeWithoutQuit();
        break;
      }
      // The answer may come long after this call, or after the dialog is gone, so the callback
      // holds only a weak reference.
      std::weak_ptr<QuitKivViewController> weak = weak_from_this();
      delegate->appUpdateManager()->quitForUserApprovedUpdate(
          [weak](bool failed, const std::optional<std::string>& version) {
            auto self = weak.lock();
            if (!self) {
              return false;
            }
            // Without a failure the dialog only has to go away; no quit request is sent from here.
            if (!failed) {
              self->closeWithoutQuit();
              return false;
            }
            self->spinning_ = false;  // the buttons stay disabled
            if (version) {
              self->showUpdateTimedOutAlert(*version);
            } else {
              LUM_LOG_ERROR << "availableUpdateVersion isn't set";
            }
            return false;
          });
      break;
    }
  }
}

// Closes the dialog first and then sends the quit request. A request that could not be sent is
// logged, and the dialog stays closed.
void QuitKivViewController::closeAndQuit() {
  closeWindow();
  const auto delegate = context_.lock();
  if (delegate && !delegate->disconnectFromEngineAndQuit(kQuit)) {
    LUM_LOG_ERROR << "Error: the quit request was not sent";
  }
}

void QuitKivViewController::closeWithoutQuit() {
  closeWindow();
}

// forgetDialog also runs when there is no window to close. It can run twice for one dialog, here
// and from windowIsClosing; the second time it finds the pointer empty or holding another window
// and changes nothing.
void QuitKivViewController::closeWindow() {
  if (auto w = window()) {
    w->close();
  }
  forgetDialog();
}

// Drops the static reference on a later turn of the main loop. That reference may be the last one,
// and releasing it at once could destroy the controller while one of its own methods is still
// running.
void QuitKivViewController::forgetDialog() {
  // Only this dialog's: a new one may have been posted before this turn comes.
  kpui::Application::shared().performOnMain([closed = std::weak_ptr<kpui::Window>(window())] {
    auto& shown = quitWindowController();
    if (shown && shown->window() == closed.lock()) {
      shown.reset();
    }
  });
}

// Used while the update manager is being asked. view() turns the two flags into a running spinner
// and buttons without actions, and clearing the closable bit removes the remaining way to dismiss
// the window.
void QuitKivViewController::disableUIAsBusy() {
  spinning_ = true;
  buttonsDisabled_ = true;
  if (auto w = window()) {
    w->setStyleMask(w->styleMask() & ~kpui::Window::kClosable);
  }
}

// Shows a sheet on the dialog's window after a failed update request. Either answer closes the
// dialog, and the second one also opens the feedback window.
void QuitKivViewController::showUpdateTimedOutAlert(const std::string& availableUpdateVersion) {
  auto w = window();
  if (!w) {
    LUM_LOG_ERROR << "Window isn't set";
    return;
  }
  auto alert = std::make_shared<kpui::Alert>();
  alert->messageText =
      UpdateFailedController::updateFailedMessageTitle(quitAppName(context_), availableUpdateVersion);
  alert->informativeText = UpdateFailedController::beforeQuitUpdateFailedMessageDescription();
  // The order of the two addButton calls matters: the response is matched by position, where
  // kFirstButtonReturn is "Dismiss" and the next value is "Send Logs".
  alert->addButton(localizedString(
      "Dismiss",
      "Button to close alert when Kiv is trying to quit to update but updater process is unavailable"));
  alert->addButton(localizedString("Send Logs",
                                   "Button to request sending of logs on alert when Kiv is trying to quit to "
                                   "update but updater process is unavailable"));
  alert->accessibilityId = "QuitToUpdateFailedAlertSheet";
  std::weak_ptr<QuitKivViewController> weak = weak_from_this();
  alert->beginSheetModal(w, [weak](int response) {
    const auto self = weak.lock();
    if (self) {
      self->closeWindow();
    }
    if (response == kpui::Alert::kFirstButtonReturn + 1) {
      LUM_LOG_INFO << "User clicked Send Logs";
      // Its own turn of the main loop: the send-logs dialog is modal, and the sheet's answer must
      // not wait for it.
      kpui::Application::shared().performOnMain(
          [context = self ? self->context_ : std::weak_ptr<AppContext>()] {
            const auto delegate = context.lock();
            if (delegate && delegate->feedbackManager()) {
              delegate->feedbackManager()->showFeedbackWindow(FeedbackMode::userRequested);
            }
          });
    } else {
      LUM_LOG_INFO << "User clicked Dismiss";
    }
  });
}

// Handles every way of closing. Without a click on one of the buttons it counts as a cancel, so a
// dialog that was opened also reports how it ended. It stops the refresh loop as well.
void QuitKivViewController::windowIsClosing() {
  if (!clickedButtonToClose_) {
    metricQuitStatus(false, false);
  }
  shouldUpdateFileStatus_ = false;
  forgetDialog();
}

// Opens the selected file in the application that has it open. It stops, and logs the reason, when
// the path is missing or no application is found for the name; it does not fall back to another
// application.
void QuitKivViewController::doubleClicked() {
  const auto row = fileTable_->selectedRow();
  // The list may have changed since the row was selected, so the row is checked against its
  // current length.
  if (!row || static_cast<std::size_t>(*row) >= fileList_.size()) {
    return;
  }
  const uiipc::OpenFile& file = fileList_[static_cast<std::size_t>(*row)];
  if (!file.__isset.sysPath || file.sysPath.empty()) {
    LUM_LOG_ERROR << "QuitKiv doubleClicked(): sysPath was nil";
    return;
  }
  auto& workspace = kpui::Workspace::shared();
  const auto applications =
      file.__isset.appName ? workspace.applicationURLs(file.appName) : std::vector<std::string>();
  if (applications.empty()) {
    LUM_LOG_ERROR << "QuitKiv doubleClicked(): Got no app URLs for " << file.appName;
    return;
  }
  // Several installed copies can match the name; the first one returned is used.
  workspace.openFile(file.sysPath, applications.front(), true);
}

}  // namespace kiv::ui
