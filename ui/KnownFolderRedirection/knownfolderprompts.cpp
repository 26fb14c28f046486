/*
 * Turns a redirection prompt from the sync application into an alert, and the button clicked there
 * into the answer text. showAndAnswer picks the dialog function by prompt type and hands it to
 * PromptDialogWindows, which runs it with a `closed` callback; the dialog passes its answer to
 * that callback. The dialogs share no state: what one needs, such as the path, travels inside its
 * closure.
 */
#include "ui/KnownFolderRedirection/knownfolderprompts.h"

#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/lumuihelper.h"
#include "ui/Views/alert.h"

namespace kiv::ui {

namespace {

constexpr std::int32_t kPreservedContent = 50;
constexpr std::int32_t kParentDeletedRemotely = 52;
constexpr std::int32_t kParentDeletedReleasing = 53;

}  // namespace

bool KnownFolderPrompts::handles(std::int32_t type) {
  return type == kPreservedContent || type == kParentDeletedRemotely || type == kParentDeletedReleasing;
}

// Expects a type that handles() accepts: the switch names 50 and 52, and its default branch stands
// for 53 without checking it.
void KnownFolderPrompts::showAndAnswer(PromptDialogWindows& windows, std::int32_t type,
                                       const PromptData& data, std::int32_t requestId) {
  PromptDialogWindows::Dialog dialog;
  switch (type) {
    case kPreservedContent: {
      const auto found = data.find("path");
      const auto path = found == data.end() ? std::nullopt : std::optional(found->second);
      // The path is captured by value, so the dialog does not depend on `data` still existing when
      // it runs. A prompt without the key carries nullopt on to the dialog, which deals with it
      // there.
      dialog = [path](Closed closed) { showKnownFolderRedirectionPreservedContent(path, std::move(closed)); };
      break;
    }
    case kParentDeletedRemotely:
      dialog = &showKnownFolderRedirectionParentDeletedRemotely;
      break;
    default:
      dialog = &showKnownFolderRedirectionParentDeletedReleasing;
      break;
  }
  windows.show(type, requestId, std::move(dialog));
}

void KnownFolderPrompts::showKnownFolderRedirectionPreservedContent(const std::optional<std::string>& path,
                                                                    Closed closed) {
  // With no folder to name or reveal, the prompt is answered at once; returning without calling
  // `closed` would leave it unanswered.
  if (!path || path->empty()) {
    LUM_LOG_ERROR << "Missing or invalid parameters: 'path'";
    closed(std::string("Done"));
    return;
  }
  Alert alert;
  const auto url = fileURLForPath(*path, true);
  alert.setMessageText(LUMUIHelper::linkString(KnownFolderRedirectionStrings::preservedContentMessage(*path),
                                               {{"link", url}}));
  alert.setOkButtonText(LocalizedStrings::done());
  alert.setCancelButtonText(LocalizedStrings::showInFinder());
  alert.setAccessibilityIdentifier("PromptKnownFolderRedirectionPreservedContentWindow");
  // The cancel button carries the Show in Finder label here, so cancel means reveal the folder and
  // then answer. The callback owns copies of the path and of `closed`, as it can outlive this
  // call.
  alert.showWindow([path = *path, closed = std::move(closed)](Alert::Button button) {
    if (button == Alert::Button::cancel) {
      revealPathInFileViewer(path);
      closed(std::string("Show in Finder"));
      return;
    }
    closed(std::string("Done"));
  });
}

void KnownFolderPrompts::showKnownFolderRedirectionParentDeletedRemotely(Closed closed) {
  Alert alert;
  alert.setMessageText(KnownFolderRedirectionStrings::parentDeletedRemotelyMessage());
  alert.setOkButtonText(LocalizedStrings::ok());
  alert.setAccessibilityIdentifier("PromptKnownFolderRedirectionParentDeletedRemotelyWindow");
  alert.showWindow([closed = std::move(closed)](Alert::Button) { closed(std::string("OK")); });
}

void KnownFolderPrompts::showKnownFolderRedirectionParentDeletedReleasing(Closed closed) {
  Alert alert;
  alert.setMessageText(KnownFolderRedirectionStrings::parentDeletedReleasingMessage());
  alert.setOkButtonText(LocalizedStrings::continue_());
  alert.setAccessibilityIdentifier("PromptKnownFolderRedirectionParentDeletedReleasingWindow");
  alert.showWindow([closed = std::move(closed)](Alert::Button) { closed(std::string("Continue")); });
}

}  // namespace kiv::ui
