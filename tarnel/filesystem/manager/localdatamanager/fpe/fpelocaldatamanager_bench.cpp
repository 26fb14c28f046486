// Measures item creation through FpeLocalDataManager::itemCreated (tree, creation record, cache
// record with the content moved in, node and cache rows, the Create event and its tracking, all
// in one unit of work per item) against the raw limit in the same run: renaming the same staged
// content files into a folder and inserting as many rows, one SQLite transaction per item.
// Prints both rates and their ratio.
//
//   fpelocaldatamanager_bench [files, default 10000] [bytes per file, default 4096]
#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/basecachepolicy.h"
#include "tarnel/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/cache/fpe/fpecache_benchsupport.h"
#include "tarnel/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/filesystem/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/filesystem/filelevelevent/fpeflefactory.h"
#include "tarnel/filesystem/filetree/filetree.h"
#include "tarnel/filesystem/filetree/filetreemanager.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/maccountermaintainer.h"
#include "tarnel/filesystem/folderfetch/folderfetcher.h"
#include "tarnel/filesystem/mac/fpe/deletetombstonemanager.h"
#include "tarnel/filesystem/mac/fpe/itemtracker.h"
#include "tarnel/filesystem/mac/fpe/workingsetchangetracker.h"
#include "tarnel/filesystem/manager/basefolderpruner.h"
#include "tarnel/filesystem/manager/folderprunerconfiguration.h"
#include "tarnel/filesystem/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/filesystem/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/filesystem/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/filesystem/manager/fpe/reimporttracker.h"
#include "tarnel/filesystem/manager/ismarkedforoffline.h"
#include "tarnel/filesystem/manager/lastusedtimehandler.h"
#include "tarnel/filesystem/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/filesystem/process/processaggregatortestsupport.h"
#include "tarnel/ipc/ipcsendertestsupport.h"
#include "tarnel/util/systemclock.h"
#include "tarnel/util/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// A pruner whose runs do nothing, so pruning adds no work to the measured time.
class IdlePruner : public BaseFolderPruner {
 public:
  using BaseFolderPruner::BaseFolderPruner;
  void startFolderPruning() override {}
  void pruneFolders() override {}
};

// The sync application as far as creations reach it: events and metrics are dropped.
class QuietIpcSender : public test::NullIpcSender {
 public:
  void newEvent(const FileLevelEvent&) override {}
  void sendMetric(const MetricData&) override {}
  void sendMetricForItemType(ItemType::type, const MetricData&) override {}
  void sendMetricForInode(InodeId, ItemType::type, const MetricData&) override {}
};

// Writes files named by prefix and index, such as raw-0 to raw-2 for three files, and returns
// their paths in that order. Each stream is a temporary that closes at the end of its statement,
// so the contents are written out before anyone moves the file. Both calls are made outside the
// timed sections.
std::vector<fs::path> stage(const fs::path& folder, const std::string& prefix, int files,
                            const std::string& bytes) {
  fs::create_directories(folder);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(folder / (prefix + std::to_string(i)));
    std::ofstream(paths.back().string(), std::ios::binary) << bytes;
  }
  return paths;
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;
  namespace fs = boost::filesystem;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t bytesPerFile = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
  const std::string bytes(bytesPerFile, 'k');

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/fpelocaldatamanager_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root(pattern);
  // Staged files share the root directory with their destinations, which lets the raw loop move
  // them by a plain rename.
  const fs::path temporary = root / "tmp";

  QuietIpcSender ipc;
  test::FpeCacheBench bench(root, ipc);
  // Must match the folder the items are staged in, since a creation's content path is checked
  // against the domain's temporary directory.
  bench.domain.setTemporaryDirectory(temporary);
  ExitSignal& exitSignal = bench.exitSignal;
  ManualSystemClock& clock = bench.clock;
  CheckableMutex& engineMutex = bench.engineMutex;
  test::RecordingDownloader& downloader = bench.downloader;
  CacheFreeSpaceCheckerForwarder& forwarder = bench.forwarder;
  const std::shared_ptr<MacCounterMaintainer>& counters = bench.counters;
  CheckableMutexLock& lock = bench.lock;
  FpeDatabase& database = bench.database;
  FileTreeManager& tree = bench.tree;
  IsMarkedForOffline& isMarkedForOffline = bench.isMarkedForOffline;
  ItemTracker& itemTracker = bench.itemTracker;
  auto& cache = bench.cache;
  FpeShieldDisabledDownloadsTracker shieldTracker;
  FpeFleFactory factory(*cache, counters, isMarkedForOffline, shieldTracker);
  FpeFleSender fleSender(factory, *cache, database, ipc);
  FpeDataModificationHandler handler(database, *cache, tree, factory, fleSender, ipc, exitSignal, engineMutex,
                                     clock, "instance");
  test::IdleProcessAggregator processes;
  FolderFetcher folderFetcher(ipc, 0, exitSignal, clock, processes, tree, boost::chrono::seconds(300));
  LastUsedTimeHandler lastUsedTimeHandler(database, clock, tree, engineMutex, exitSignal);
  BackgroundCache backgroundCache(root / "background", downloader, forwarder);
  // The change log starts out empty.
  WorkingSetChangeTracker workingSetChangeTracker(counters, {});
  auto markForOfflineHandler = std::make_unique<FpeMarkForOfflineHandler>(
      database, tree, folderFetcher, downloader, *cache, backgroundCache, ipc, engineMutex, exitSignal,
      isMarkedForOffline, handler, workingSetChangeTracker, itemTracker);
  auto pruner = std::make_unique<IdlePruner>(ipc, database, clock, lastUsedTimeHandler, tree, handler,
                                             engineMutex, exitSignal, FolderPrunerConfiguration{});
  DeleteTombstoneManager deleteTombstoneManager(tree, {}, {});
  auto reuploadedItemsTracker = std::make_unique<FpeReuploadedItemsTracker>(
      database, AdditionalReuploaderHeuristicData{}, exitSignal, ipc, clock);
  ReimportTracker reimportTracker(database, clock, ipc);
  // The objects above are set up with the engine mutex held. It has to be released before the
  // measurements, because itemCreated takes it for each item and the raw loop takes it as well.
  lock.unlock();
  auto manager = std::make_unique<FpeLocalDataManager>(
      ipc, *cache, tree, factory, fleSender, engineMutex, folderFetcher, handler, database, clock, exitSignal,
      lastUsedTimeHandler, *markForOfflineHandler, *pruner, backgroundCache, nullptr, workingSetChangeTracker,
      deleteTombstoneManager, counters, isMarkedForOffline, *reuploadedItemsTracker, reimportTracker);

  // The raw limit: the same renames, and per item one transaction inserting as many rows as a
  // creation writes (node, cache record, creation record, event).
  lock.lock();
  // The table lives in the manager's own database, so both measurements go through the same
  // connection and its settings.
  database.connection().exec("CREATE TABLE benchRows (id INTEGER PRIMARY KEY, name TEXT, value BLOB)");
  lock.unlock();
  const std::vector<fs::path> rawStaged = stage(temporary / "raw", "raw-", files, bytes);
  fs::create_directories(root / "renamed");
  const double raw = test::seconds([&] {
    // Taken once for the whole loop, whereas itemCreated locks anew for each item. That cost
    // therefore counts towards the creations and not towards the raw limit.
    CheckableMutexLock rawLock(engineMutex);
    for (int i = 0; i < files; ++i) {
      fs::rename(rawStaged[static_cast<std::size_t>(i)], root / "renamed" / std::to_string(i));
      // One transaction per item mirrors the single unit of work of a creation. Batching several
      // items into one would raise the raw rate and make the ratio meaningless.
      TransactionsOnThread transaction(database);
      for (int row = 0; row < 4; ++row) {
        // Prepared afresh for each row, so the raw time includes preparing the statement four
        // times per item.
        io::sqlite::stmt insert(database.connection(), "INSERT INTO benchRows (name, value) VALUES (?, ?)");
        // Each row carries 160 bytes of one letter, from 'a' for row 0 to 'd' for row 3. Like the
        // name, the value has to outlive the step.
        const std::string value(160, static_cast<char>('a' + row));
        // Bound by reference: the name must live until the step.
        const std::string name = rawStaged[static_cast<std::size_t>(i)].filename().string();
        insert.bind().text_ref(1, name).text_ref(2, value);
        insert.step();
      }
      transaction.commit();
    }
  });

  const std::vector<fs::path> staged = stage(temporary / "items", "item-", files, bytes);
  const double created = test::seconds([&] {
    for (int i = 0; i < files; ++i) {
      FpeNodeMetadata request;
      request.__set_inodeId(0);
      // The identifier must differ per item. A repeated one would find the earlier creation
      // record, and the request would be handled as a change to that item instead of a new
      // creation.
      request.__set_systemId("sys-" + std::to_string(i));
      request.__set_type(ItemType::FILE);
      // Distinct names keep the merge check from finding a file at the same path. With a repeated
      // name and non-empty contents, the missing checksum would make the creation throw.
      request.__set_name("file-" + std::to_string(i));
      // Has to be the root folder, because the check after the run counts the root's children.
      request.__set_parentId(2);
      request.__set_createdAtTimestamp(1000);
      request.__set_modifiedAtTimestamp(1000);
      request.__set_size(static_cast<std::int64_t>(bytesPerFile));
      request.__set_contentPath(staged[static_cast<std::size_t>(i)].string());
      manager->itemCreated(request);
    }
  });

  lock.lock();
  const std::size_t children = tree.getFileTree().getRootFolder()->getChildrenCount();
  lock.unlock();
  // Guards against printing a rate for requests that returned without creating anything, which
  // itemCreated permits for some types.
  if (children != static_cast<std::size_t>(files)) {
    std::fprintf(stderr, "created %zu items instead of %d\n", children, files);
    return 1;
  }
  std::printf("%d files of %zu bytes\n", files, bytesPerFile);
  std::printf("raw rename + 4-row transaction: %9.0f items/s\n", files / raw);
  std::printf("itemCreated:                    %9.0f items/s\n", files / created);
  // Both values are durations, so this tells how many times longer a creation takes. For 10000
  // files, 2 seconds raw and 5 seconds created print 5000 and 2000 items/s and a ratio of 2.50.
  std::printf("ratio (itemCreated / raw): %.2f\n", created / raw);

  // The manager works on the other objects by reference and goes first. The rest follow in the
  // reverse order of their construction, and the cache is gone before its directory is deleted.
  manager.reset();
  reuploadedItemsTracker.reset();
  pruner.reset();
  markForOfflineHandler.reset();
  cache.reset();
  fs::remove_all(root);
  return 0;
}
