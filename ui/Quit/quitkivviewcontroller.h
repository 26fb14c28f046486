// The one confirmation before the sync application quits, logs the user out or quits for an
// update: while it shows it keeps telling what that would interrupt (files other applications hold
// open, files still uploading, problem files that exist only here) and on Continue sends the quit
// reason, or first asks the auto-updater to install on quit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/core/table.h"
#include "sync_ui_types.h"
#include "ui/IPC/itemrequests.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class AppContext;

// One status row of the dialog: a title with its count, what to do about it, and for uploads the
// size still to send. Hidden until its count first becomes non-zero.
class QuitStatusViewController : public ViewController {
 public:
  explicit QuitStatusViewController(std::string identifier) : identifier_(std::move(identifier)) {}
  kiv::platform::ui::Node view() const override;

  std::string titleField;
  std::string messageField;
  std::string sizeField;
  bool sizeFieldHidden = true;
  std::string image;
  bool hidden = true;

 private:
  std::string identifier_;
};

// Main thread only, except openFilesRequest().
class QuitKivViewController : public ViewController,
                              public OpenFilesRequestDelegate,
                              public kiv::platform::ui::TableDataSource,
                              public std::enable_shared_from_this<QuitKivViewController> {
 public:
  enum class QuitDialogPurpose { updateAvailable = 0, userQuit = 1, logOut = 2 };
  static std::string_view caseName(QuitDialogPurpose purpose);

  // Shows the dialog for the purpose, or brings the one on screen forward (keeping its purpose).
  // The dialog asks the sync application and the update manager of `context`.
  static void postQuitDialog(QuitDialogPurpose purpose, std::weak_ptr<AppContext> context);
  // The dialog on screen; at most one exists.
  static std::shared_ptr<WindowController>& quitWindowController();

  // `context`: the application's switches, its link to the sync application and its managers.
  explicit QuitKivViewController(std::weak_ptr<AppContext> context);
  // Texts and the table, then the first status refresh of the engine's mode.
  void viewDidLoad();
  // Lays the dialog out for the purpose and refreshes its status.
  void setPurpose(QuitDialogPurpose purpose);
  QuitDialogPurpose purpose() const { return purpose_; }
  void viewDidAppear() override;
  kiv::platform::ui::Node view() const override;

  // The window is about to close, by any means.
  void windowIsClosing();
  void doCancel();
  void doContinue();
  // Opens the selected open file in the application holding it.
  void doubleClicked();

  int numberOfRows() override;
  kiv::platform::ui::Node viewForRow(int row) override;

  bool openFilesRequest(OpenFilesRequest& request, const std::vector<uiipc::OpenFile>& pathList) override;
  void openFilesRequestDidTimeOut(OpenFilesRequest& request) override;
  // Starts one open-files request (FUSE mode).
  void performOpenFilesRequest();

  // The path line of an open file's row: below `root` from "All Files", elsewhere from the file
  // system's root, its components joined with " > ".
  static std::string displayPath(const std::string& sysPath, const std::string& root,
                                 const std::string& allFilesName);

 private:
  bool isEngineInFpeMode() const;
  void loadUpdateStrings();
  void loadQuitStrings();
  void loadLogoutStrings();
  std::shared_ptr<QuitStatusViewController> makeStatusRow(const std::string& identifier,
                                                          const std::string& message, bool usesSize,
                                                          const std::string& image);
  void updateStatus();
  void repeatedlyUpdateStatus();
  void processOpenFiles(const std::vector<uiipc::OpenFile>& files);
  void toggleCheckbox();
  void metricQuitStatus(bool start, bool ok);
  void closeAndQuit();
  void closeWithoutQuit();
  void closeWindow();
  // Clears quitWindowController() on a later turn of the main loop when it still holds this dialog.
  void forgetDialog();
  void disableUIAsBusy();
  void showUpdateTimedOutAlert(const std::string& availableUpdateVersion);
  void scheduleOnMain(double seconds, std::function<void(QuitKivViewController&)> step);

  const std::weak_ptr<AppContext> context_;
  std::string messageText_;
  std::string infoText_;
  std::optional<std::string> knownFolderRedirectionText_;
  std::string placeholderText_;
  std::string continueTitle_;
  std::string checkboxTitle_;
  bool checkboxOn_ = true;
  bool checkboxStackHidden_ = false;
  bool fileTableStackHidden_ = true;
  bool spinning_ = false;
  bool buttonsDisabled_ = false;
  std::shared_ptr<kiv::platform::ui::Table> fileTable_;
  std::shared_ptr<QuitStatusViewController> openFilesStatusControllerView_;
  std::shared_ptr<QuitStatusViewController> uploadingStatusControllerView_;
  std::shared_ptr<QuitStatusViewController> problemItemsStatusControllerView_;
  std::vector<uiipc::OpenFile> fileList_;
  std::int64_t problemFilesCount_ = 0;
  std::int64_t uploadingFilesCount_ = 0;
  // The sync application could not say what is still uploading: preservation stays offered.
  bool uploadsUnknown_ = false;
  bool shouldUpdateFileStatus_ = true;
  bool clickedButtonToClose_ = false;
  bool preservationAvailable_ = false;
  QuitDialogPurpose purpose_ = QuitDialogPurpose::userQuit;
};

}  // namespace kiv::ui
