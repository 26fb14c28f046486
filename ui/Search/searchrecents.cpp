// The search view's recent items, thumbnails and preview pane: the requester of the recent items
// and its list in the home state, the one thumbnail manager of the view with the result rows'
// thumbnail answers, and the preview of the selected result.
#include "platform/foundation/formatters.h"
#include "shared/logging/lumlog.h"
#include "ui/Search/itemcontextmenu.h"
#include "ui/Search/searchviewcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void SearchViewController::makeRecentsAndPreview() {
  // The application's clock and metrics; the link is the search view's own.
  auto thumbnails = ThumbnailManager::applicationEnvironment({});
  thumbnails.hasLink = environment_.hasLink;
  thumbnails.send = environment_.performRequest;
  thumbnails.main = environment_.main;
  thumbnailManager_ = std::make_shared<ThumbnailManager>(thumbnails);

  RecentsRequester::Environment recents;
  recents.hasLink = environment_.hasLink;
  recents.send = environment_.performRequest;
  recents.main = environment_.main;
  recents.afterOnMain = [schedule = environment_.schedule](double seconds, RecentsRequester::Task task) {
    schedule(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)), false, std::move(task));
  };
  recents.now = [] { return kiv::platform::continuousSeconds(); };
  recentsRequester_ = std::make_shared<RecentsRequester>(recents);

  previewViewController_ = std::make_shared<PreviewViewController>();
  previewViewController_->prepare(std::make_shared<DefaultPreviewViewController>());
  previewViewController_->viewDidLoad();
}

void SearchViewController::loadRecentsList() {
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  RecentsRequester::View view;
  view.showResults = [weak] {
    if (auto self = weak.lock()) {
      self->searchResultsView.hidden = false;
    }
  };
  view.recentsFailed = [weak] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // The typing timer is left alone: it only runs while the field holds text to search for, and
    // stopping it would drop that search for good with its spinner still turning. An answer that
    // failed can come at any time after the window appeared, also while the user types.
    if (self->searchTextField->text().empty()) {
      self->resultsSeparator.hidden = true;
      self->searchResultsView.hidden = true;
    }
  };
  recentsRequester_->setView(std::move(view));
  // The item commands of the application's menu follow the selected recent item.
  recentsData()->onSelectedId([weak](const std::optional<ItemIdentifier>& id) {
    if (auto self = weak.lock()) {
      self->updateItemNSMenuGroupEnabledStatus(id.has_value());
    }
  });

  RecentsItemActions actions;
  actions.openItem = [weak](const ItemInfo& item) {
    if (auto self = weak.lock()) {
      self->openItem(item, PointOfView::double_click, Reason::recents);
    }
  };
  actions.contextMenu = [weak](const uiipc::RecentItemInfo& recent) {
    auto self = weak.lock();
    if (!self) {
      return kpui::Node();
    }
    const bool usm = self->environment_.features && self->environment_.features().isUsmEnabled;
    return ItemContextMenuView{recent.item, Reason::recents, self}.body(usm);
  };
  recentsList_ = RecentsView::create(
      recentsRequester_->recentsData(), std::move(actions), thumbnailManager_, environment_.rootFolderName,
      [send = environment_.sendMetric](Metrics::MetricName name) { send(name); });
}

kpui::Node SearchViewController::recentsNode() const {
  kpui::Node node(kpui::kind::kVStack, recentsView.accessibilityId);
  // A hidden list is not drawn: its rows would ask for thumbnails nobody sees.
  if (recentsList_ && !recentsView.hidden) {
    node.child(recentsList_->body());
  }
  return node;
}

int SearchViewController::recentItemCount() const {
  const auto& recents = recentsData()->recents();
  return recents ? static_cast<int>(recents->size()) : 0;
}

bool SearchViewController::selectFirstRecentItem() {
  const auto& recents = recentsData()->recents();
  if (!recents || recents->empty()) {
    return false;
  }
  recentsData()->setSelectedId(recents->front().item.id);
  return true;
}

bool SearchViewController::thumbnailRequest(ThumbnailRequest& request, const std::string& thumbnail,
                                            std::int32_t returnCode) {
  LUM_LOG_INFO << "Thumbnail request returned with returnCode=" << returnCode;
  if (returnCode != 0) {
    return false;
  }
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  environment_.main([weak, thumbnail, modifiedDate = request.modifiedDate, fileId = request.fileId,
                     row = request.rowIndex] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->thumbnailManager_->setThumbnailDataInCacheForRequest(thumbnail, modifiedDate, fileId);
    const auto selected = self->searchResultsTableView->selectedRow();
    // Rows are drawn from the data source when shown: only a table without a row to redraw
    // is reloaded whole.
    if (!row) {
      self->searchResultsTableView->reloadData();
    }
    if (selected) {
      self->searchResultsTableView->selectRow(*selected);
    }
    self->updatePreviewPane();
  });
  return true;
}

void SearchViewController::updatePreviewPane() {
  previewViewController_->item = previewItem;
  previewViewController_->updatePreview(*thumbnailManager_);
}

}  // namespace kiv::ui
