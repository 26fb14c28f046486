// Measures the start-up load of the drive's tree (the node table's load and the tree built
// from it) against a plain SQLite scan of the same rows, in the same run, on a database of
// 1,000,000 nodes. Prints nodes per second, the ratio of the two and the peak memory per node.
//
//   nodesload_bench [nodes, default 1000000] [rounds, default 3]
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

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "tarnel/database/migrationmanager.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/database/tables/macfsnodestable.h"
#include "tarnel/filesystem/filetree/filetree.h"
#include "tarnel/filesystem/filetree/fsnode/macfsnode.h"
#include "tarnel/filesystem/filetree/maccountermaintainer.h"
#include "tarnel/util/serialization.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFoldersPerTopFolder = 100;
constexpr int kColumns = 27;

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

// Makes the peak resident size start again from the current one.
void resetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A tree like a user's drive: top folders of subfolders, files spread evenly over the
// subfolders, names of typical length; one node in a hundred has extended attributes.
void createDatabase(const std::string& path, std::int64_t nodes) {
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
  transaction.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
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

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nodes = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  kiv::logging::detail::setEnabledLevel(kiv::logging::Level::warning);

  char folderTemplate[] = "/tmp/nodesload_bench.XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder(folderTemplate);
  const std::string path = (folder / "tarnelfs.db").string();
  std::printf("creating %lld nodes...\n", static_cast<long long>(nodes));
  std::fflush(stdout);
  const double created = seconds([&] { createDatabase(path, nodes); });
  std::printf("created in %.1f s (%.0f MiB file)\n", created,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));

  double bestScan = 1e9;
  double bestLoad = 1e9;
  std::int64_t bytesPerNode = 0;
  std::size_t loadedNodes = 0;
  {
    kiv::io::sqlite::db db(path, SQLITE_OPEN_READWRITE);
    plainScan(db);  // warms the operating system's file cache for both contenders
    for (int round = 0; round < rounds; ++round) {
      std::int64_t rows = 0;
      bestScan = std::min(bestScan, seconds([&] { rows = plainScan(db); }));

      auto counters = std::make_shared<kiv::MacCounterMaintainer>();
      std::unique_ptr<kiv::FileTree> tree;
      const std::int64_t rssBefore = statusBytes("VmRSS");
      resetPeakMemory();
      bestLoad = std::min(bestLoad, seconds([&] {
                            kiv::InodeIdToFSNodeMap map;
                            kiv::MacFSNodesTable(db).deserialize(map);
                            tree = std::make_unique<kiv::FileTree>(counters, map);
                          }));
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
  std::filesystem::remove_all(folder);

  const double n = static_cast<double>(loadedNodes);
  std::printf("plain scan: %.3f s, %.0f rows/s\n", bestScan, n / bestScan);
  std::printf("tree load:  %.3f s, %.0f nodes/s\n", bestLoad, n / bestLoad);
  std::printf("ratio load/scan: %.2f (target <= 3)\n", bestLoad / bestScan);
  std::printf("peak memory: %lld bytes per node (target < 400)\n", static_cast<long long>(bytesPerNode));
  return 0;
}
