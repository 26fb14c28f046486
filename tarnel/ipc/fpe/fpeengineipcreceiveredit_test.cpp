// Remote edits, deletes and copies of the File Provider receiver, over a real tarnelfs.db and
// real cache files, with the system's download status and the domain's evictions scripted.
#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using std::chrono::milliseconds;

// The system's download status per inode (NotDownloaded unless scripted); the inodes in
// `failing` make the query itself fail. Records the time-outs it is given.
class EditScriptedFpeUtils : public FpeUtils {
 public:
  // The time-out is recorded before a scripted failure is thrown, so even a failing query leaves a
  // trace. An empty `timeouts` therefore means that the status was not asked for at all, and the
  // tests rely on that to show that an edit stopped, or took another road, before the query.
  DownloadStatus getOnDiskDownloadStatusForFile(InodeId inodeId, const milliseconds& timeout) override {
    std::lock_guard<std::mutex> guard(mutex);
    timeouts.push_back(timeout);
    if (failing.count(inodeId) != 0) {
      KIV_THROW(FpeFileDownloadStatusErrorException() << exceptionInodeIdObject(inodeId.get()));
    }
    // Looked up with find, not operator[], so that asking about an unscripted inode adds no entry
    // to `statuses`.
    const auto found = statuses.find(inodeId);
    return found != statuses.end() ? found->second : DownloadStatus::NotDownloaded;
  }

  // Taken only inside the query. The tests fill and read the containers directly, so they do it
  // before or after the engine calls.
  std::mutex mutex;
  std::map<InodeId, DownloadStatus> statuses;
  std::set<InodeId> failing;
  std::vector<milliseconds> timeouts;
};

// The evictions of EvictionRecordingDomain, and the waits for changes below a folder.
class WaitRecordingDomain : public test::EvictionRecordingDomain {
 public:
  // Only notes the call and returns at once, so a test does not spend the time-out it is given.
  // The entries keep the order of the calls.
  void waitForChangesOnItemsBelow(InodeId inodeId, milliseconds timeout) override {
    waits.emplace_back(inodeId, timeout);
  }
  std::vector<std::pair<InodeId, milliseconds>> waits;
};

// Reaches the deletion shared with the prune handler.
struct DeleteAccess : FpeEngineIpcReceiver {
  // A protected member can be named from outside only through a derived class. The pointer still
  // belongs to the class that declares the member, so it is applied to the ordinary engine() with
  // `.*`, and no DeleteAccess object is made.
  static auto impl() { return &DeleteAccess::deleteItemImpl; }
};

// The tests work with Boost paths while readFile takes a standard one; the path crosses over as a
// string.
std::string contentsOf(const fs::path& path) {
  return test::readFile(std::filesystem::path(path.string()));
}

// Made before the receiver and gone after it.
struct SystemDoubles {
  WaitRecordingDomain systemDomain;
  EditScriptedFpeUtils utils;
};

// The order of the bases matters. They are built from left to right and destroyed in reverse, so
// the doubles exist before the fixture that is handed their addresses and outlive it. As plain
// members of this class they would be destroyed before the fixture base.
class FpeEngineIpcReceiverEditTest : public ::testing::Test,
                                     protected SystemDoubles,
                                     protected test::FpeEngineIpcReceiverFixture {
 protected:
  FpeEngineIpcReceiverEditTest() {
    // The domain needs the mutex in order to note, for each eviction, whether it was held; the
    // eviction test reads that from `engineMutexHeld`. It is set before the engine that will use
    // the domain is built.
    systemDomain.engineMutex = &engineMutex;
    buildEngine(&systemDomain, &utils);
  }

  // Takes the name, path, inode and parent from the node itself, so an edit made with the result
  // changes only the size, times, type and checksum. The file must have a parent, since the parent
  // is dereferenced.
  static NodeMetadata metadataFor(const FSFilePtr& file, std::int64_t size, std::int64_t modified,
                                  ItemType::type type = ItemType::FILE) {
    NodeMetadata metadata;
    metadata.__set_name(file->getName().string());
    metadata.__set_vpath(file->getLocalPath().string());
    metadata.__set_type(type);
    metadata.__set_inodeId(file->getInodeId().toIpc());
    metadata.__set_parentId(file->getParent()->getInodeId().toIpc());
    metadata.__set_size(size);
    metadata.__set_createdAtTimestamp(modified - 100);
    metadata.__set_modifiedAtTimestamp(modified);
    metadata.__set_isLocked(false);
    // The checksum follows from the size: 11 gives "sum-11", the same text the background download
    // test reports for its 11 bytes. Changing the pattern here means changing it there.
    metadata.__set_checksum("sum-" + std::to_string(size));
    return metadata;
  }

  // The file's cache data file holds `contents`.
  void writeCachedContents(const FSFilePtr& file, const std::string& contents) {
    CheckableMutexLock lock(engineMutex);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, while
    // the mutex is still held. Binary mode and a std::string keep each byte, including a null in
    // the middle, which the copy test needs.
    std::ofstream(cache->getCacheFilePath(*file).string(), std::ios::binary) << contents;
  }

  std::string value(const std::string& sql) { return dbtest::scalar(database->connection(), sql); }
  // The count comes back as text, so callers compare it with "0" or "1". The table name is pasted
  // into the statement as it stands.
  std::string rowCount(const std::string& table, InodeId inodeId) {
    return value("SELECT COUNT(*) FROM " + table + " WHERE inodeId=" + std::to_string(inodeId.get()));
  }
  // Keeps order and repeats: two deletions below one folder give that folder's inode twice.
  std::vector<std::uint64_t> signalled() { return extension().domain->signalledInodes(); }
};

// The file starts with old bytes in its cache and a last change marked as local, so both resets
// can be seen. After an edit to 42 bytes the cache reports size 42 but holds no interval: the new
// size is known, the new bytes are not here yet.
TEST_F(FpeEngineIpcReceiverEditTest, EditWritesTheMetadataResetsTheCacheAndAnnouncesWithoutAnEvent) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("a.txt", docs);
  writeCachedContents(file, "old");
  {
    CheckableMutexLock lock(engineMutex);
    // Set to false first, so that the true expected below can only come from the edit.
    file->setIsLastContentChangeRemote(false);
  }

  NodeMetadata result;
  engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 42, 1700000000));

  EXPECT_EQ(result.inodeId, file->getInodeId().toIpc());
  EXPECT_EQ(result.modifiedAtTimestamp, 1700000000);
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_EQ(cache->getSize(*file), 42U);
    EXPECT_TRUE(cache->getCacheFile(*file).getIntervals().empty());
    EXPECT_TRUE(file->getIsLastContentChangeRemote());
    EXPECT_FALSE(file->getIsPackageNode());
  }
  // The size is checked in the row as well as in the cache object above, because the two must
  // change together.
  EXPECT_EQ(value("SELECT size FROM cachefiles WHERE inodeId=" + std::to_string(file->getInodeId().get())),
            "42");
  EXPECT_EQ(value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" +
                  std::to_string(file->getInodeId().get())),
            "1700000000");
  // The whole table must stay empty: the edit is announced by a signal to the folder, not by a row
  // here.
  EXPECT_EQ(value("SELECT COUNT(*) FROM fles"), "0");
  // Comparing the whole list allows exactly one signal, for the parent folder and not for the file
  // itself.
  EXPECT_EQ(signalled(), std::vector<std::uint64_t>{docs->getInodeId().get()});
  // Not downloaded in the system: nothing to evict.
  EXPECT_TRUE(systemDomain.evicted.empty());
  // The status is asked once, with a limit of five seconds, even though the answer leads to no
  // eviction.
  EXPECT_EQ(utils.timeouts, std::vector<milliseconds>{milliseconds(5000)});
}

// 0 current and 1 downloaded are on disk and evicted; 2 not downloaded, 3 no status and 4 a
// status that could not be read leave the system's copy alone.
TEST_F(FpeEngineIpcReceiverEditTest, DownloadStatusDecidesTheEvictionAndTheWaitOnTheParent) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const struct {
    DownloadStatus status;
    bool evicted;
  } rows[] = {{DownloadStatus::Current, true},
              {DownloadStatus::Downloaded, true},
              {DownloadStatus::NotDownloaded, false},
              {DownloadStatus::NoStatus, false},
              {DownloadStatus::Unknown, false}};
  for (const auto& row : rows) {
    // The enum's number runs through the whole row. Downloaded is 1, so its file is "f1", its new
    // time is 1700000001 and its log line ends in "download status: 1".
    const int number = static_cast<int>(row.status);
    SCOPED_TRACE(number);
    const FSFilePtr file = extension().addFile("f" + std::to_string(number), docs);
    utils.statuses[file->getInodeId()] = row.status;
    // One domain serves all rows and its records pile up, so these two lists are emptied for each
    // row. `timeouts` and `engineMutexHeld` are not, which is why their last entry is read below.
    systemDomain.evicted.clear();
    systemDomain.waits.clear();

    NodeMetadata result;
    engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 7, 1700000000 + number));

    EXPECT_EQ(result.modifiedAtTimestamp, 1700000000 + number);
    if (row.evicted) {
      EXPECT_EQ(systemDomain.evicted, std::vector<InodeId>{file->getInodeId()});
      EXPECT_EQ(systemDomain.timeouts.back(), milliseconds(5000));
      // The engine mutex must be free while the system evicts. The call may take up to its five
      // seconds, and holding the mutex would block everything else that needs it for as long.
      EXPECT_FALSE(systemDomain.engineMutexHeld.back());
      ASSERT_EQ(systemDomain.waits.size(), 1U);
      // After a successful eviction the wait is on the parent folder, not on the file, and has a
      // five second limit of its own.
      EXPECT_EQ(systemDomain.waits[0], std::make_pair(docs->getInodeId(), milliseconds(5000)));
      EXPECT_EQ(logs.count("Need to evict inodeId: " + fmt::log(*file) +
                           " download status: " + std::to_string(number)),
                1);
    } else {
      // Without an eviction there is nothing to wait for, so the folder must not be waited on
      // either.
      EXPECT_TRUE(systemDomain.evicted.empty());
      EXPECT_TRUE(systemDomain.waits.empty());
      EXPECT_EQ(logs.count("No need to evict inodeId: " + fmt::log(*file) +
                           " download status: " + std::to_string(number)),
                1);
    }
  }
}

// A file kept up to date in the background whose new content is already complete there takes
// that content over: no cache reset, no system eviction, the background record and row go.
TEST_F(FpeEngineIpcReceiverEditTest, EditAdoptsACompleteBackgroundDownload) {
  // Background content is taken over when it is complete and fits the edit. Here "new content" is
  // 11 bytes long and reported as "sum-11", and the edit below announces size 11, from which
  // metadataFor makes the same "sum-11".
  const FSFilePtr file = extension().addFile("kept.txt");
  const std::string contents = "new content";
  {
    CheckableMutexLock lock(engineMutex);
    file->setBackgroundDownloadRequired(true);
    // The steps build on each other: the record is created at its full size, the bytes arrive at
    // offset 0, and only then is the download reported complete. The row stored afterwards uses
    // the data id of that record.
    backgroundCache.createCacheFile(*file, contents.size());
    backgroundCache.receiveRemoteData(*file, ConstBuffer(contents.data(), contents.size()), 0, lock);
    backgroundCache.reportDownloadComplete(*file, "sum-11");
    TransactionsOnThread transactions(*database);
    database->insertBackgroundCacheFile(file->getInodeId(), backgroundCache.getCacheDataId(*file));
    transactions.commit();
  }
  // With this status an ordinary edit would evict the system's copy, so the absence of an eviction
  // below is due to the takeover and not to the status.
  utils.statuses[file->getInodeId()] = DownloadStatus::Current;

  NodeMetadata result;
  engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 11, 1700000000));

  // The system is not even asked for its status when the content is taken over.
  EXPECT_TRUE(utils.timeouts.empty());
  EXPECT_TRUE(systemDomain.evicted.empty());
  CheckableMutexLock lock(engineMutex);
  EXPECT_FALSE(backgroundCache.exists(*file));
  EXPECT_EQ(rowCount("backgroundcachefiles", file->getInodeId()), "0");
  // The cache is complete straight after the edit and its data file has the new bytes, where an
  // ordinary edit would have left it without any interval.
  EXPECT_TRUE(cache->getCacheFile(*file).isCompletelyDownloaded());
  EXPECT_EQ(contentsOf(cache->getCacheFilePath(*file)), contents);
  EXPECT_EQ(value("SELECT size FROM cachefiles WHERE inodeId=" + std::to_string(file->getInodeId().get())),
            "11");
}

// The two files fail at different points: for `unreadable` the status query throws, while `stuck`
// gets a status that calls for eviction and then fails in the eviction itself. Both edits must
// still reach the cache and return the new metadata.
TEST_F(FpeEngineIpcReceiverEditTest, FailingStatusQueryOrEvictionStillEditsAndAnswers) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr unreadable = extension().addFile("unreadable", docs);
  const FSFilePtr stuck = extension().addFile("stuck", docs);
  utils.failing.insert(unreadable->getInodeId());
  utils.statuses[stuck->getInodeId()] = DownloadStatus::Downloaded;
  systemDomain.failing.insert(stuck->getInodeId());

  for (const FSFilePtr& file : {unreadable, stuck}) {
    NodeMetadata result;
    engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 9, 1700000123));
    EXPECT_EQ(result.modifiedAtTimestamp, 1700000123);
    // The file is part of the searched text, so each pass counts its own line only.
    EXPECT_EQ(logs.count("Failed to evict inodeid: " + fmt::log(*file) + " error: "), 1);
    // Held only to the end of this pass, so the next editItem does not start with the mutex still
    // held by the test.
    CheckableMutexLock lock(engineMutex);
    EXPECT_EQ(cache->getSize(*file), 9U);
  }
  // Only the eviction failure is a metric, of the remote edit of a file not kept offline; no
  // wait follows a failed eviction.
  const auto metrics = ipcSender.metricsNamed("FPE_SYSTEM_FILE_EVICTION_ERROR");
  ASSERT_EQ(metrics.size(), 1U);
  EXPECT_EQ(metrics[0].moduleName, "remote_edit_non_mfo");
  EXPECT_TRUE(systemDomain.waits.empty());
}

// A file at the top level has the root as its parent, so the wait after the eviction goes to the
// root's inode and is not skipped.
TEST_F(FpeEngineIpcReceiverEditTest, FileUnderTheRootWaitsOnTheRoot) {
  const FSFilePtr file = extension().addFile("top");
  utils.statuses[file->getInodeId()] = DownloadStatus::Current;
  NodeMetadata result;
  engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 3, 1700000000));
  ASSERT_EQ(systemDomain.waits.size(), 1U);
  EXPECT_EQ(systemDomain.waits[0].first, FileTree::getRootFolderInodeId());
}

TEST_F(FpeEngineIpcReceiverEditTest, EditOfAFileBeingDownloadedIsNotReadyAndChangesNothing) {
  const FSFilePtr file = extension().addFile("busy");
  // This status would lead to an eviction if the edit got that far, so the empty list below shows
  // that the running download stops it earlier.
  utils.statuses[file->getInodeId()] = DownloadStatus::Current;
  downloader.nonMfoInProgress.insert(file->getInodeId());
  {
    CheckableMutexLock lock(engineMutex);
    // Makes a change visible: had the edit gone through, the flag would be true again. The size 0
    // checked below plays the same part for the cache, as the edit asks for 5.
    file->setIsLastContentChangeRemote(false);
  }

  NodeMetadata result;
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 5, 1)); }),
            FSErrorCode::ITEM_NOT_READY);
  EXPECT_EQ(logs.count("File is currently being downloaded (Non-background). " + fmt::log(*file)), 1);
  EXPECT_TRUE(systemDomain.evicted.empty());
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(cache->getSize(*file), 0U);
  EXPECT_FALSE(file->getIsLastContentChangeRemote());
}

// Both edits use size 5, so the type is what decides the mark. The second edit matters as much as
// the first: the mark has to follow the type back to FILE and not stick once it has been set.
TEST_F(FpeEngineIpcReceiverEditTest, PackageTypeSetsAndClearsThePackageMark) {
  const FSFilePtr file = extension().addFile("Doc.pages");
  NodeMetadata result;
  engine().editItem(result, file->getInodeId().toIpc(),
                    metadataFor(file, 5, 1700000000, ItemType::MAC_PACKAGE));
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_TRUE(file->getIsPackageNode());
  }
  engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 5, 1700000001, ItemType::FILE));
  CheckableMutexLock lock(engineMutex);
  EXPECT_FALSE(file->getIsPackageNode());
}

// The same valid file metadata is used for both calls, so the answer depends on the inode argument
// alone: a folder is a conflict, an inode without a node does not exist.
TEST_F(FpeEngineIpcReceiverEditTest, EditOfAFolderOrAnUnknownInodeIsRefused) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("a", docs);
  NodeMetadata metadata = metadataFor(file, 1, 1);
  NodeMetadata result;
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().editItem(result, docs->getInodeId().toIpc(), metadata); }),
            FSErrorCode::ITEM_CONFLICT);
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().editItem(result, 999999, metadata); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

// A negative size is refused before anything happens: the system's copy stays and the cache
// keeps its size.
TEST_F(FpeEngineIpcReceiverEditTest, EditToANegativeSizeIsRefusedBeforeAnyEviction) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("a", docs);
  // An edit with an acceptable size would evict this file, which gives the check for no eviction
  // its meaning.
  utils.statuses[file->getInodeId()] = DownloadStatus::Downloaded;
  NodeMetadata result;
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, -5, 1700000000));
            }),
            FSErrorCode::ITEM_CONFLICT);
  EXPECT_TRUE(systemDomain.evicted.empty());
  // The refusal comes even before the status query, so the size has to be checked first.
  EXPECT_TRUE(utils.timeouts.empty());
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(cache->getSize(*file), 0U);
}

TEST_F(FpeEngineIpcReceiverEditTest, DeleteOfAFileAndOfAnEmptyFolderRemovesNodeRowsAndCache) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFolderPtr empty = extension().addFolder("empty", docs);
  const FSFilePtr file = extension().addFile("a.txt", docs);
  writeCachedContents(file, "bytes");
  fs::path data;
  {
    CheckableMutexLock lock(engineMutex);
    // The path is taken while the cache still has the file, because after the deletion there is no
    // record left to ask.
    data = cache->getCacheFilePath(*file);
  }

  engine().deleteItem(file->getInodeId().toIpc());
  engine().deleteItem(empty->getInodeId().toIpc());

  CheckableMutexLock lock(engineMutex);
  // The test's own pointers keep both node objects alive, so their inodes can still be read
  // although the tree has let go of them.
  for (const InodeId inodeId : {file->getInodeId(), empty->getInodeId()}) {
    EXPECT_EQ(tree->maybeGetNode(inodeId), nullptr);
    EXPECT_EQ(rowCount("fsnodes", inodeId), "0");
  }
  EXPECT_FALSE(cache->hasCacheFile(file->getInodeId()));
  EXPECT_EQ(rowCount("cachefiles", file->getInodeId()), "0");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(docs->getChildrenCount(), 0U);
  EXPECT_EQ(value("SELECT COUNT(*) FROM fles"), "0");
  // Each deletion signals the parent once; the two signals are not merged.
  EXPECT_EQ(signalled(), (std::vector<std::uint64_t>{docs->getInodeId().get(), docs->getInodeId().get()}));
}

TEST_F(FpeEngineIpcReceiverEditTest, DeleteOfAFolderWithAChildDetachesItAndReleasesItsClaim) {
  const FSFolderPtr parent = extension().addFolder("Documents");
  const FSFilePtr child = extension().addFile("keep.txt", parent);
  {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    // The claim is active and names this very folder, which is the condition under test: detaching
    // the folder has to release the claim.
    database->setPreference(enginepreferences::kKnownFolderRedirectionClaimActive, true);
    database->setPreference(enginepreferences::kKnownFolderRedirectionParentInodeId,
                            std::to_string(parent->getInodeId().get()));
    transactions.commit();
  }

  // The call answers with an error and yet changes state. The folder is not deleted but becomes
  // detached, in memory and in its row, so a caller cannot take NOT_EMPTY to mean that nothing
  // happened.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().deleteItem(parent->getInodeId().toIpc()); }),
            FSErrorCode::NOT_EMPTY);

  EXPECT_EQ(logs.count("Making folder detached: " + fmt::log(*parent) + ", reason = NOT_EMPTY"), 1);
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(parent->getFetchState(), FolderFetchState::Detached);
  EXPECT_EQ(value("SELECT folderFetchState FROM fsnodes WHERE inodeId=" +
                  std::to_string(parent->getInodeId().get())),
            std::to_string(static_cast<int>(FolderFetchState::Detached)));
  // Detaching concerns the folder alone; the child keeps its node and its row.
  EXPECT_EQ(tree->maybeGetNode(child->getInodeId()), child);
  EXPECT_EQ(rowCount("fsnodes", child->getInodeId()), "1");
  // The release is left behind as a preference holding the folder's inode. The default is an empty
  // string, so a preference that was not written fails the comparison.
  EXPECT_EQ(database->getPreference(enginepreferences::kKnownFolderRedirectionRemoteDeleteReleaseInodeId, ""),
            std::to_string(parent->getInodeId().get()));
}

// The root is neither deleted (empty) nor detached (with children), whichever road reaches the
// deletion: it stays in the tree, in memory and in its row, in the fetch state it had.
TEST_F(FpeEngineIpcReceiverEditTest, DeleteOfTheRootIsRefusedBeforeAnythingChanges) {
  // Fetched and stored, as the engine keeps its root.
  const FSFolderPtr root = [&] {
    // The lock lives only inside this lambda. It must be gone before the cases below run, because
    // the third one locks the same mutex itself.
    CheckableMutexLock lock(engineMutex);
    FSFolderPtr folder = tree->getFileTree().getRootFolder();
    folder->setFetched(FSTimePoint(std::chrono::seconds(clock.now())));
    TransactionsOnThread transactions(*database);
    database->insert(*folder, nullptr);
    transactions.commit();
    return folder;
  }();
  // Reads the row anew at each call, so the stored state can be compared before and after each
  // attempt.
  const auto rootState = [&] {
    return value("SELECT folderFetchState FROM fsnodes WHERE inodeId=" +
                 std::to_string(root->getInodeId().get()));
  };
  const std::string storedBefore = rootState();
  const FolderFetchState stateBefore = root->getFetchState();
  const auto impl = DeleteAccess::impl();
  const struct {
    const char* name;
    bool withChild;
    // The first two cases go through the public call. The third calls the shared deletion directly
    // with a reason, which for an ordinary folder would detach it and be the answer; for the root,
    // NOT_SUPPORTED must win.
    std::function<void()> call;
  } cases[] = {
      {"empty root", false, [&] { engine().deleteItem(root->getInodeId().toIpc()); }},
      {"root with a child", true, [&] { engine().deleteItem(root->getInodeId().toIpc()); }},
      {"root with a forced reason", false,
       [&] {
         CheckableMutexLock lock(engineMutex);
         (engine().*impl)(root, true, FSErrorCode::FOLDER_NOT_FETCHED, lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child added for the second case stays, so the third case also runs on a root with a
    // child. Its false only means that no further file is added.
    if (c.withChild) {
      extension().addFile("inside.txt");
    }
    EXPECT_EQ(test::fsErrorCodeOf(c.call), FSErrorCode::NOT_SUPPORTED);
    // Taken after the call for the same reason: the third case has already locked and released the
    // mutex by then.
    CheckableMutexLock lock(engineMutex);
    EXPECT_EQ(tree->maybeGetNode(root->getInodeId()), root);
    EXPECT_EQ(root->getFetchState(), stateBefore);
    EXPECT_EQ(rootState(), storedBefore);
  }
  EXPECT_EQ(logs.count("Making folder detached: "), 0);
  // One line for each of the three cases.
  EXPECT_EQ(logs.count("Deleting the root folder not supported."), 3);
  EXPECT_TRUE(signalled().empty());
}

// Unsynced local bytes are never dropped by a cloud change: the cache refuses, and the tree, the
// record and the rows stay as they were.
TEST_F(FpeEngineIpcReceiverEditTest, DirtyFileRefusesRemoteEditAndDelete) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("draft.txt", docs);
  writeCachedContents(file, "unsynced");
  {
    CheckableMutexLock lock(engineMutex);
    // The mark, not the bytes written above, is what makes the cache refuse. Without it the edit
    // would simply drop the old content, as in the first test.
    cache->markCacheFileDirty(*file);
  }
  NodeMetadata result;
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().editItem(result, file->getInodeId().toIpc(), metadataFor(file, 1, 1700000000));
            }),
            FSErrorCode::ITEM_CONFLICT);
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().deleteItem(file->getInodeId().toIpc()); }),
            FSErrorCode::ITEM_CONFLICT);

  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(tree->maybeGetNode(file->getInodeId()), file);
  EXPECT_EQ(rowCount("fsnodes", file->getInodeId()), "1");
  EXPECT_TRUE(cache->hasDirtyData(*file));
  EXPECT_EQ(contentsOf(cache->getCacheFilePath(*file)), "unsynced");
  // The time the file was created with is not known here, so the check is only that the refused
  // edit's time did not reach the row.
  EXPECT_NE(value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" +
                  std::to_string(file->getInodeId().get())),
            "1700000000");
  // A refused change must not be announced, as there is nothing new for the system to fetch.
  EXPECT_TRUE(signalled().empty());
}

TEST_F(FpeEngineIpcReceiverEditTest, PruneSkipsBookkeepingAndKeepsANonEmptyFolderAttached) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFolderPtr full = extension().addFolder("full", docs);
  extension().addFile("inside", full);
  const FSFolderPtr unfetched = extension().addFolder("unfetched", docs);
  const FSFilePtr file = extension().addFile("old.txt", docs);
  const auto impl = DeleteAccess::impl();
  // Held for the rest of the test, because the deletion is called directly here and is handed the
  // caller's lock.
  CheckableMutexLock lock(engineMutex);
  const std::string docsModified = value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" +
                                         std::to_string(docs->getInodeId().get()));
  // Moves the clock between reading the folder's time and the prune. If the prune touched the
  // parent, the new time would differ from the one read above.
  clock.advance(boost::chrono::seconds(1000));

  (engine().*impl)(file, true, std::nullopt, lock);
  EXPECT_EQ(tree->maybeGetNode(file->getInodeId()), nullptr);
  EXPECT_EQ(rowCount("fsnodes", file->getInodeId()), "0");
  // The two spaces before the item are part of the logged text and have to stay for the count to
  // match.
  EXPECT_EQ(logs.count("Skipping parent version increment and tracking for Working Set/Tombstone for pruned "
                       "item  " +
                       fmt::nodeLogText(file->getInodeId(), "/docs/old.txt")),
            1);
  EXPECT_EQ(value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" +
                  std::to_string(docs->getInodeId().get())),
            docsModified);

  // The answer is the same as from deleteItem, but the folder stays Fetched, where deleteItem
  // would have detached it.
  EXPECT_EQ(test::fsErrorCodeOf([&] { (engine().*impl)(full, true, std::nullopt, lock); }),
            FSErrorCode::NOT_EMPTY);
  EXPECT_EQ(full->getFetchState(), FolderFetchState::Fetched);

  // A given reason detaches any folder and is the answer.
  EXPECT_EQ(
      test::fsErrorCodeOf([&] { (engine().*impl)(unfetched, true, FSErrorCode::FOLDER_NOT_FETCHED, lock); }),
      FSErrorCode::FOLDER_NOT_FETCHED);
  // This folder is empty and could have been deleted. The reason alone turns the deletion into a
  // detachment, even in a prune.
  EXPECT_EQ(unfetched->getFetchState(), FolderFetchState::Detached);
  EXPECT_EQ(logs.count("Making folder detached: " + fmt::log(*unfetched) + ", reason = FOLDER_NOT_FETCHED"),
            1);
}

TEST_F(FpeEngineIpcReceiverEditTest, CopyFileCopiesTheCachedBytesToANewPathOnly) {
  const FSFilePtr file = extension().addFile("a.bin");
  // The length is given because the text has a null in it: 6 letters, the null and 5 letters make
  // 12. Built from the literal alone, the string would end after "cached" and the test would miss
  // a copy that stops at a null.
  const std::string contents("cached\0bytes", 12);
  writeCachedContents(file, contents);
  const fs::path out = fs::path(dir.path().string()) / "out";
  // The folder has to exist beforehand, since the copy does not create missing folders; the
  // "no/such" case below depends on that.
  fs::create_directories(out);

  NodeMetadata result;
  engine().copyFile(result, file->getInodeId().toIpc(), (out / "copy").string());
  EXPECT_EQ(result.inodeId, file->getInodeId().toIpc());
  EXPECT_EQ(contentsOf(out / "copy"), contents);

  // Whatever is at the destination stays: a file, a link to a file, a dangling link.
  std::ofstream((out / "existing").string()) << "keep";
  std::ofstream((out / "target").string()) << "target";
  fs::create_symlink(out / "target", out / "link");
  // The dangling link is the hard case. An existence check follows links and reports nothing
  // there, so a copy relying on it could write through the link and create "nowhere".
  fs::create_symlink(out / "nowhere", out / "dangling");
  for (const char* name : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::fsErrorCodeOf(
                  [&] { engine().copyFile(result, file->getInodeId().toIpc(), (out / name).string()); }),
              FSErrorCode::ITEM_NAME_IN_USE);
  }
  EXPECT_EQ(contentsOf(out / "existing"), "keep");
  EXPECT_EQ(contentsOf(out / "target"), "target");
  EXPECT_FALSE(fs::exists(out / "nowhere"));
  // Looks at the link itself, whereas the exists check above follows a path to its target.
  EXPECT_TRUE(fs::is_symlink(out / "dangling"));

  // Any other failure of the copy is a full disk to the sync application.
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().copyFile(result, file->getInodeId().toIpc(), (out / "no" / "such" / "copy").string());
            }),
            FSErrorCode::HD_CAP_REACHED);

  // The same file was copied without trouble above, so the refusal comes from the running download
  // alone.
  downloader.nonMfoInProgress.insert(file->getInodeId());
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().copyFile(result, file->getInodeId().toIpc(), (out / "later").string()); }),
            FSErrorCode::ITEM_NOT_READY);
  EXPECT_FALSE(fs::exists(out / "later"));

  // A file whose bytes are not all here would be copied with zeros in their place.
  const FSFilePtr remote = extension().addFile("remote.bin");
  {
    CheckableMutexLock lock(engineMutex);
    // Gives the file a size of 100 without any of its bytes, the state a remote edit leaves
    // behind.
    cache->editCacheFileRemotely(*remote, 100, true);
  }
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().copyFile(result, remote->getInodeId().toIpc(), (out / "partial").string()); }),
            FSErrorCode::CACHE_FILE_NOT_FOUND);
  FileCopyResult staged;
  // Staging must refuse such a file as well, or an incomplete copy could be uploaded as the file's
  // content.
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().copyFileToTempStorage(staged, remote->getInodeId().toIpc(), (out / "staged").string());
            }),
            FSErrorCode::CACHE_FILE_NOT_FOUND);
  // The refusal has to come before the destination is created, so that no partial file is left
  // behind.
  EXPECT_FALSE(fs::exists(out / "partial"));
  EXPECT_FALSE(fs::exists(out / "staged"));
}

TEST_F(FpeEngineIpcReceiverEditTest, CopyToTempStorageStagesEachCopyUnderTheTemporaryDirectory) {
  const FSFilePtr file = extension().addFile("up.txt");
  writeCachedContents(file, "upload me");
  const fs::path temporary = fs::path(dir.path().string()) / "tmp";
  const fs::path fallback = fs::path(dir.path().string()) / "fallback";
  systemDomain.setTemporaryDirectory(temporary);

  FileCopyResult first;
  FileCopyResult second;
  engine().copyFileToTempStorage(first, file->getInodeId().toIpc(), fallback.string());
  engine().copyFileToTempStorage(second, file->getInodeId().toIpc(), fallback.string());
  // Two copies of one file get different paths, so a later copy cannot overwrite one that is still
  // being uploaded.
  EXPECT_NE(first.destSysPath, second.destSysPath);
  for (const FileCopyResult& result : {first, second}) {
    EXPECT_EQ(fs::path(result.destSysPath).parent_path(), temporary / "uploadStaging");
    EXPECT_EQ(contentsOf(result.destSysPath), "upload me");
    EXPECT_EQ(result.metadata.inodeId, file->getInodeId().toIpc());
  }
  // The fallback path is not touched when the domain provides a temporary directory.
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(FpeEngineIpcReceiverEditTest, CopyToTempStorageWithoutATemporaryDirectoryUsesTheFallback) {
  const FSFilePtr file = extension().addFile("up.txt");
  writeCachedContents(file, "upload me");
  const fs::path fallback = fs::path(dir.path().string()) / "fallback";

  FileCopyResult result;
  engine().copyFileToTempStorage(result, file->getInodeId().toIpc(), fallback.string());
  // The fallback is the full path of the copy itself, not a folder to put it in, so no name is
  // generated and a second copy would land on the same path.
  EXPECT_EQ(result.destSysPath, fallback.string());
  EXPECT_EQ(contentsOf(fallback), "upload me");
  EXPECT_EQ(logs.count(std::string("No temporary storage directory from the file provider extension. Staging "
                                   "upload copy at \"") +
                       fallback.string() + "\""),
            1);

  // The fallback is the sync application's own path: a copy still there is not replaced.
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().copyFileToTempStorage(result, file->getInodeId().toIpc(), fallback.string());
            }),
            FSErrorCode::ITEM_NAME_IN_USE);
  // Once the earlier copy is gone the path is free again and the same call succeeds.
  fs::remove(fallback);
  engine().copyFileToTempStorage(result, file->getInodeId().toIpc(), fallback.string());
  EXPECT_EQ(result.destSysPath, fallback.string());
  // One line for each of the three calls, the refused one included: the fallback is chosen and
  // logged before the copy is tried.
  EXPECT_EQ(logs.count("No temporary storage directory from the file provider extension."), 3);
}

TEST_F(FpeEngineIpcReceiverEditTest, StagingFolderThatCannotBeMadeIsAFullDisk) {
  const FSFilePtr file = extension().addFile("up.txt");
  writeCachedContents(file, "x");
  const fs::path blocker = fs::path(dir.path().string()) / "blocker";
  // With a regular file where the temporary directory should be, no folder can be made below it.
  // The answer is an error; the call does not turn to the fallback, which is meant for a domain
  // without a temporary directory.
  std::ofstream(blocker.string()) << "a file where a folder should be";
  systemDomain.setTemporaryDirectory(blocker);
  FileCopyResult result;
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().copyFileToTempStorage(result, file->getInodeId().toIpc(), "/unused"); }),
            FSErrorCode::HD_CAP_REACHED);
}

TEST_F(FpeEngineIpcReceiverEditTest, OpenFileHandlesAreNeverReportedAndTheBaseCopiesAreNotImplemented) {
  // Starts with one element, so the empty list below shows that the call clears what it is given.
  std::vector<OpenFileHandle> handles(1);
  engine().getOpenFileHandles(handles);
  EXPECT_TRUE(handles.empty());

  NodeMetadata metadata;
  FileCopyResult copy;
  // The qualified name bypasses virtual dispatch and runs the base class's version on an object
  // that has its own. The inode and the path play no part in the answer.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().BaseEngineIpcReceiver::copyFile(metadata, 3, "/x"); }),
            FSErrorCode::NOT_IMPLEMENTED);
  EXPECT_EQ(
      test::fsErrorCodeOf([&] { engine().BaseEngineIpcReceiver::copyFileToTempStorage(copy, 3, "/x"); }),
      FSErrorCode::NOT_IMPLEMENTED);
  EXPECT_EQ(logs.count("Not implemented"), 2);
}

}  // namespace
}  // namespace kiv
