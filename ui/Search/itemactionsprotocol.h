// The five actions the search window offers on one item of the drive. The search view implements
// them; the recents list and the item menus hold the search view only through this interface.
#pragma once

#include "item_types.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

// Main thread only. The item belongs to the list it was chosen from; an action neither copies nor
// keeps it.
class ItemActions {
 public:
  using PointOfView = Metrics::MetricItemOpenedPointOfView;
  using Reason = Metrics::MetricItemInteractionReason;

  virtual ~ItemActions() = default;
  virtual void openItem(const ItemInfo& item, PointOfView from, Reason in) = 0;
  virtual void revealItemInFinder(const ItemInfo& item, PointOfView from, Reason in) = 0;
  virtual void viewItemOnKiv(const ItemInfo& item, PointOfView from, Reason in) = 0;
  virtual void share(const ItemInfo& item, PointOfView from, Reason in) = 0;
  virtual void copyItemSharedLink(const ItemInfo& item, PointOfView from, Reason in) = 0;
};

}  // namespace kiv::ui
