/*
 * Turns a ProblemItemsState into a tree of UI nodes: a heading, the error sections and a footer.
 * ProblemItemsView is the root and calls the section and footer builders, which call the row and
 * button builders and hand the appearance flag down to them. Building only reads the state;
 * changes come later, from the click actions, which go through the shared ProblemItemsController.
 * The check box is the one action that also writes to the state, so the shared_ptr travels down
 * the footer branch while the sections take a const reference.
 */
#include "ui/ProblemItems/problemitemsviews.h"

#include "ui/Model/localizedstrings.h"
#include "ui/ProblemItems/problemitems.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kpui::Node;

namespace {

// Colours as "srgb r g b [opacity]" or "<white|black> opacity", the pair chosen by appearance.
const char* piColour(bool dark, const char* light, const char* darkColour) {
  // The light colour comes first here, whereas the plain conditionals in this code, such as those
  // for opacity and height, put the dark value first. The returned pointer is one of the two
  // passed in, so callers pass string literals.
  return dark ? darkColour : light;
}

// An empty id is used for text that needs no identifier, such as a section header. The node comes
// back by value, so callers chain further properties onto it.
Node piText(std::string id, std::string value, const std::string& font, const std::string& color) {
  return kpui::label(std::move(id), std::move(value)).prop("font", font).prop("color", color);
}

Node piDivider() {
  return Node(kpui::kind::kBox, {}).prop("role", "divider");
}

// Runs `act` on the shown controller, when there is one.
void withProblemItemsController(const std::function<void(ProblemItemsController&)>& act) {
  // The action runs before this function returns. The nested lambdas that capture by reference
  // rely on that: an action stored for later would refer to captures that no longer exist.
  if (const auto& controller = ProblemItemsController::shared()) {
    act(*controller);
  }
}

// The surrounding stack sets a border but no background, so each header, label and list placed in
// it has to be passed through here to get the table's colour.
Node piOnTable(Node node, bool dark) {
  return node.prop("background", piColour(dark, "srgb 231 231 232", "srgb 21 22 23"));
}

Node TableHeaderView(const std::string& title, bool dark) {
  return piText({}, title, "system 12", piColour(dark, "black 0.8", "white 0.8"))
      .prop("paddingLeading", "12")
      .prop("paddingTrailing", "12")
      .prop("paddingTop", "16")
      .prop("paddingBottom", "16")
      .prop("height", "38")
      .prop("maxWidth", "infinity")
      .prop("alignment", "leading")
      .prop("opacity", dark ? "1.0" : "0.7");
}

// The type picks both the identifier and the vector of rows, so the two stay matched. With three
// upload errors the list gets rows "3" and its cells are numbered "0", "1" and "2", in the order
// of the vector.
Node TableListView(const ProblemItemsState& state, ListType type, bool dark) {
  // A plain list of its rows, each at least 77 high.
  Node list(kpui::kind::kTable,
            type == ListType::upload ? "ProblemItemsUploadList" : "ProblemItemsOtherList");
  const auto& rows = type == ListType::upload ? state.uploadErrorsData : state.otherErrorsData;
  list.prop("style", "plain").prop("alignment", "top").prop("rows", std::to_string(rows.size()));
  int index = 0;
  for (const auto& item : rows) {
    // The row number is added here because the cell builder sees one item and not its place in the
    // list.
    list.child(TableListViewCell(item, dark).prop("row", std::to_string(index++)).prop("minHeight", "77"));
  }
  return list;
}

Node IncludeBlockedItemsButton(const std::shared_ptr<ProblemItemsState>& state, bool dark) {
  // The box shows the state's value: the two change together for the life of the window.
  const bool checked = state->includeBlockedItemsState;
  Node box(kpui::kind::kCheckBox, "ProblemItemsIncludeBlockedItems");
  box.prop("title", localizedString("Include blocked items", "Problem items window check box"))
      .prop("state", checked ? "on" : "off")
      .prop("font", "system 13")
      .prop("color", piColour(dark, "srgb 61 61 61", "srgb 223 222 223"))
      .prop("focusable", "false");
  // The weak pointer keeps the drawn node from prolonging the state's life. The action stores the
  // opposite of the value that was drawn, not of the current one: a box drawn "off" sets true, and
  // a second click on that same drawing sets true again.
  box.action("click", [weak = std::weak_ptr<ProblemItemsState>(state), checked] {
    auto current = weak.lock();
    if (!current) {
      return;
    }
    // Written before the reload is requested, so that the reload cannot start while the state
    // still holds the old choice.
    current->includeBlockedItemsState = !checked;
    withProblemItemsController([](ProblemItemsController& controller) { controller.reload(); });
  });
  return box;
}

// Whether the button works is decided when it is drawn. A disabled button gets no click action at
// all, so enabling it takes a fresh drawing from a state whose retryAllButtonEnabled() is true.
Node RetryAllButton(const ProblemItemsState& state, bool dark) {
  Node button(kpui::kind::kButton, "ProblemItemsRetryAllButton");
  button.prop("title", localizedString("Retry All", "Problem items window button"))
      .prop("style", "plain")
      .prop("font", "system 14")
      .prop("color", piColour(dark, "srgb 61 61 61", "srgb 223 222 223"))
      .prop("background", piColour(dark, "white", "srgb 110 109 112"))
      .prop("border", "black 0.12 0.5")
      .prop("cornerRadius", "6")
      .prop("height", dark ? "31" : "25")
      .prop("paddingLeading", "14")
      .prop("paddingTrailing", "14")
      .prop("focusable", "false");
  if (state.retryAllButtonEnabled()) {
    button.action("click",
                  [] { withProblemItemsController([](ProblemItemsController& c) { c.retryAllClicked(); }); });
  } else {
    button.prop("disabled", "true");
  }
  return button;
}

}  // namespace

std::string GetButtonText(const ProblemItemsTableItem& item) {
  return item.buttonType == ProblemItemsTableItem::ButtonType::moreinfo
             ? localizedString("More info", "Problem items row button")
             : localizedString("Fix It", "Problem items row button");
}

// Styles the button and leaves its behaviour to the caller, who supplies the text, the action and
// an identifier that tells it apart from the buttons of other rows.
Node FixItMoreInfoButton(const std::string& buttonText, std::function<void()> buttonAction,
                         const std::string& identifier, bool dark) {
  Node button(kpui::kind::kButton, identifier);
  button.prop("title", buttonText)
      .prop("style", "plain")
      .prop("font", "system 12")
      .prop("color", piColour(dark, "srgb 61 61 61", "white 0.85"))
      .prop("background", piColour(dark, "srgb 223 223 223", "white 0.1"))
      .prop("cornerRadius", "6")
      .prop("height", "32")
      .prop("paddingLeading", "12")
      .prop("paddingTrailing", "12")
      .prop("focusable", "false");
  button.action("click", std::move(buttonAction));
  return button;
}

// Lays out one row from left to right: icon, texts, button. The texts take the spare width, which
// pushes the button to the trailing edge.
Node TableListViewCell(const ProblemItemsTableItem& item, bool dark) {
  Node row(kpui::kind::kHStack, {});
  row.prop("alignment", "center")
      .prop("paddingTrailing", "16")
      .prop("paddingTop", "6")
      .prop("paddingBottom", "6");
  Node icon(kpui::kind::kImage, "ProblemItemsRowIcon");
  icon.prop("width", "32").prop("height", "32").prop("paddingTrailing", "12");
  // Image and content type are independent, and either, both or neither may be set. The icon node
  // is added in every case with its fixed width of 32, so the texts of all rows start at the same
  // place.
  if (item.icon) {
    if (!item.icon->image.empty()) {
      icon.prop("image", item.icon->image);
    }
    if (item.icon->contentType) {
      icon.prop("contentType", *item.icon->contentType);
    }
  }
  row.child(std::move(icon));

  Node texts(kpui::kind::kVStack, {});
  texts.prop("spacing", "4").prop("maxWidth", "infinity").prop("alignment", "leading");
  texts.child(
      piText("ProblemItemsRowName", item.name, "system 14", piColour(dark, "black 0.8", "srgb 223 222 223"))
          .prop("paddingBottom", "1"));
  if (item.description) {
    texts.child(piText("ProblemItemsRowDescription", *item.description, "system 12",
                       piColour(dark, "black 0.5", "srgb 167 167 167"))
                    .prop("wraps", "true"));
  }
  // The link needs both values, since the name is what it shows and the path is what it opens.
  // With only one of them present the row has no link.
  if (item.parentName && item.parentPath) {
    Node link(kpui::kind::kHStack, "ProblemItemsFolderLink" + item.name);
    link.prop("alignment", "bottom");
    link.child(Node(kpui::kind::kImage, {}).prop("image", "ProblemItemsFolderIcon").prop("height", "14"));
    link.child(piText("ProblemItemsRowFolder", *item.parentName, "system 12", "srgb 36 134 252"));
    link.child(Node(kpui::kind::kSpacer, {}));
    // Path and name are copied because the click comes after this function has returned, when the
    // item in the state may have been replaced.
    link.action("click", [path = *item.parentPath, name = item.name] {
      withProblemItemsController([&](ProblemItemsController& c) { c.openFolderInFinder(path, name); });
    });
    texts.child(std::move(link));
  }
  row.child(std::move(texts));

  std::function<void()> action = [] {};
  if (item.buttonType == ProblemItemsTableItem::ButtonType::moreinfo) {
    // The whole item is captured by value for the same reason: the controller receives the item as
    // it was when the row was drawn.
    action = [item] {
      withProblemItemsController([&](ProblemItemsController& c) { c.clickedMoreInfoButton(item); });
    };
  }
  row.child(FixItMoreInfoButton(GetButtonText(item), std::move(action),
                                "ProblemItemsFixItMoreInfoButton" + item.name, dark));
  return row;
}

// Stacks the sections from top to bottom, each governed by its own show... query on the state. The
// queries are not checked against each other here, so which combinations can appear is decided in
// ProblemItemsState.
Node ProblemItemsListsTableView(const ProblemItemsState& state, bool dark) {
  Node stack(kpui::kind::kVStack, "ProblemItemsSections");
  stack.prop("alignment", "leading")
      .prop("spacing", "0")
      .prop("cornerRadius", "6")
      .prop("border", piColour(dark, "black 0.1 1", "white 0.1 1"));
  // A load error is shown above whatever else the state asks for; it does not replace the lists.
  if (state.loadError) {
    stack.child(
        piOnTable(piText("ProblemItemsLoadError", *state.loadError, "system 12", "srgb 215 58 73"), dark)
            .prop("padding", "12"));
  }
  const char* labelColour = piColour(dark, "black 0.5", "white 0.5");
  if (state.showLabelNoErrors()) {
    stack.child(
        piOnTable(piText("ProblemItemsNoErrorsLabel",
                         localizedString("No errors", "Problem items window label"), "system", labelColour),
                  dark)
            .prop("padding", "32")
            .prop("alignment", "top"));
  }
  if (state.showTableHeaderUploadErrors()) {
    stack.child(piOnTable(
        TableHeaderView(localizedString("Upload Errors", "Problem items section header"), dark), dark));
    stack.child(piDivider());
  }
  if (state.showLabelNoUploadErrors()) {
    stack.child(piOnTable(piText("ProblemItemsNoUploadErrorsLabel",
                                 localizedString("No upload errors", "Problem items window label"), "system",
                                 labelColour),
                          dark)
                    .prop("padding", "16")
                    .prop("heightFraction", "0.2"));
  }
  if (state.showTableUploadErrors()) {
    Node list = piOnTable(TableListView(state, ListType::upload, dark), dark);
    // The upload list is limited to 0.55 of the height only when the other list is shown as well.
    // Alone, it gets no fraction.
    if (state.showTableOtherErrors()) {
      list.prop("heightFraction", "0.55");
    }
    stack.child(std::move(list));
  }
  if (state.showTableHeaderOtherErrors()) {
    stack.child(piDivider());
    stack.child(piOnTable(
        TableHeaderView(localizedString("Other Errors", "Problem items section header"), dark), dark));
  }
  if (state.showTableOtherErrors()) {
    stack.child(piDivider());
    stack.child(piOnTable(TableListView(state, ListType::other, dark), dark));
  }
  return stack;
}

// Takes the shared_ptr, not a reference, because the check box needs a weak pointer to the state
// for its click action.
Node ProblemItemsFooterView(const std::shared_ptr<ProblemItemsState>& state, bool dark) {
  Node footer(kpui::kind::kHStack, "ProblemItemsFooter");
  footer.prop("alignment", "center").prop("height", "65");
  // In the dark appearance the footer sets no background of its own, and the root's colour is left
  // to show.
  if (!dark) {
    footer.prop("background", "white 0.8");
  }
  footer.child(IncludeBlockedItemsButton(state, dark).prop("paddingLeading", "20"));
  footer.child(Node(kpui::kind::kSpacer, {}));
  if (state->progressIndicatorVisible()) {
    footer.child(Node(kpui::kind::kProgressRing, "ProblemItemsProgress")
                     .prop("animating", "true")
                     .prop("controlSize", "small")
                     .prop("paddingTrailing", "20"));
  }
  footer.child(RetryAllButton(*state, dark).prop("paddingTrailing", "20"));
  return footer;
}

// The size is fixed at 530 by 560. The lists may grow without limit inside it, so they take the
// height that the divider and the 65-high footer leave and keep the footer at the bottom.
Node ProblemItemsView(const std::shared_ptr<ProblemItemsState>& state, bool dark) {
  Node root(kpui::kind::kVStack, "ProblemItemsView");
  root.prop("width", "530")
      .prop("height", "560")
      .prop("alignment", "leading")
      .prop("spacing", "0")
      .prop("background", piColour(dark, "srgb 235 235 236", "srgb 28 29 31"));
  Node lists(kpui::kind::kVStack, {});
  lists.prop("alignment", "leading")
      .prop("spacing", "0")
      .prop("maxWidth", "infinity")
      .prop("maxHeight", "infinity");
  lists.child(piText("ProblemItemsErrorsLabel", localizedString("Errors", "Problem items window heading"),
                     "system 16 medium", piColour(dark, "black", "white"))
                  .prop("opacity", dark ? "1.0" : "0.9")
                  .prop("paddingLeading", "20")
                  .prop("paddingTop", "20")
                  .prop("paddingTrailing", "20"));
  lists.child(ProblemItemsListsTableView(*state, dark).prop("padding", "20"));
  root.child(std::move(lists));
  root.child(piDivider());
  root.child(ProblemItemsFooterView(state, dark));
  return root;
}

}  // namespace kiv::ui
