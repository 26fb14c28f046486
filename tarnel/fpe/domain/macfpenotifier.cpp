/*
 * Maps each change to the folders it affects and asks the domain to signal the system for them.
 * Single-item calls signal at once, while reports are first reduced to an ordered list of distinct
 * folders, then signalled one by one. Apart from the paired item-and-parent call, both paths end
 * in the virtual signalEnumeration. A throw from the domain leaves the folders still due
 * unsignalled.
 */
#include "tarnel/fpe/domain/macfpenotifier.h"

#include <algorithm>
#include <utility>

namespace kiv {

MacFpeNotifier::MacFpeNotifier(std::shared_ptr<FpeDomainBase> domain) : domain_(std::move(domain)) {}

void MacFpeNotifier::signalParent(const FSNotifierItem& item) {
  if (item.parentInodeId) {
    signalEnumeration(*item.parentInodeId);
  }
}

void MacFpeNotifier::itemAdd(bool signal, const FSNotifierItem& item) {
  if (signal) {
    signalParent(item);
  }
}

void MacFpeNotifier::itemRemove(const FSNotifierItem& item) {
  signalParent(item);
}

void MacFpeNotifier::itemMetadataChange(const FSNotifierItem& item) {
  signalParent(item);
}

void MacFpeNotifier::itemMove(const FSNotifierItem& first, const FSNotifierItem& second) {
  // With only one parent known, neither folder is signalled, not even the known one.
  if (!first.parentInodeId || !second.parentInodeId) {
    return;
  }
  signalEnumeration(*first.parentInodeId);
  // A rename inside one folder has equal parents and signals once.
  if (*second.parentInodeId != *first.parentInodeId) {
    signalEnumeration(*second.parentInodeId);
  }
}

void MacFpeNotifier::folderFetched(const FSNotifierItem& item) {
  signalEnumeration(item.inodeId);
}

void MacFpeNotifier::notifyFolderChanged(const FSNotifierItem& item) {
  signalEnumeration(item.inodeId);
}

void MacFpeNotifier::signalEnumeration(InodeId inodeId) {
  domain_->signalSystemForChanges({inodeId.get()}, kSignalTimeout);
}

void MacFpeNotifier::signalEnumerationOnItemAndParent(InodeId inodeId, InodeId parentInodeId) {
  // One domain call carries both inodes, bypassing signalEnumeration, so overriding that method
  // alone does not redirect this signal.
  domain_->signalSystemForChanges({inodeId.get(), parentInodeId.get()}, kSignalTimeout);
}

namespace {

// The containers one report signals, in their order: the item's folder, or both folders of a move.
std::vector<InodeId> containersOf(const MacFpeNotifier::Report& report) {
  const auto parentOf = [](const FSNotifierItem& item) {
    return item.parentInodeId ? std::vector<InodeId>{*item.parentInodeId} : std::vector<InodeId>{};
  };
  switch (report.operation) {
    case OperationType::CREATE:
    case OperationType::EDIT:
    case OperationType::REMOVE:
      return parentOf(report.item);
    case OperationType::MOVE: {
      if (!report.second) {
        return parentOf(report.item);
      }
      // `second` is where the item came from, so the old folder comes first, as in itemMove.
      const FSNotifierItem& from = *report.second;
      if (!from.parentInodeId || !report.item.parentInodeId) {
        return {};
      }
      std::vector<InodeId> both{*from.parentInodeId};
      if (*report.item.parentInodeId != *from.parentInodeId) {
        both.push_back(*report.item.parentInodeId);
      }
      return both;
    }
    default:
      return {};
  }
}

}  // namespace

void MacFpeNotifier::notifyAll(const std::vector<Report>& reports) {
  std::vector<InodeId> containers;
  for (const Report& report : reports) {
    for (const InodeId container : containersOf(report)) {
      // The linear search keeps first-due order: a CREATE in 5, a MOVE from 5 to 7 and an EDIT in
      // 7 give 5, 7, hence two signals.
      if (std::find(containers.begin(), containers.end(), container) == containers.end()) {
        containers.push_back(container);
      }
    }
  }
  for (const InodeId container : containers) {
    signalEnumeration(container);
  }
}

void MacFpeNotifier::notify(OperationType::type operation, const FSNotifierItem& item,
                            const boost::optional<FSNotifierItem>& second) {
  notifyAll({Report{operation, item, second}});
}

}  // namespace kiv
