// The sync application's three known-folder redirection prompts: the archived files after
// redirection was turned off, the folder deleted in the cloud while releasing and after release.
// Each is a modal dialog after which the prompt manager answers the prompt itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/Notifications/promptcatalogue.h"

namespace kiv::ui {

struct KnownFolderPrompts {
  // Whether the prompt type is one of the three.
  static bool handles(std::int32_t type);
  // Main thread: shows the dialog of the type and gives the answer to send ("Show in Finder",
  // "Done", "OK" or "Continue"). Type 50 without "path" shows nothing and answers "Done".
  static std::string show(std::int32_t type, const PromptData& data);
  // From the prompt manager's thread: runs show() on the main thread, waiting for it, then sends
  // the answer under `requestId`.
  static void showAndAnswer(std::int32_t type, const PromptData& data, std::int32_t requestId);

  static std::string showKnownFolderRedirectionPreservedContent(const std::optional<std::string>& path);
  static std::string showKnownFolderRedirectionParentDeletedRemotely();
  static std::string showKnownFolderRedirectionParentDeletedReleasing();
};

}  // namespace kiv::ui
