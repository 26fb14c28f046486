// Measures a large folder enumerated through the engine (the folder queue and worker of the
// EnumerationHandler: snapshot of the tree, pages cut by the paging tracker, one icon-and-menu
// call per item through IpcSenderImpl, every page sent through FpeSenderImpl) against the raw
// limit in the same run: the same item records, prepared beforehand, sent as the same Thrift
// pages with the same per-item icon-and-menu round trips. Both sides talk to in-process stand-ins
// of the sync application and the extension over owner-only Unix sockets of our transport, one
// pair of servers per side. Prints the best round of each side and their ratio.
//
//   enumerationhandler_bench [items, default 100000] [page size, default 500] [rounds, default 3]
#include <stdlib.h>

#include <thrift/server/TSimpleServer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnelToFileProviderExtension.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipcbenchsupport.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"
#include "shared/logging/logger.h"
#include "tarnel/fpe/cache/fpe/fpecache_benchsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsendertestsupport.h"

namespace kiv {
namespace {

namespace bench = ipc::bench;
using apache::thrift::server::TSimpleServer;

// The sync application's end: an overlay and one menu entry derived from the inode.
class IconAnswers : public TarnelToSyncNull {
 public:
  void iconAndMenuForNodeMetadata(CloudProviderIconAndMenu& answer, const NodeMetadata& node, bool) override {
    answer.iconOverlay = static_cast<SyncIconOverlay::type>(node.inodeId % 8);
    answer.contextMenuItems = {static_cast<CloudProviderContextMenuItem::type>(1 + node.inodeId % 27)};
  }
};

// The extension's end: counts the items of the folder pages and wakes whoever waits for a total.
class PageCounter : public TarnelToFileProviderExtensionNull {
 public:
  void reportFolderEnumerationResponse(const EnumerationResponse& response) override {
    std::lock_guard<std::mutex> guard(mutex_);
    items_ += response.items.size();
    finished_ += response.finished ? 1 : 0;
    cv_.notify_all();
  }
  void reportFolderEnumerationError(const EnumerationRequest& request, EnumerationError::type code) override {
    std::fprintf(stderr, "enumeration error %d for page %lld\n", static_cast<int>(code),
                 static_cast<long long>(request.pageMarker));
    std::exit(1);
  }
  // Waits until `items` more items and one more finished page have arrived.
  bool waitFor(std::size_t items) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done =
        cv_.wait_for(lock, std::chrono::minutes(5), [&] { return items_ >= items && finished_ >= 1; });
    items_ = 0;
    finished_ = 0;
    return done;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t items_ = 0;
  int finished_ = 0;
};

// A one-connection-at-a-time server on our transport, as the peers run theirs.
class StandIn {
 public:
  StandIn(const std::string& path, std::shared_ptr<apache::thrift::TProcessor> processor)
      : serving_(std::make_shared<TSimpleServer>(std::move(processor), ipc::createServerTransport(path),
                                                 ipc::createTransportFactory(), ipc::createProtocolFactory()),
                 "StandIn") {}

 private:
  ipc::ServerThread serving_;
};

// The pair of stand-ins of one side, and that side's client ends toward them.
struct Peers {
  Peers(const std::filesystem::path& folder, const std::string& name)
      : pages(std::make_shared<PageCounter>()),
        sync((folder / (name + "_sync")).string(),
             std::make_shared<TarnelToSyncProcessor>(std::make_shared<IconAnswers>())),
        extension((folder / (name + "_fpe")).string(),
                  std::make_shared<TarnelToFileProviderExtensionProcessor>(pages)),
        syncChannel(ipc::createClient((folder / (name + "_sync")).string())),
        extensionChannel(ipc::createClient((folder / (name + "_fpe")).string())) {
    syncChannel.transport->open();
  }

  std::shared_ptr<PageCounter> pages;
  StandIn sync;
  StandIn extension;
  ipc::ClientChannel syncChannel;
  ipc::ClientChannel extensionChannel;
};

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::int64_t pageSize = argc > 2 ? std::atoll(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (items <= 0 || pageSize <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: enumerationhandler_bench [items > 0] [page size > 0] [rounds > 0]\n");
    return 2;
  }
  logging::detail::setEnabledLevel(logging::Level::warning);
  const std::filesystem::path folder = bench::makeTempFolder("enumerationbench");

  test::QuietIpcSender quiet;
  test::FpeCacheBench parts(folder.string(), quiet);
  FpeShieldDisabledDownloadsTracker shieldTracker;
  FpeFleFactory factory(*parts.cache, parts.counters, parts.isMarkedForOffline, shieldTracker);
  FpeFleSender fleSender(factory, *parts.cache, parts.database, quiet);
  FpeDataModificationHandler modifications(parts.database, *parts.cache, parts.tree, factory, fleSender,
                                           quiet, parts.exitSignal, parts.engineMutex, parts.clock,
                                           "instance");
  test::IdleProcessAggregator processes;
  FolderFetcher folderFetcher(quiet, 0, parts.exitSignal, parts.clock, processes, parts.tree,
                              boost::chrono::seconds(300));
  WorkingSetChangeTracker workingSetChangeTracker(parts.counters, {});
  DeleteTombstoneManager deleteTombstoneManager(parts.tree, {}, {});

  // The folder: fetched, `items` files of a few bytes each, in memory as the engine holds them.
  const FSFolderPtr big = parts.tree.addFolder(parts.tree.getFileTree().getRootFolder(), "big", {});
  big->setFetched(FSTimePoint(std::chrono::seconds(parts.clock.now())));
  for (int i = 0; i < items; ++i) {
    const FSFilePtr file = parts.tree.addFile(big, "item-" + std::to_string(i) + ".txt", {});
    parts.cache->CoreCache::createCacheFile(*file, 1024);
  }
  // What the raw side sends: the same records, with the sync application's form of each.
  std::vector<TarnelToFpeNodeMetadata> records;
  std::vector<NodeMetadata> forSync;
  for (const FSNodePtr& child : big->getChildrenNodes()) {
    records.push_back(factory.getTarnelToFpeNodeMetadataAtLastConsistentState(*child, std::nullopt));
    forSync.push_back(factory.convertTarnelToFpeNodeMetadataToNodeMetadata(records.back()));
  }
  const std::int64_t bigId = big->getInodeId().toIpc();
  parts.lock.unlock();

  Peers enginePeers(folder, "engine");
  Peers rawPeers(folder, "raw");

  IpcSenderImpl ipcSender(parts.exitSignal);
  ipcSender.addSyncClient(std::make_shared<TarnelToSyncClient>(enginePeers.syncChannel.protocol));
  auto fpeSender = std::make_shared<FpeSenderImpl>(parts.exitSignal);
  fpeSender->addClientAndThriftSender(
      std::make_shared<TarnelToFileProviderExtensionClient>(enginePeers.extensionChannel.protocol),
      enginePeers.extensionChannel.transport);
  auto handler = std::make_unique<EnumerationHandler>(
      nullptr, parts.tree, factory, fpeSender, ipcSender, parts.isMarkedForOffline,
      EnumerationPagingTracker(), folderFetcher, parts.database, workingSetChangeTracker,
      deleteTombstoneManager, modifications, parts.engineMutex, parts.exitSignal);

  TarnelToSyncClient rawSync(rawPeers.syncChannel.protocol);
  rawPeers.extensionChannel.transport->open();
  TarnelToFileProviderExtensionClient rawExtension(rawPeers.extensionChannel.protocol);

  const std::int64_t pages = (static_cast<std::int64_t>(items) + pageSize - 1) / pageSize;
  const auto engineRound = [&] {
    for (std::int64_t page = 0; page < pages; ++page) {
      EnumerationRequest request;
      request.folderInodeId = bigId;
      request.pageMarker = page;
      request.suggestedPageSize = pageSize;
      request.enumeratorIdentifier = "bench";
      handler->addFolderEnumerationRequest(request);
    }
    if (!enginePeers.pages->waitFor(static_cast<std::size_t>(items))) {
      std::fprintf(stderr, "the engine's pages did not all arrive\n");
      std::exit(1);
    }
  };
  const auto rawRound = [&] {
    for (std::int64_t page = 0; page < pages; ++page) {
      EnumerationResponse response;
      response.folderInodeId = bigId;
      response.enumeratorIdentifier = "bench";
      const std::size_t first = static_cast<std::size_t>(page * pageSize);
      const std::size_t last = std::min(records.size(), first + static_cast<std::size_t>(pageSize));
      response.items.assign(records.begin() + static_cast<std::ptrdiff_t>(first),
                            records.begin() + static_cast<std::ptrdiff_t>(last));
      for (std::size_t i = first; i < last; ++i) {
        CloudProviderIconAndMenu answer;
        rawSync.iconAndMenuForNodeMetadata(answer, forSync[i], false);
        TarnelToFpeNodeMetadata& item = response.items[i - first];
        item.__set_iconOverlay(answer.iconOverlay);
        item.fpeContextMenuItems = std::move(answer.contextMenuItems);
      }
      response.finished = last == records.size();
      rawExtension.reportFolderEnumerationResponse(response);
    }
    if (!rawPeers.pages->waitFor(static_cast<std::size_t>(items))) {
      std::fprintf(stderr, "the raw pages did not all arrive\n");
      std::exit(1);
    }
  };

  double raw = 1e300;
  double engine = 1e300;
  for (int round = 0; round < rounds; ++round) {
    raw = std::min(raw, bench::seconds(rawRound));
    engine = std::min(engine, bench::seconds(engineRound));
  }

  std::printf("%d items in pages of %lld, best of %d rounds\n", items, static_cast<long long>(pageSize),
              rounds);
  std::printf("raw Thrift pages + icon calls: %8.3f s  %9.0f items/s\n", raw, items / raw);
  std::printf("engine folder enumeration:     %8.3f s  %9.0f items/s\n", engine, items / engine);
  std::printf("ratio (engine / raw): %.2f\n", engine / raw);

  handler.reset();
  fpeSender.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
