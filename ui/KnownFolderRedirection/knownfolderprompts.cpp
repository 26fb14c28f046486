#include "ui/KnownFolderRedirection/knownfolderprompts.h"

#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/Common/fileurl.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionstrings.h"
#include "ui/Notifications/promptanswer.h"
#include "ui/alert.h"
#include "ui/localizedstrings.h"
#include "ui/lumuihelper.h"
#include "ui/synclink.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

constexpr std::int32_t kPreservedContent = 50;
constexpr std::int32_t kParentDeletedRemotely = 52;
constexpr std::int32_t kParentDeletedReleasing = 53;

}  // namespace

bool KnownFolderPrompts::handles(std::int32_t type) {
  return type == kPreservedContent || type == kParentDeletedRemotely || type == kParentDeletedReleasing;
}

std::string KnownFolderPrompts::show(std::int32_t type, const PromptData& data) {
  switch (type) {
    case kPreservedContent: {
      const auto path = data.find("path");
      return showKnownFolderRedirectionPreservedContent(path == data.end() ? std::nullopt
                                                                           : std::optional(path->second));
    }
    case kParentDeletedRemotely:
      return showKnownFolderRedirectionParentDeletedRemotely();
    default:
      return showKnownFolderRedirectionParentDeletedReleasing();
  }
}

void KnownFolderPrompts::showAndAnswer(std::int32_t type, const PromptData& data, std::int32_t requestId) {
  std::string answer;
  kpui::Application::shared().performOnMainAndWait([&] { answer = show(type, data); });
  sendPromptAnswer(requestId, answer);
}

std::string KnownFolderPrompts::showKnownFolderRedirectionPreservedContent(
    const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    LUM_LOG_ERROR << "Missing or invalid parameters: 'path'";
    return "Done";
  }
  Alert alert;
  const auto url = fileURLForPath(*path, true);
  alert.setMessageText(LUMUIHelper::linkString(KnownFolderRedirectionStrings::preservedContentMessage(*path),
                                               {{"link", url}}));
  alert.setOkButtonText(LocalizedStrings::done());
  alert.setCancelButtonText(LocalizedStrings::showInFinder());
  alert.setAccessibilityIdentifier("PromptKnownFolderRedirectionPreservedContentWindow");
  if (alert.runModal() == Alert::Button::cancel) {
    revealPathInFileViewer(*path);
    return "Show in Finder";
  }
  return "Done";
}

std::string KnownFolderPrompts::showKnownFolderRedirectionParentDeletedRemotely() {
  Alert alert;
  alert.setMessageText(KnownFolderRedirectionStrings::parentDeletedRemotelyMessage());
  alert.setOkButtonText(LocalizedStrings::ok());
  alert.setAccessibilityIdentifier("PromptKnownFolderRedirectionParentDeletedRemotelyWindow");
  alert.runModal();
  return "OK";
}

std::string KnownFolderPrompts::showKnownFolderRedirectionParentDeletedReleasing() {
  Alert alert;
  alert.setMessageText(KnownFolderRedirectionStrings::parentDeletedReleasingMessage());
  alert.setOkButtonText(LocalizedStrings::continue_());
  alert.setAccessibilityIdentifier("PromptKnownFolderRedirectionParentDeletedReleasingWindow");
  alert.runModal();
  return "Continue";
}

}  // namespace kiv::ui
