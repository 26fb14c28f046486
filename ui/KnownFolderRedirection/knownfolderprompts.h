// The sync application's three known-folder redirection prompts: the archived files after
// redirection was turned off, the folder deleted in the cloud while releasing and after release.
// Each is a dialog after which the prompt manager answers the prompt itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/Notifications/promptanswer.h"
#include "ui/Notifications/promptcatalogue.h"

namespace kiv::ui {

struct KnownFolderPrompts {
  using Closed = PromptDialogWindows::Closed;

  // Whether the prompt type is one of the three.
  static bool handles(std::int32_t type);
  // From the prompt manager's thread, at once: the dialog of the type goes up among `windows`,
  // which answer it under `requestId` when the user closes it ("Show in Finder", "Done", "OK" or
  // "Continue"). Type 50 without "path" shows nothing and answers "Done".
  static void showAndAnswer(PromptDialogWindows& windows, std::int32_t type, const PromptData& data,
                            std::int32_t requestId);

  // The dialogs (main thread): each shows its window and calls `closed` with its answer once the
  // user closed it.
  static void showKnownFolderRedirectionPreservedContent(const std::optional<std::string>& path,
                                                         Closed closed);
  static void showKnownFolderRedirectionParentDeletedRemotely(Closed closed);
  static void showKnownFolderRedirectionParentDeletedReleasing(Closed closed);
};

}  // namespace kiv::ui
