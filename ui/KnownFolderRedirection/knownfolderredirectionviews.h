// The views of the known-folder redirection windows: the setup view, drawn from its model, the
// success view and the error view, each with the actions its owner hands in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionviewmodel.h"
#include "ui/Model/lumuihelper.h"

namespace kiv::ui {

struct KnownFolderRedirectionSetupView {
  std::shared_ptr<KnownFolderRedirectionViewModel> viewModel;
  std::function<void()> cancelAction;
  std::function<void(bool)> saveAction;

  kiv::platform::ui::Node body() const;
};

struct KnownFolderRedirectionSuccessView {
  // A file URL, or nothing.
  std::optional<std::string> parentFolderURL;
  std::function<void()> detailsAction;
  std::function<void()> closeAction;
  std::function<void(const std::string& url)> openParentFolderAction;

  kiv::platform::ui::Node body() const;
  // The success text; the first "Kiv Drive Redirected Folders" in it links to parentFolderURL
  // when there is one.
  static LinkString successMessage(const std::optional<std::string>& parentFolderURL);
};

struct KnownFolderRedirectionErrorView {
  std::string errorMessage;
  std::function<void()> closeAction;

  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
