// Measures the migration of a large database left by an older program (version 20) to the newest
// version, against a raw pass over the same file in the same run: copying the file and reading
// every node and cache row once. The tree is like a user's drive: folders of about fifty files
// and ten subfolders, a few names that the name rules filter (hidden, temporary and download
// files, office temporary and download folders deep in the tree, a top-level ".TemporaryItems"). Prints each
// round, the rows that the name-judging steps changed (equal on every round and for every program that keeps
// their meaning), min/median/max and whether the target is met.
//
//   migration_bench [nodes, default 200000] [rounds, default 3]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/logging/logger.h"
#include "tarnel/database/basedatabase.h"
#include "tarnel/database/migrationmanager.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTargetSeconds = 4.0;
constexpr int kFilesPerFolder = 50;
constexpr int kSubfoldersPerFolder = 10;

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fileName(std::int64_t n) {
  switch (n % 100) {
    case 0:
      return ".hidden" + std::to_string(n);
    case 1:
      return "~$Budget " + std::to_string(n) + ".xlsx";
    case 2:
      return "download " + std::to_string(n) + ".tmp";
    case 3:
      return "backup " + std::to_string(n) + ".bak";
    case 4:
      return "Clip " + std::to_string(n) + ".crdownload";
    default:
      break;
  }
  static const char* const kinds[] = {"Document %lld.docx", "IMG_%04lld.JPG",
                                      "notes-%lld.txt",     "Quarterly report %lld final.pdf",
                                      "data_%lld.csv",      "Slides %lld.pptx"};
  char name[96];
  std::snprintf(name, sizeof name, kinds[n % 6], static_cast<long long>(n));
  return name;
}

// Folders that the rules filter lie deep in the tree, where such folders hold a few items.
std::string folderName(std::int64_t n, int depth) {
  if (depth >= 3) {
    switch (n % 97) {
      case 5:
        return "Memo.docx.sb-" + std::to_string(10000000 + n % 90000000) + "-a1b2c3";
      case 6:
        return "site " + std::to_string(n) + ".download";
      case 7:
        return ".TemporaryItems";  // filters only at the top level
      default:
        break;
    }
  }
  return "Folder " + std::to_string(n);
}

// A database at version 20 with `nodes` nodes; every file has a cache row.
void createDatabase(const std::string& path, const std::filesystem::path& logs, std::int64_t nodes) {
  kiv::io::sqlite::db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("PRAGMA synchronous = OFF");
  kiv::MigrationManager(db, logs.string(), true, 20);
  db.exec("BEGIN");
  kiv::io::sqlite::stmt node(
      db,
      "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
      "conflictCopy, inodeId, lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot) VALUES "
      "(?, ?, 420, ?, 1600000000, 1600000100, 1600000200, 501, 20, ?, 0, ?, 0, ?, 1600000300, 0, 0, 0)");
  kiv::io::sqlite::stmt cache(db,
                              "INSERT INTO cachefiles (touchSequence, cacheDataId, dirtyData, size, "
                              "sizeAtLastConsistentState, intervals, inodeId) VALUES (?, ?, 0, ?, 0, '', ?)");
  const std::string noXattrs = kiv::migrationutils::writeXattrs({});
  const auto insert = [&](std::int64_t inode, std::int64_t parent, const std::string& name, bool isFile) {
    node.reset();
    node.bind()
        .int64(1, isFile ? 1 : 0)
        .int64(2, parent)
        .text(3, name)
        .text(4, noXattrs)
        .int64(5, isFile ? 0 : 1)
        .int64(6, inode);
    node.step();
    if (isFile) {
      cache.reset();
      cache.bind()
          .int64(1, inode)
          .text(2, "c" + std::to_string(inode))
          .int64(3, 4096 + inode)
          .int64(4, inode);
      cache.step();
    }
  };
  insert(2, 0, "", false);
  std::int64_t next = 3;
  std::deque<std::pair<std::int64_t, int>> folders{{2, 0}};  // breadth first: inode, depth
  while (next - 2 < nodes && !folders.empty()) {
    const auto [folder, depth] = folders.front();
    folders.pop_front();
    for (int i = 0; i < kSubfoldersPerFolder && next - 2 < nodes; ++i) {
      const std::int64_t inode = next++;
      insert(inode, folder, folderName(inode, depth + 1), false);
      folders.emplace_back(inode, depth + 1);
    }
    for (int i = 0; i < kFilesPerFolder && next - 2 < nodes; ++i) {
      const std::int64_t inode = next++;
      insert(inode, folder, fileName(inode), true);
    }
  }
  // The system's own temporary folder at the top level, with a few files.
  const std::int64_t temporaryItems = next++;
  insert(temporaryItems, 2, ".TemporaryItems", false);
  for (int i = 0; i < 20; ++i) {
    const std::int64_t inode = next++;
    insert(inode, temporaryItems, "Untitled " + std::to_string(i) + ".rtf", true);
  }
  db.exec("COMMIT");
}

std::int64_t count(kiv::io::sqlite::db& db, const char* sql) {
  kiv::io::sqlite::stmt statement(db, sql);
  return statement.step() ? statement.read().int64(0) : -1;
}

// The raw pass: every node and cache row read once.
std::int64_t readEveryRow(kiv::io::sqlite::db& db) {
  std::int64_t bytes = 0;
  for (const char* sql : {"SELECT inodeId, parentInodeId, name, xattrs FROM fsnodes",
                          "SELECT inodeId, size, sizeAtLastConsistentState FROM cachefiles"}) {
    kiv::io::sqlite::stmt statement(db, sql);
    while (statement.step()) {
      auto row = statement.read();
      bytes += row.int64(0) + static_cast<std::int64_t>(row.text(2).size());
    }
  }
  return bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nodes = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  kiv::logging::detail::setEnabledLevel(std::getenv("MIGRATION_BENCH_LOG") ? kiv::logging::Level::info
                                                                           : kiv::logging::Level::warning);

  char folderTemplate[] = "/tmp/migration_bench.XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder(folderTemplate);
  const std::filesystem::path logs = folder / "logs";
  std::filesystem::create_directories(logs);
  const std::filesystem::path original = folder / "v20.db";
  const std::filesystem::path work = folder / "tarnelfs.db";
  std::printf("creating %lld nodes at version 20...\n", static_cast<long long>(nodes));
  std::fflush(stdout);
  createDatabase(original.string(), logs, nodes);

  std::vector<double> migrations;
  std::vector<double> raws;
  std::int64_t filled = -1;
  std::int64_t marked = -1;
  bool sameRows = true;
  for (int round = 0; round < rounds; ++round) {
    raws.push_back(seconds([&] {
      std::filesystem::copy_file(original, work, std::filesystem::copy_options::overwrite_existing);
      kiv::io::sqlite::db db(work.string(), kiv::BaseDatabase::kConnectionFlags);
      readEveryRow(db);
    }));
    std::filesystem::copy_file(original, work, std::filesystem::copy_options::overwrite_existing);
    const double migration = seconds([&] {
      // The engine migrates on its own connection, opened so.
      kiv::io::sqlite::db db(work.string(), kiv::BaseDatabase::kConnectionFlags);
      kiv::MigrationManager(db, logs.string(), true);
    });
    migrations.push_back(migration);
    kiv::io::sqlite::db db(work.string(), SQLITE_OPEN_READWRITE);
    const std::int64_t roundFilled =
        count(db, "SELECT count(*) FROM cachefiles WHERE sizeAtLastConsistentState <> 0");
    const std::int64_t roundMarked = count(db, "SELECT count(*) FROM fpefsnodes WHERE uploadingError <> 0");
    if (round > 0 && (roundFilled != filled || roundMarked != marked)) {
      sameRows = false;
    }
    filled = roundFilled;
    marked = roundMarked;
    std::printf("round %d: migration %.2f s, raw pass %.3f s (%.1fx)\n", round + 1, migration, raws.back(),
                migration / raws.back());
    std::fflush(stdout);
  }
  std::printf("rows changed by name: %lld sizes filled (step 37), %lld nodes marked (step 66)%s\n",
              static_cast<long long>(filled), static_cast<long long>(marked),
              sameRows ? "" : " -- NOT THE SAME ON EVERY ROUND");
  const double best = *std::min_element(migrations.begin(), migrations.end());
  const double mid = median(migrations);
  const double worst = *std::max_element(migrations.begin(), migrations.end());
  std::printf(
      "migration v20 -> v%d of %lld nodes: min %.2f s, median %.2f s, max %.2f s; %.1fx the raw pass\n",
      kiv::MigrationManager::latestVersion(), static_cast<long long>(nodes), best, mid, worst,
      mid / median(raws));
  std::printf("target: median <= %.1f s with the same rows: %s\n", kTargetSeconds,
              mid <= kTargetSeconds && sameRows ? "met" : "not met");
  std::filesystem::remove_all(folder);
  return 0;
}
