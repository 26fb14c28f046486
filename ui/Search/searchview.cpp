// The search view drawn from the controller's state: the header with the field, the banner, the
// folder scope, the results area (recents, results table and preview, or the status message), the
// progress bar and the footer. Hidden parts are left out of the tree, as they are out of sight.
#include "platform/ui/core/node.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Search/searchviewcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Builds a fresh node tree of the search window from the controller's current fields each time
// view() is called. The other methods change outlets such as searchResultsView, and view() reads
// their hidden flags, texts and identifiers without changing them. Clicks and hovers travel back
// through small closures that hold the controller weakly and call one of its methods. addShown
// receives a finished node, so its argument is built even when the outlet is hidden; anything
// costly has to check the flag earlier, as recentsNode does.
void addShown(kpui::Node& parent, const Outlet& outlet, kpui::Node node) {
  if (!outlet.hidden) {
    parent.child(std::move(node));
  }
}

kpui::Node labelOf(const Outlet& outlet) {
  return kpui::label(outlet.accessibilityId, outlet.text);
}

// A button drawn as a symbol, named for assistive technologies.
kpui::Node named(kpui::Node button, const char* name) {
  // The name is the key for localizedString, so callers pass the untranslated English text.
  return button.prop("accessibilityLabel",
                     localizedString(name, "Accessibility name of a search window button"));
}

// The button gets an empty title; the caller adds the picture with an image property, and the name
// is left to assistive technologies.
kpui::Node symbolButton(std::string id, const char* name, kpui::Node::Action onClick) {
  return named(kpui::button(std::move(id), "", std::move(onClick)), name);
}

}  // namespace

kpui::Node SearchViewController::view() const {
  // In a const method shared_from_this yields a pointer to const, but the actions call methods
  // that change the controller, hence the cast. The controller must already be owned by a
  // shared_ptr here.
  std::weak_ptr<SearchViewController> weak =
      std::const_pointer_cast<SearchViewController>(shared_from_this());
  // Turns a method without arguments into a click action. The weak pointer keeps a stored tree
  // from holding the controller alive, and a click that comes after its end does nothing.
  auto withSelf = [weak](void (SearchViewController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) {
        ((*self).*method)();
      }
    };
  };

  auto hoverOf = [weak](void (SearchViewController::*method)(bool)) {
    return [weak, method](bool entered) {
      if (auto self = weak.lock()) {
        ((*self).*method)(entered);
      }
    };
  };
  // Takes a pointer to a SearchButton member, so the single hover method serves both scope
  // buttons; hoverOf is for controls with a hover method of their own.
  auto hoverOn = [weak](SearchButton SearchViewController::*control) {
    return [weak, control](bool entered) {
      if (auto self = weak.lock()) {
        self->hover(control, entered);
      }
    };
  };

  kpui::Node header(kpui::kind::kHStack, "SearchHeader");
  // The logo and the spinner take turns: controlTextDidChange hides the logo and shows the
  // spinner, and finishSearch swaps them back.
  addShown(header, logoImageView,
           kpui::Node(kpui::kind::kImage, logoImageView.accessibilityId)
               .prop("image", "KivLogo")
               .prop("height", "22"));
  addShown(header, searchSpinner,
           kpui::Node(kpui::kind::kProgressRing, searchSpinner.accessibilityId).prop("animating", "true"));
  header.child(searchTextField->node());
  addShown(header, updateAvailableButton,
           kpui::button(updateAvailableButton.accessibilityId, "Update",
                        withSelf(&SearchViewController::updateButtonPushed))
               .child(updateAvailableContent.view("SearchButtonViewController")));
  header.child(named(gearMenuButton.node("GearButton", withSelf(&SearchViewController::showGearMenu),
                                         hoverOf(&SearchViewController::hoverGearButton)),
                     "Settings"));

  kpui::Node root(kpui::kind::kVStack, "SearchView");
  root.child(std::move(header));

  // An enclosing test is used here rather than addShown, so the banner's nodes are not even built
  // while it is hidden.
  if (!ftuxBox.hidden) {
    root.child(kpui::Node(kpui::kind::kBox, ftuxBox.accessibilityId)
                   .child(labelOf(ftuxUpdateLabel))
                   .child(ButtonLink::node(ftuxLinkButton.accessibilityId, ftuxLinkButton.text,
                                           withSelf(&SearchViewController::searchViewFTUXBannerClicked)))
                   .child(kpui::button("ftuxDismissButton", "",
                                       withSelf(&SearchViewController::dismissSearchViewFTUX))
                              .prop("symbol", "xmark.circle.fill")));
  }

  kpui::Node scope(kpui::kind::kHStack, "SearchScope");
  // The button is drawn with or without a chosen folder, since it is the way to choose one; its
  // tint, set in setSearchFolder, shows whether a folder is active.
  scope.child(named(searchInFolderControl.node(searchInFolderButton.accessibilityId,
                                               withSelf(&SearchViewController::chooseSearchFolder),
                                               hoverOn(&SearchViewController::searchInFolderControl)),
                    "Search in Folder"));
  // The two labels run the same action as the button, so clicking the folder's name opens the
  // chooser again to change it.
  addShown(
      scope, searchingInFolderLabel,
      labelOf(searchingInFolderLabel).action("click", withSelf(&SearchViewController::chooseSearchFolder)));
  addShown(scope, searchInFolderLabel,
           labelOf(searchInFolderLabel).action("click", withSelf(&SearchViewController::chooseSearchFolder)));
  // Two members work together: the outlet supplies the identifier and the hidden flag, while the
  // control supplies the drawing and the hover state.
  addShown(scope, clearSearchInFolderButton,
           named(clearSearchInFolderControl.node(clearSearchInFolderButton.accessibilityId,
                                                 withSelf(&SearchViewController::clearSearchFolder),
                                                 hoverOn(&SearchViewController::clearSearchInFolderControl)),
                 "Clear Search in Folder"));
  root.child(std::move(scope));

  addShown(root, resultsSeparator, kpui::Node(kpui::kind::kBox, resultsSeparator.accessibilityId));
  // While this area is hidden, neither the recents, the table nor the preview is built, whatever
  // their own flags say.
  if (!searchResultsView.hidden) {
    kpui::Node results(kpui::kind::kBox, searchResultsView.accessibilityId);
    addShown(results, recentsView, recentsNode());
    if (!searchResultsBox.hidden) {
      kpui::Node box(kpui::kind::kHStack, searchResultsBox.accessibilityId);
      box.child(searchResultsTableView->node());
      addShown(box, searchResultsTablePreviewSeparator,
               kpui::Node(kpui::kind::kBox, searchResultsTablePreviewSeparator.accessibilityId));
      addShown(
          box, previewView,
          kpui::Node(kpui::kind::kBox, previewView.accessibilityId).child(previewViewController_->view()));
      results.child(std::move(box));
    }
    // Depends on searchStatusShown rather than a hidden flag. showFirstPage sets it for an empty
    // or failed answer and clears it when there are rows to show.
    if (searchStatusShown) {
      results.child(labelOf(searchStatusMessage));
    }
    root.child(std::move(results));
  }
  // The percentage travels as text because node properties are set as strings here; the cell's
  // draw function then receives the finished node.
  addShown(
      root, requestProgressBar,
      SearchProgressTextFieldCell::draw(kpui::Node(kpui::kind::kBox, requestProgressBar.accessibilityId)
                                            .prop("percentage", std::to_string(requestProgressPercentage))));

  // The footer has no hidden flag and is added last, so it stays below whatever the results area
  // shows.
  root.child(
      kpui::Node(kpui::kind::kHStack, "SearchFooter")
          .child(
              symbolButton("rootFolderButton", "Open Folder", withSelf(&SearchViewController::openKivFolder))
                  .prop("image", "folder.symbol"))
          .child(symbolButton("transfersButton", "Transfers", withSelf(&SearchViewController::showTransfers))
                     .prop("image", "arrow.up.arrow.down")));
  return root;
}

}  // namespace kiv::ui
