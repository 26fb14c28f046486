/*
 * Builds the node tree of the recent items list and keeps its focus, scroll target and selection
 * metric in step with RecentsData. The selected identifier lives in the data, not in the view: a
 * click, a tag written by the list or a loss of focus changes it there, and the data then calls
 * back selectedIdPublished, which updates the view's own state. body() turns both into nodes at
 * each draw and changes nothing itself. The actions it attaches hold the view weakly, so they do
 * nothing once it is gone.
 */
#include "ui/Recents/recentsview.h"

#include <utility>

#include "ui/Model/localizedstrings.h"
#include "ui/Thumbnails/thumbnailview.h"
#include "ui/Views/pathview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Used both as the header's scrollId and as a scroll target, and equal to the initial
// scrollTarget_; the three must stay the same for scrolling to find the header.
constexpr const char* kHeaderTarget = "header";

// Takes the node by value, so a temporary can be passed in, changed and handed back. The numbers
// go top, leading, bottom, trailing.
kpui::Node padded(kpui::Node node, int top, int leading, int bottom, int trailing) {
  node.prop("paddingTop", std::to_string(top))
      .prop("paddingLeading", std::to_string(leading))
      .prop("paddingBottom", std::to_string(bottom))
      .prop("paddingTrailing", std::to_string(trailing));
  return node;
}

}  // namespace

std::optional<kpui::Node> CopySharedLinkHint::body() const {
  if (!shareable) {
    return std::nullopt;
  }
  kpui::Node hint(kpui::kind::kHStack, "CopySharedLinkShortcutHint");
  hint.prop("spacing", "7").prop("alignment", "center").prop("paddingTrailing", "16");
  // On a shareable row the hint stays in the tree when unselected, so selecting the row changes
  // its opacity and not the row's structure.
  hint.prop("opacity", selected ? "1" : "0");
  hint.child(kpui::label({}, LocalizedStrings::copySharedLink()));
  hint.child(kpui::label({}, localizedString("\u21e7\u2318C",
                                             "Do not localize. These are the unicode shortcut symbols "
                                             "used to copy a shared link on a selected item."))
                 .prop("font", "semibold")
                 .prop("padding", "5")
                 .prop("background", "sRGB white 0.15")
                 .prop("cornerRadius", "4"));
  return hint;
}

kpui::Node RecentView::body() const {
  const ItemInfo& item = recent.item;
  kpui::Node row(kpui::kind::kHStack, {});
  row.prop("spacing", "0").prop("alignment", "center").prop("height", "60").prop("maxWidth", "infinity");
  // Without a manager the picture is drawn from a null observable, and the row keeps its other
  // parts.
  auto observable = thumbnailManager ? thumbnailManager->getObservableThumbnail(
                                           item, Metrics::MetricItemInteractionReason::recents)
                                     : nullptr;
  row.child(padded(ThumbnailView{observable}.body(), 14, 12, 14, 11));
  kpui::Node texts(kpui::kind::kVStack, {});
  texts.prop("alignment", "leading");
  texts.child(kpui::label("RecentItemName", item.name).prop("lineLimit", "1"));
  // An item for which no path view can be made shows its name alone.
  if (auto path = PathView::make(item, rootFolderName)) {
    texts.child(path->body());
  }
  row.child(std::move(texts));
  row.child(kpui::Node(kpui::kind::kSpacer, {}).prop("minLength", "11"));
  if (auto hint = CopySharedLinkHint{recent.shareable, selected}.body()) {
    row.child(std::move(*hint));
  }
  return row;
}

// The index serves just to give each loading row its own identifier, such as
// "RecentsSkeletonItem.0". The box fills the row's height with its padding: 14 + 32 + 14 = 60.
kpui::Node RecentsSkeletonItemView::body(int index) const {
  kpui::Node row(kpui::kind::kHStack, "RecentsSkeletonItem." + std::to_string(index));
  row.prop("width", "676").prop("height", "60").prop("spacing", "0");
  row.child(padded(kpui::Node(kpui::kind::kBox, {})
                       .prop("width", "32")
                       .prop("height", "32")
                       .prop("cornerRadius", "4")
                       .prop("fill", "gray 0.3"),
                   14, 12, 14, 11));
  row.child(kpui::label({}, ""));
  row.child(kpui::Node(kpui::kind::kBox, {})
                .prop("width", "288")
                .prop("height", "16")
                .prop("cornerRadius", "4")
                .prop("fill", "gray 0.2"));
  row.child(kpui::Node(kpui::kind::kSpacer, {}));
  return row;
}

std::shared_ptr<RecentsView> RecentsView::create(std::shared_ptr<RecentsData> data,
                                                 RecentsItemActions itemActions,
                                                 std::shared_ptr<ThumbnailManager> thumbnailManager,
                                                 RootFolderName rootFolderName, MetricSender metric) {
  // The observer needs a weak pointer to the view, which exists only once a shared pointer owns
  // it, so it is attached here and not in the constructor.
  auto view = std::shared_ptr<RecentsView>(new RecentsView(std::move(data), std::move(itemActions),
                                                           std::move(thumbnailManager),
                                                           std::move(rootFolderName), std::move(metric)));
  std::weak_ptr<RecentsView> weak = view;
  // The callback already runs during this call with the current selection, before observer_ is
  // assigned, so it must not rely on observer_. It also needs metric_ to be set, as that is called
  // without a check.
  view->observer_ = view->data_->onSelectedId([weak](const std::optional<ItemIdentifier>& id) {
    if (auto self = weak.lock()) {
      self->selectedIdPublished(id);
    }
  });
  return view;
}

RecentsView::RecentsView(std::shared_ptr<RecentsData> data, RecentsItemActions itemActions,
                         std::shared_ptr<ThumbnailManager> thumbnailManager, RootFolderName rootFolderName,
                         MetricSender metric)
    : data_(std::move(data)),
      itemActions_(std::move(itemActions)),
      thumbnailManager_(std::move(thumbnailManager)),
      rootFolderName_(std::move(rootFolderName)),
      metric_(std::move(metric)) {}

RecentsView::~RecentsView() {
  // The data is shared and can outlive the view; without this it would keep a callback for a view
  // that is gone.
  data_->removeObserver(observer_);
}

void RecentsView::selectedIdPublished(const std::optional<ItemIdentifier>& id) {
  // The selection takes the focus; the header stays in view for the first item.
  setFocused(id.has_value());
  const auto& recents = data_->recents();
  // With rows a, b, c, selecting a or clearing the selection scrolls to "header" with animation,
  // while selecting b scrolls to b's tag without it. The test for no identifier comes first, so
  // the else branch can dereference it.
  if (!id || (recents && !recents->empty() && recents->front().item.id == *id)) {
    scrollTarget_ = kHeaderTarget;
    scrollAnimated_ = true;
  } else {
    scrollTarget_ = recentsListTag(*id);
    scrollAnimated_ = false;
  }
  // Measured once per change to a present identifier.
  if (id && (!lastSelected_ || !(*lastSelected_ == *id))) {
    metric_(Metrics::MetricName::recentItemSelected);
  }
  // The cleared state is stored too: b, none, b is measured twice, b, b once.
  lastSelected_ = id;
}

void RecentsView::setFocused(bool focused) {
  if (focused_ == focused) {
    return;
  }
  // Set before the selection is cleared, because clearing publishes at once and comes back here
  // through selectedIdPublished. That nested call finds the value unchanged and returns, which
  // ends the recursion.
  focused_ = focused;
  if (!focused && data_->selectedId()) {
    data_->setSelectedId(std::nullopt);
  }
}

// Made from the identifier alone, so there can be a tag while the list is still loading and
// data_->selection() is null.
std::optional<std::string> RecentsView::selectionTag() const {
  return data_->selectedId() ? std::optional<std::string>(recentsListTag(*data_->selectedId()))
                             : std::nullopt;
}

void RecentsView::setSelectionTag(const std::optional<std::string>& tag) {
  if (tag && data_->recents()) {
    for (const auto& recent : *data_->recents()) {
      // A tag is not parsed back into an identifier; each item's tag is built again and compared,
      // and the first match wins.
      if (recentsListTag(recent.item.id) == *tag) {
        data_->setSelectedId(recent.item.id);
        return;
      }
    }
  }
  // Reached for no tag, no list or a tag that no item has. Each of these clears the selection, and
  // with it the focus.
  data_->setSelectedId(std::nullopt);
}

kpui::Node RecentsView::body() const {
  kpui::Node list(kpui::kind::kVStack, "RecentsList");
  list.prop("role", "list").prop("width", "676").prop("height", "339").prop("alignment", "center");
  list.prop("focused", focused_ ? "true" : "false").prop("scrollTarget", scrollTarget_);
  if (auto tag = selectionTag()) {
    list.prop("selection", *tag);
  }
  // In a const method the weak pointer is to a const view. The cast lets the actions change it,
  // which is allowed because create makes the view non-const. The lock is taken when an action
  // runs, not at the draw.
  std::weak_ptr<const RecentsView> weakConst = weak_from_this();
  auto self = [weakConst] { return std::const_pointer_cast<RecentsView>(weakConst.lock()); };
  // Gaining focus sets the flag and selects nothing; blur also clears the selection.
  list.action("focus", [self] {
    if (auto view = self()) {
      view->setFocused(true);
    }
  });
  list.action("blur", [self] {
    if (auto view = self()) {
      view->setFocused(false);
    }
  });

  list.child(
      padded(kpui::label("RecentlyAccessedHeader",
                         localizedString("Recently accessed",
                                         "Header title for a list of recent items to inform the user that "
                                         "these are items they have recently accessed."))
                 .prop("font", "medium")
                 .prop("scrollId", kHeaderTarget),
             8, 12, 8, 0));

  const auto& recents = data_->recents();
  if (recents && !recents->empty()) {
    const uiipc::RecentItemInfo* selection = data_->selection();
    // Asked once per draw and shared by the rows, so they all show the same root.
    const std::optional<std::string> root = rootFolderName_ ? rootFolderName_() : std::nullopt;
    for (const auto& recent : *recents) {
      // Compares whole items, not identifiers: of two entries with the same identifier but
      // different shareable, just the first is marked, as that is the one selection() returns.
      const bool selected = selection && *selection == recent;
      const std::string tag = recentsListTag(recent.item.id);
      kpui::Node row = RecentView{recent, thumbnailManager_, selected, root}.body();
      // The same tag names the row for selection and for scrolling, so it has to come from
      // recentsListTag, as scrollTarget_ does.
      row.accessibilityId = "RecentItem." + tag;
      row.prop("tag", tag).prop("scrollId", tag).prop("separatorTint", "separatorColor");
      row.prop("selected", selected ? "true" : "false");
      // Copied for the action, since the list that the loop variable refers to may be replaced
      // before the click comes. The double-click copies its item for the same reason.
      const ItemIdentifier id = recent.item.id;
      // A row is selected as soon as the mouse goes down on it.
      row.action("click", [self, id] {
        if (auto view = self()) {
          view->data_->setSelectedId(id);
        }
      });
      row.action("doubleClick", [self, item = recent.item] {
        if (auto view = self(); view && view->itemActions_.openItem) {
          view->itemActions_.openItem(item);
        }
      });
      // The menu is built for each row at every draw, not when it is opened.
      if (itemActions_.contextMenu) {
        row.child(itemActions_.contextMenu(recent).prop("role", "contextMenu"));
      }
      list.child(std::move(row));
    }
  } else {
    // Drawn both before a list exists and for an empty one, so an empty list looks like loading.
    for (int index = 0; index < 5; ++index) {
      list.child(RecentsSkeletonItemView{}.body(index));
    }
  }
  return list;
}

}  // namespace kiv::ui
