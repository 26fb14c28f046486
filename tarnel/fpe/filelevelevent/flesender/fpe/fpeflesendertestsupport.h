// For the tests of the record factory, the event sender and the event tracker: the engine's
// File Provider cache over a real tarnelfs.db and a small tree, the engine's factory and sender
// over it, and an IPC sender that keeps the events it is handed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync_types.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/ports/ipcsendertestsupport.h"

namespace kiv::test {

// Keeps the events handed to newEvent; refuses (throws for) the event ids in `refused`.
class EventRecordingIpcSender : public NullIpcSender {
 public:
  void newEvent(const FileLevelEvent& event) override {
    if (refused.count(event.eventId) != 0) {
      throw std::runtime_error("the IPC sender refused the event");
    }
    events.push_back(event);
  }

  std::vector<FileLevelEvent> events;
  std::set<std::int64_t> refused;
};

// A drive under test: the cache fixture's tree, database and cache (the engine mutex held), the
// engine's factory, and its sender handing events to `recording` unless another IPC sender is
// given.
struct FleFixture : FpeCacheFixture {
  FleFixture() : FleFixture(nullptr) {}
  explicit FleFixture(IpcSender* ipcSender)
      : sender(factory, *cache, *database, ipcSender ? *ipcSender : recording) {}

  FSFolderPtr root() { return tree->getFileTree().getRootFolder(); }
  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name) {
    return tree->addFolder(parent, name, {});
  }

  // A file whose record holds `contents` completely.
  FSFilePtr file(const FSFolderPtr& parent, const std::string& name,
                 const std::string& contents = "0123456789") {
    FSFilePtr node = tree->addFile(parent, name, {});
    const boost::filesystem::path content =
        temporaryDirectory() / ("content-" + std::to_string(node->getInodeId().get()));
    writeFile(content, contents);
    cache->createCacheFile(*node, content, contents.size(), false);
    return node;
  }
  // A file whose record of `size` bytes has nothing downloaded.
  FSFilePtr emptyFile(const FSFolderPtr& parent, const std::string& name, std::uint64_t size) {
    FSFilePtr node = tree->addFile(parent, name, {});
    cache->CoreCache::createCacheFile(*node, size);
    return node;
  }

  // The events stored in `fles`, in id order.
  std::vector<FileLevelEvent> storedEvents() {
    std::vector<FileLevelEvent> events;
    database->flesTable().deserialize(events);
    return events;
  }
  std::uint64_t sizeSeenBySync(const MacFSFile& file) const {
    return cache->getSizeAtLastConsistentState(file);
  }

  EventRecordingIpcSender recording;
  FpeShieldDisabledDownloadsTracker shieldTracker;
  FpeFleFactory factory{*cache, counters, *isMarkedForOffline, shieldTracker};
  FpeFleSender sender;
};

}  // namespace kiv::test
