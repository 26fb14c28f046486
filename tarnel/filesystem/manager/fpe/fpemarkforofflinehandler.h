// The File Provider mark-for-offline handler: how one node is marked (online documents never
// are), on top of the handler's notification and queueing.
#pragma once

#include "tarnel/filesystem/manager/basemarkforofflinehandler.h"

namespace kiv {

class FpeDatabase;

// As its base. The database must outlive the handler.
class FpeMarkForOfflineHandler : public BaseMarkForOfflineHandler {
 public:
  FpeMarkForOfflineHandler(FpeDatabase& database, IsMarkedForOffline& isMarkedForOffline)
      : BaseMarkForOfflineHandler(isMarkedForOffline), database_(database) {}

  // Depth first, a folder before its children; every node is recorded even when its mark
  // already has the value.
  void markForOfflineImpl(MacFSNode& node, bool mark, std::vector<MarkForOfflineResult>& results) override;

 private:
  FpeDatabase& database_;
};

}  // namespace kiv
