// The file-system notifier of the File Provider drive: turns each report of a changed item into
// enumerator signals on the engine's domain.
#pragma once

#include <boost/optional.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel_enums.h"

namespace kiv {

// No state besides the domain and no lock: it runs on the reporting thread and blocks it for as
// long as the domain waits for the system to confirm each signal (up to kSignalTimeout per
// container). It catches nothing: the domain's time-out and manager failures reach the caller.
class MacFpeNotifier : public FSNotifier {
 public:
  static constexpr std::chrono::milliseconds kSignalTimeout{90000};

  explicit MacFpeNotifier(std::shared_ptr<FpeDomainBase> domain);

  void itemAdd(bool signal, const FSNotifierItem& item) override;
  void itemRemove(const FSNotifierItem& item) override;
  void itemMetadataChange(const FSNotifierItem& item) override;
  // The first item's parent, and the second's when it differs; nothing unless both have one.
  void itemMove(const FSNotifierItem& first, const FSNotifierItem& second) override;
  void folderFetched(const FSNotifierItem& item) override;
  void notifyFolderChanged(const FSNotifierItem& item) override;
  // Every item operation signals through these two, so a subclass can redirect all signals.
  void signalEnumeration(InodeId inodeId) override;
  void signalEnumerationOnItemAndParent(InodeId inodeId, InodeId parentInodeId) override;

  // One report of the sync application's changes: CREATE adds, EDIT changes metadata, REMOVE
  // removes, MOVE moves from `second` to `item` (without `second` it is an edit); anything else
  // signals nothing.
  void notify(OperationType::type operation, const FSNotifierItem& item,
              const boost::optional<FSNotifierItem>& second);

  struct Report {
    OperationType::type operation;
    FSNotifierItem item;
    boost::optional<FSNotifierItem> second;
  };
  // The reports of one acknowledgement of the sync application, as notify() would signal them one
  // after the other, but each container signalled once, where it is first due: a run of files
  // written into one folder signals that folder and the working set once, not once per file.
  void notifyAll(const std::vector<Report>& reports);

 private:
  void signalParent(const FSNotifierItem& item);

  const std::shared_ptr<FpeDomainBase> domain_;
};

}  // namespace kiv
