// The search view's item actions. Until the actions are in place each one only says what was
// asked for.
#include "shared/logging/lumlog.h"
#include "ui/searchviewcontroller.h"

namespace kiv::ui {

namespace {

void notYetAvailable(const char* action, const ItemInfo& item) {
  LUM_LOG_INFO << action << " is not available for " << item.id.id;
}

}  // namespace

void SearchViewController::openItem(const ItemInfo& item, PointOfView, Reason) {
  notYetAvailable("Open", item);
}

void SearchViewController::revealItemInFinder(const ItemInfo& item, PointOfView, Reason) {
  notYetAvailable("Reveal in Finder", item);
}

void SearchViewController::viewItemOnKiv(const ItemInfo& item, PointOfView, Reason) {
  notYetAvailable("View on the web", item);
}

void SearchViewController::share(const ItemInfo& item, PointOfView, Reason) {
  notYetAvailable("Share", item);
}

void SearchViewController::copyItemSharedLink(const ItemInfo& item, PointOfView, Reason) {
  notYetAvailable("Copy shared link", item);
}

}  // namespace kiv::ui
