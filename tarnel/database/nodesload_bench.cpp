// Measures the start-up load of the drive against a plain SQLite scan of the same rows, in the
// same run, on a database of 1,000,000 nodes in which every file has a cache row: first the node
// table's load with the tree built from it, then the engine's whole start-up load (counters,
// nodes, cache-file records checked against the cache folder, stored events and the extension's
// bookkeeping) with the tree built from its result. Prints rows per second, the ratio of each
// round's load to the scan just before it (min, median and max over the rounds; the median is
// held against the target) and the peak memory per node. Each load starts on memory taken fresh
// from the system, as in a new engine process.
//
//   nodesload_bench [nodes, default 1000000] [rounds, default 5]
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "sync_types.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/database/migrationmanager.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/database/tables/macfsnodestable.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/systemclock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFoldersPerTopFolder = 100;
constexpr int kColumns = 27;
constexpr int kCacheFileColumns = 7;
// One file in this many has its data file in the cache folder (downloaded); the others' rows
// record nothing downloaded, as for files only listed so far.
constexpr std::int64_t kDownloadedEvery = 10;
constexpr std::int64_t kFileSize = 40000;
// What the load may cost against its scan, and in memory per node without and with the cache
// records.
constexpr double kLoadRatioTarget = 1.8;
constexpr double kFullRatioTarget = 3.0;
constexpr std::int64_t kBytesPerNodeTarget = 300;
constexpr std::int64_t kFullBytesPerNodeTarget = 450;

// The load only builds records: nothing is downloaded or written.
class IdleDownloader : public kiv::Downloader {
 public:
  std::uint64_t scheduleDownload(const kiv::ScheduleDownloadParams&) override { return 0; }
  bool cancelDownload(kiv::InodeId, bool) override { return false; }
  kiv::InodeId getInodeIdFromRequestId(std::uint64_t) const override { return kiv::InodeId(); }
  std::size_t removeRequest(std::uint64_t) override { return 0; }
  bool clearOnDemandDownload(std::uint64_t) override { return false; }
  bool isNonMfoUpdateDownloadInProgress(kiv::InodeId) const override { return false; }
  bool isMfoUpdateDownloadInProgress(kiv::InodeId) const override { return false; }
  std::unordered_set<DownloadReason::type> getDownloadType(std::uint64_t) const override { return {}; }
};

class AnySpace : public kiv::CacheFreeSpaceChecker {
 public:
  bool canWriteToCache(std::uint64_t) override { return true; }
};

// A cache data id of the length the cache gives its ids.
std::string cacheDataId(std::int64_t inode) {
  char id[64];
  std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(inode),
                static_cast<unsigned long long>((inode * 2654435761ULL) & 0xffffffffffffULL));
  return id;
}

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Makes the peak resident size start again from the current one, after handing back to the
// system what earlier rounds freed, so that a load cannot hide its memory in their leftovers.
void resetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A tree like a user's drive: top folders of subfolders, files spread evenly over the
// subfolders, names of typical length; one node in a hundred has extended attributes.
void createDatabase(const std::string& path, const std::filesystem::path& cacheDir, std::int64_t nodes) {
  kiv::io::sqlite::db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = OFF");
  kiv::MigrationManager(db, std::filesystem::path(path).parent_path().string(), true);

  const std::string noXattrs = kiv::util::serialization::serialize(kiv::XattrMap());
  const std::string someXattrs =
      kiv::util::serialization::serialize(kiv::XattrMap{{"com.apple.FinderInfo", std::string(32, '\1')}});
  const std::int64_t folders = std::max<std::int64_t>(1, nodes / 1000);
  const std::int64_t topFolders = std::max<std::int64_t>(1, folders / kFoldersPerTopFolder);

  kiv::io::sqlite::transaction transaction(db);
  kiv::io::sqlite::stmt node(
      db,
      "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, "
      "folderFetchState, conflictCopy, lastUsedTime, markForOffline, folderFetchTimestamp, "
      "packageRoot, inodeId) VALUES (?, ?, 384, ?, 1600000000, 1650000000, 1650000000, 501, "
      "20, ?, 0, ?, 0, ?, 0, ?, 0, ?)");
  kiv::io::sqlite::stmt fpeNode(
      db,
      "INSERT INTO fpefsnodes (syncAnchor, contentVersion, metadataVersion, isPackageNode, "
      "isLastContentChangeRemote, isLastRenameOrMoveRemote, isExtensionHidden, "
      "isSymlinkNode, uploadingError, inodeId) VALUES (?, 1, 1, 0, ?, 1, 1, 0, 0, ?)");
  kiv::io::sqlite::stmt cacheRow(
      db,
      "INSERT INTO cachefiles (touchSequence, cacheDataId, dirtyData, size, sizeAtLastConsistentState, "
      "intervals, age, inodeId) VALUES (?, ?, 0, ?, ?, ?, ?, ?)");
  kiv::IntervalSet complete;
  complete.add(kiv::Interval::right_open(0, kFileSize));
  const std::string completeIntervals = kiv::util::serialization::serialize(complete);
  const std::string noIntervals = kiv::util::serialization::serialize(kiv::IntervalSet());
  std::filesystem::create_directories(cacheDir);
  auto addCacheRow = [&](std::int64_t inode) {
    const std::string id = cacheDataId(inode);
    const bool downloaded = inode % kDownloadedEvery == 0;
    if (downloaded) {
      // Sparse: the size the check reads, without the blocks.
      const std::filesystem::path data = cacheDir / id;
      std::ofstream(data.string()).close();
      std::filesystem::resize_file(data, kFileSize);
    }
    cacheRow.reset();
    cacheRow.bind()
        .int64(1, inode)
        .text(2, id)
        .int64(3, kFileSize)
        .int64(4, kFileSize)
        .text_ref(5, downloaded ? completeIntervals : noIntervals)
        .int64(6, 1650000000 + inode)
        .int64(7, inode);
    cacheRow.step();
  };
  auto add = [&](std::int64_t inode, std::int64_t parent, bool isFile, const std::string& name) {
    node.reset();
    node.bind()
        .int32(1, isFile ? 1 : 0)
        .int64(2, parent)
        .text(3, name)
        .text_ref(4, inode % 100 == 0 ? someXattrs : noXattrs)
        .int32(5, isFile ? 0 : 1);
    if (isFile) {
      node.bind().null(6).int64(7, 0);
    } else {
      node.bind().int64(6, 1690000000).int64(7, 1680000000);
    }
    node.bind().int64(8, inode);
    node.step();
    fpeNode.reset();
    fpeNode.bind().int64(1, inode);
    if (isFile) {
      fpeNode.bind().int32(2, 1);
    } else {
      fpeNode.bind().null(2);
    }
    fpeNode.bind().int64(3, inode);
    fpeNode.step();
    if (isFile) {
      addCacheRow(inode);
    }
  };

  std::int64_t next = 3;
  add(2, 0, false, "");
  std::vector<std::int64_t> leafFolders;
  for (std::int64_t top = 0; top < topFolders && next < nodes + 2; ++top) {
    const std::int64_t topInode = next++;
    add(topInode, 2, false, "Project folder " + std::to_string(top));
    for (int sub = 0; sub < kFoldersPerTopFolder && next < nodes + 2; ++sub) {
      leafFolders.push_back(next);
      add(next, topInode, false, "Subfolder " + std::to_string(sub) + " of " + std::to_string(top));
      ++next;
    }
  }
  for (std::size_t i = 0; next < nodes + 2; ++i, ++next) {
    add(next, leafFolders[i % leafFolders.size()], true, "Document " + std::to_string(next) + " final.docx");
  }
  kiv::io::sqlite::stmt counter(db, "UPDATE counters SET value=? WHERE key='nextInodeId'");
  counter.bind().int64(1, next);
  counter.step();
  transaction.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The spread of the rounds' ratios. Each round times its scan and then its load back to back, so
// that a busy spell of the machine weighs on both sides of a ratio alike; the median decides.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

Spread spreadOf(std::vector<double> ratios) {
  if (ratios.empty()) {
    return {};
  }
  std::sort(ratios.begin(), ratios.end());
  return {ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

// Reads every column of every row, as the load does, and builds nothing.
std::int64_t plainScan(kiv::io::sqlite::db& db) {
  sqlite3_stmt* statement = nullptr;
  const char* sql =
      "SELECT inodeId, isFile, parentInodeId, permissionBits, name,createdAtTimestamp, modifiedAtTimestamp, "
      "accessedAtTimestamp, uid, gid,xattrs, fileAttributes, folderFetchState, conflictCopy, lastUsedTime, "
      "markForOffline, folderFetchTimestamp, packageRoot, syncAnchor,contentVersion, metadataVersion, "
      "isPackageNode, isLastContentChangeRemote,isLastRenameOrMoveRemote, isExtensionHidden, isSymlinkNode, "
      "uploadingError FROM fsnodes LEFT JOIN fpefsnodes USING(inodeId)";
  sqlite3_prepare_v2(db.handle(), sql, -1, &statement, nullptr);
  std::int64_t rows = 0;
  std::uint64_t checksum = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < kColumns; ++column) {
      if (column == 4 || column == 10) {
        checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column)) +
                    (sqlite3_column_text(statement, column) != nullptr ? 1 : 0);
      } else {
        checksum += static_cast<std::uint64_t>(sqlite3_column_int64(statement, column));
      }
    }
    ++rows;
  }
  sqlite3_finalize(statement);
  if (checksum == 0) {
    std::puts("(empty)");
  }
  return rows;
}

// The cache rows as the load reads them, and the cache folder's listing that it checks them
// against; builds nothing.
std::int64_t plainCacheScan(kiv::io::sqlite::db& db, const std::filesystem::path& cacheDir) {
  std::uint64_t checksum = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cacheDir)) {
    checksum += entry.path().filename().native().size();
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(
      db.handle(),
      "SELECT inodeId, cacheDataId, dirtyData, size, sizeAtLastConsistentState, intervals, age FROM "
      "cachefiles order by touchSequence",
      -1, &statement, nullptr);
  std::int64_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < kCacheFileColumns; ++column) {
      if (column == 1 || column == 5) {
        checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column)) +
                    (sqlite3_column_text(statement, column) != nullptr ? 1 : 0);
      } else {
        checksum += static_cast<std::uint64_t>(sqlite3_column_int64(statement, column));
      }
    }
    ++rows;
  }
  sqlite3_finalize(statement);
  if (checksum == 0) {
    std::puts("(empty)");
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nodes = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  kiv::logging::detail::setEnabledLevel(kiv::logging::Level::warning);

  char folderTemplate[] = "/tmp/nodesload_bench.XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder(folderTemplate);
  const std::string path = (folder / "tarnelfs.db").string();
  const std::filesystem::path cacheDir = folder / "cache";
  std::printf("creating %lld nodes...\n", static_cast<long long>(nodes));
  std::fflush(stdout);
  const double created = seconds([&] { createDatabase(path, cacheDir, nodes); });
  std::printf("created in %.1f s (%.0f MiB file)\n", created,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));

  double bestScan = 1e9;
  double bestLoad = 1e9;
  std::vector<double> loadRatios;
  std::int64_t bytesPerNode = 0;
  std::size_t loadedNodes = 0;
  {
    // Opened as the engine opens its connection, for both contenders.
    kiv::io::sqlite::db db(path, kiv::BaseDatabase::kConnectionFlags);
    plainScan(db);  // warms the operating system's file cache for both contenders
    for (int round = 0; round < rounds; ++round) {
      std::int64_t rows = 0;
      const double scanned = seconds([&] { rows = plainScan(db); });
      bestScan = std::min(bestScan, scanned);

      auto counters = std::make_shared<kiv::MacCounterMaintainer>();
      std::unique_ptr<kiv::FileTree> tree;
      resetPeakMemory();
      const std::int64_t rssBefore = statusBytes("VmRSS");
      const double loaded = seconds([&] {
        kiv::InodeIdToFSNodeMap map;
        kiv::MacFSNodesTable(db).deserialize(map);
        tree = std::make_unique<kiv::FileTree>(counters, map);
      });
      bestLoad = std::min(bestLoad, loaded);
      loadRatios.push_back(loaded / scanned);
      const std::int64_t peak = statusBytes("VmHWM");
      loadedNodes = tree->getTotalNodes();
      if (round == 0) {
        bytesPerNode = (peak - rssBefore) / static_cast<std::int64_t>(loadedNodes);
      }
      if (static_cast<std::int64_t>(loadedNodes) != rows) {
        std::printf("mismatch: %zu nodes loaded, %lld rows scanned\n", loadedNodes,
                    static_cast<long long>(rows));
        return 1;
      }
      tree.reset();
    }
  }

  // The engine's whole start-up load, on the database object the engine opens.
  double bestFullScan = 1e9;
  double bestFullLoad = 1e9;
  std::vector<double> fullRatios;
  std::int64_t fullBytesPerNode = 0;
  std::size_t loadedRecords = 0;
  {
    kiv::ManualSystemClock clock;
    kiv::ExitSignal exitSignal;
    kiv::CheckableMutex mutex;
    IdleDownloader downloader;
    AnySpace space;
    const auto dependencies =
        std::make_shared<kiv::CacheFileDependencies>(cacheDir.string(), downloader, space, exitSignal, clock);
    auto counters = std::make_shared<kiv::MacCounterMaintainer>();
    kiv::FpeDatabase database(counters, path, (folder / "logs").string(), clock, false, exitSignal, mutex);
    plainCacheScan(database.connection(), cacheDir);
    for (int round = 0; round < rounds; ++round) {
      std::int64_t nodeRows = 0;
      std::int64_t cacheRows = 0;
      const double scanned = seconds([&] {
        nodeRows = plainScan(database.connection());
        cacheRows = plainCacheScan(database.connection(), cacheDir);
      });
      bestFullScan = std::min(bestFullScan, scanned);

      std::unique_ptr<kiv::FpeDeserializedData> data;
      std::unique_ptr<kiv::FileTree> tree;
      resetPeakMemory();
      const std::int64_t rssBefore = statusBytes("VmRSS");
      const double loaded = seconds([&] {
        data = std::make_unique<kiv::FpeDeserializedData>(
            database.deserializeAndGenerateFlesIfNecessary(dependencies));
        tree = std::make_unique<kiv::FileTree>(counters, data->nodes);
      });
      bestFullLoad = std::min(bestFullLoad, loaded);
      fullRatios.push_back(loaded / scanned);
      const std::int64_t peak = statusBytes("VmHWM");
      loadedRecords = data->cacheFiles.size();
      if (round == 0) {
        fullBytesPerNode = (peak - rssBefore) / static_cast<std::int64_t>(tree->getTotalNodes());
      }
      if (static_cast<std::int64_t>(tree->getTotalNodes()) != nodeRows ||
          static_cast<std::int64_t>(loadedRecords) != cacheRows || !data->fles.empty()) {
        std::printf(
            "mismatch: %zu nodes and %zu records loaded, %zu events made; %lld and %lld rows scanned\n",
            tree->getTotalNodes(), loadedRecords, data->fles.size(), static_cast<long long>(nodeRows),
            static_cast<long long>(cacheRows));
        return 1;
      }
      tree.reset();
      data.reset();
    }
  }
  std::filesystem::remove_all(folder);

  const double n = static_cast<double>(loadedNodes);
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  const Spread load = spreadOf(loadRatios);
  const Spread full = spreadOf(fullRatios);
  const double loadRatio = load.median;
  const double fullRatio = full.median;
  std::printf("plain scan: %.3f s, %.0f rows/s (best of %d)\n", bestScan, n / bestScan, rounds);
  std::printf("tree load:  %.3f s, %.0f nodes/s (best of %d)\n", bestLoad, n / bestLoad, rounds);
  std::printf(
      "ratio load/scan, each round's load to its own scan: min %.2f, median %.2f, max %.2f "
      "(target: median <= %.1f, %s)\n",
      load.min, load.median, load.max, kLoadRatioTarget, verdict(loadRatio <= kLoadRatioTarget));
  std::printf("peak memory: %lld bytes per node (target <= %lld, %s)\n", static_cast<long long>(bytesPerNode),
              static_cast<long long>(kBytesPerNodeTarget), verdict(bytesPerNode <= kBytesPerNodeTarget));
  std::printf("full start-up, %zu cache rows (1 in %lld downloaded):\n", loadedRecords,
              static_cast<long long>(kDownloadedEvery));
  std::printf("plain scan of nodes and cache rows: %.3f s\n", bestFullScan);
  std::printf("start-up load with tree:           %.3f s, %.0f nodes/s\n", bestFullLoad, n / bestFullLoad);
  std::printf(
      "ratio start-up load/scan, each round's load to its own scan: min %.2f, median %.2f, max %.2f "
      "(target: median <= %.1f, %s)\n",
      full.min, full.median, full.max, kFullRatioTarget, verdict(fullRatio <= kFullRatioTarget));
  std::printf("peak memory of the start-up load: %lld bytes per node (target <= %lld, %s)\n",
              static_cast<long long>(fullBytesPerNode), static_cast<long long>(kFullBytesPerNodeTarget),
              verdict(fullBytesPerNode <= kFullBytesPerNodeTarget));
  return 0;
}
