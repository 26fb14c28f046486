// Items the cloud created, through the File Provider receiver over a real tarnelfs.db: the name
// and type rules, the parent checks, inode reservations, the completion of a creation, and the
// metadata queries of the sync application.
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsnode/fsnodetestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Keeps the inodes whose enumerators are signalled and whether the engine mutex was taken then.
class SignalRecordingNotifier : public MacFpeNotifier {
 public:
  // The engine mutex is kept by reference and only inspected, never locked here, so it has to
  // outlive the notifier.
  SignalRecordingNotifier(std::shared_ptr<FpeDomainBase> domain, CheckableMutex& engineMutex)
      : MacFpeNotifier(std::move(domain)), engineMutex_(engineMutex) {}

  // Neither override calls the base class, so a signal sent through these two calls ends in the
  // record.
  void signalEnumeration(InodeId inodeId) override { record(inodeId); }
  // One call adds two entries, the item and then its parent. A test that finds a single entry
  // therefore knows that this variant was not used.
  void signalEnumerationOnItemAndParent(InodeId inodeId, InodeId parentInodeId) override {
    record(inodeId);
    record(parentInodeId);
  }
  // Hands out a copy made under the lock, so the caller can compare it while another thread may
  // still be recording.
  std::vector<InodeId> signalled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalled_;
  }
  bool mutexTakenAtASignal() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mutexTaken_;
  }

 private:
  // The engine mutex is looked at before mutex_ is taken, so this class's own lock is not held
  // during that look. The result tells how the signal arrived, which is why it must be read here
  // and not when the test asks.
  void record(InodeId inodeId) {
    const bool taken = test::isTaken(engineMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_.push_back(inodeId);
    // Once true it stays true: signals that arrive with the mutex free, taken and free again leave
    // it set, so the test can ask a single time at the end.
    mutexTaken_ = mutexTaken_ || taken;
  }

  CheckableMutex& engineMutex_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<InodeId> signalled_;
  bool mutexTaken_ = false;
};

// The File Provider receiver with its protected steps in reach; with `baseTypeRule` it creates
// only the types the base receiver creates.
class ProbeReceiver : public FpeEngineIpcReceiver {
 public:
  using BaseEngineIpcReceiver::removeFromMsyncCollectionImpl;
  using FpeEngineIpcReceiver::FpeEngineIpcReceiver;

  // Read on each type check, so a test can switch the rule on a receiver that already exists.
  bool baseTypeRule = false;

 protected:
  // The qualified calls bypass virtual dispatch. With the flag set the base rule decides alone,
  // and the File Provider rule is not consulted at all.
  void checkValidItemType(ItemType::type type) override {
    if (baseTypeRule) {
      BaseEngineIpcReceiver::checkValidItemType(type);
    } else {
      FpeEngineIpcReceiver::checkValidItemType(type);
    }
  }
};

using test::idOf;

// The vpath is built as if the item lay in the root, even when a test creates it elsewhere; the
// place comes from the parent inode given to createItem. The cloud id stays unset, so an item made
// here refers to no reservation.
NodeMetadata item(const std::string& name, ItemType::type type = ItemType::FILE, std::int64_t size = 0) {
  NodeMetadata metadata;
  metadata.name = name;
  metadata.vpath = "/" + name;
  metadata.type = type;
  metadata.size = size;
  metadata.createdAtTimestamp = 1700000000;
  metadata.modifiedAtTimestamp = 1700000100;
  return metadata;
}

// Thrift's setter also marks an optional field as present, which a plain assignment to the member
// would not do.
NodeMetadata itemWithKivId(const std::string& name, const std::string& kivId,
                           ItemType::type type = ItemType::FILE) {
  NodeMetadata metadata = item(name, type);
  metadata.__set_kivId(kivId);
  return metadata;
}

// Tests work through two receivers over one tree, cache and database: engine(), the ordinary one,
// and the probe, which gives access to protected steps. The notifier they signal is replaced by
// the recording one before either is built.
class EngineIpcReceiverCreateTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  // Inode of the root folder, and the parent of each creation that names no other.
  static constexpr std::int64_t kRoot = 2;

  EngineIpcReceiverCreateTest() {
    test::FpeIpcReceiverParts& parts = build();
    // The recording notifier has to be in the parts before engineParts is made from them, or the
    // engine would be built with a different notifier and the tests would find no signals.
    notifier = std::make_shared<SignalRecordingNotifier>(parts.domain, engineMutex);
    parts.notifier = notifier;
    engineParts = std::make_unique<test::FpeEngineIpcReceiverParts>(
        static_cast<test::FpeCacheSurroundings&>(*this), static_cast<test::FpeLocalDataManagerParts&>(*this),
        parts, ipcSender);
    // Comes after engineParts, because makeProbe reads the utilities and the mismatch checker out
    // of it.
    probe = makeProbe(probeReady);
    // The sync application announced itself: the engine takes items from the cloud.
    engine().engineReady(AppInfo());
    // Each receiver was given its own promise, so announcing the application to the engine does
    // not make the probe ready.
    probe->engineReady(AppInfo());
  }
  // Lets go of the probe while the notifier, the promise and the fixture's parts it was built over
  // still exist.
  ~EngineIpcReceiverCreateTest() override { probe.reset(); }

  // Everything but the promise is shared with the fixture, so a receiver made here sees the same
  // items as the engine. A fresh promise gives a receiver that is still starting. The caller keeps
  // the promise alive for as long as the receiver, since it is passed by reference.
  std::shared_ptr<ProbeReceiver> makeProbe(boost::promise<AppInfo>& ready) {
    return std::make_shared<ProbeReceiver>(
        downloader, *tree, *cache, backgroundCache, *factory, engineMutex, notifier, folderFetcher, *database,
        *fleSender, *handler, lastUsedTimeHandler, *markForOfflineHandler, ready, clock, *isMarkedForOffline,
        *extension().processManager, ipcSender, workingSetChangeTracker, deleteTombstoneManager, fpeSender,
        counters, shieldTracker, *extension().domain, engineParts->ownUtils, itemTracker,
        *extension().enumerationHandler, reuploadedItemsTracker, *engineParts->dbMismatchChecker,
        *extension().localDataManager, exitSignal);
  }

  // Asks the database itself, so that a test can compare what was stored with what the tree and
  // the cache hold in memory.
  std::string sql(const std::string& query) { return dbtest::scalar(database->connection(), query); }
  // The table name is pasted into the query, so it has to be a plain name; std::stoi throws if the
  // answer is no number.
  int rows(const std::string& table) { return std::stoi(sql("SELECT COUNT(*) FROM " + table)); }

  // The code of the FSOperationException the call throws; fails the test when it throws none.

  NodeMetadata create(const NodeMetadata& metadata, std::int64_t parent = kRoot) {
    // Goes through engine(), not the probe, and lets exceptions pass, so that a caller can wrap it
    // in fsErrorCodeOf to test a refusal.
    NodeMetadata result;
    engine().createItem(result, metadata, parent);
    return result;
  }

  // A file that takes exactly `inodeId`, with its row.
  FSFilePtr addFileAt(const std::string& name, InodeId inodeId) {
    // Held until the function returns, so the node, its cache record and its row appear together
    // for anyone who takes the engine mutex. The receiver is bypassed, and with it the reservation
    // lookup.
    CheckableMutexLock lock(engineMutex);
    FSFilePtr file = tree->addFile(tree->getFileTree().getRootFolder(), name, {inodeId});
    // The record, of size 0, has to exist before the insert below, which fetches it from the cache
    // to store it with the node.
    cache->CoreCache::createCacheFile(*file, 0);
    // The insert belongs to this unit of work and needs the commit that follows it.
    TransactionsOnThread transactions(*database);
    database->insert(*file, cache->getCacheFilePtr(*file));
    transactions.commit();
    return file;
  }

  // What a refused creation must leave as it was.
  struct Snapshot {
    std::size_t nodes;
    int nodeRows;
    int cacheRows;
    int events;
    // Compares all four counts, so one leftover node, row or event is enough to make two snapshots
    // differ.
    bool operator==(const Snapshot&) const = default;
  };
  // Takes the engine mutex itself for all four reads, so that they describe one moment. The tests
  // call it outside their own lock scopes.
  Snapshot snapshot() {
    CheckableMutexLock lock(engineMutex);
    return {tree->getTotalNodes(), rows("fsnodes"), rows("cachefiles"), rows("fles")};
  }

  std::shared_ptr<SignalRecordingNotifier> notifier;
  boost::promise<AppInfo> probeReady;
  std::shared_ptr<ProbeReceiver> probe;
};

// Until the sync application's engineReady the engine is starting: a creation is not ready, with
// nothing added; the same creation after engineReady goes through.
TEST_F(EngineIpcReceiverCreateTest, CreationBeforeEngineReadyIsNotReadyAndAddsNothing) {
  boost::promise<AppInfo> notYet;
  // The fixture's probe has already been announced, so a separate receiver with an unfulfilled
  // promise is needed to see the starting state.
  const std::shared_ptr<ProbeReceiver> starting = makeProbe(notYet);
  const Snapshot before = snapshot();
  NodeMetadata result;
  EXPECT_EQ(test::fsErrorCodeOf([&] { starting->createItem(result, item("early.txt"), kRoot); }),
            FSErrorCode::ITEM_NOT_READY);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(logs.count("Item created before engineReady, refused: "), 1);

  starting->engineReady(AppInfo());
  // The name is the one refused before. Its success also shows that the refusal left nothing
  // behind that would count as a name in use.
  starting->createItem(result, item("early.txt"), kRoot);
  EXPECT_NE(result.inodeId, 0);
  EXPECT_EQ(snapshot().nodes, before.nodes + 1);
}

TEST_F(EngineIpcReceiverCreateTest, NamesAreCountedInCodePointsAndNamesOfOtherItemsAreRefused) {
  const std::string e = "\xc3\xa9";  // one code point, two bytes
  std::string e255;
  // Gives 255 code points in 510 bytes, so a limit counted in bytes would wrongly refuse this
  // name.
  for (int i = 0; i < 255; ++i) {
    e255 += e;
  }
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit is tried from both sides: 255 code points pass, 256 do not, and e255 with "c" is 256
  // in 511 bytes. The valid names differ from each other because all are created in the root. The
  // explicit length 3 keeps the zero byte; without it the string would end at "a", a valid name.
  // The last case shows that leading dots alone are no reason to refuse.
  const std::vector<Case> cases = {
      {std::string(255, 'a'), true},
      {std::string(256, 'b'), false},
      {e255, true},
      {e255 + "c", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"..hidden dots.txt", true},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the valid names before it have added nodes and rows.
    const Snapshot before = snapshot();
    if (c.valid) {
      const NodeMetadata result = create(item(c.name));
      EXPECT_EQ(result.name, c.name);
      EXPECT_EQ(
          std::stoi(sql("SELECT COUNT(*) FROM fsnodes WHERE inodeId=" + std::to_string(result.inodeId))), 1);
    } else {
      EXPECT_EQ(test::fsErrorCodeOf([&] { create(item(c.name)); }), FSErrorCode::ITEM_NAME_NOT_VALID);
      EXPECT_EQ(snapshot(), before);
      ++refused;
    }
  }
  // Seven of the ten cases are refused, and each logs exactly one line; the valid names log none.
  EXPECT_EQ(logs.count("Invalid name: "), refused);
  // The zero byte is shown as a question mark in the log, so the line stays readable and is not
  // cut off at that point.
  EXPECT_EQ(logs.count("Invalid name: \"a?b\""), 1);

  // The same rule for moves and recoveries, whatever the kind of item.
  EXPECT_NO_THROW(checkValidName("Report.txt", false));
  // Called directly, without a receiver, because the check depends on nothing but its arguments.
  EXPECT_EQ(test::fsErrorCodeOf([] { checkValidName("..", false); }), FSErrorCode::ITEM_NAME_NOT_VALID);
  EXPECT_EQ(test::fsErrorCodeOf([] { checkValidName("", true); }), FSErrorCode::ITEM_NAME_NOT_VALID);
  // A name that reaches the receiver without the wrapper's normalisation (the recoveries of the
  // extension's operations) is still refused when it is not UTF-8.
  EXPECT_EQ(test::fsErrorCodeOf([] { checkValidName("caf\xe9", true); }), FSErrorCode::ITEM_NAME_NOT_VALID);
}

TEST_F(EngineIpcReceiverCreateTest, PackagesAreFilesHereAndRefusedByTheBaseRule) {
  struct Case {
    ItemType::type type;
    bool isFile;
  };
  for (const Case& c : {Case{ItemType::FILE, true}, Case{ItemType::FOLDER, false},
                        Case{ItemType::LEGACY_FUSE_PACKAGE, true}, Case{ItemType::MAC_PACKAGE, true}}) {
    SCOPED_TRACE(c.type);
    // The type's number in the name keeps the four siblings from colliding in the root.
    const NodeMetadata result = create(item("item-" + std::to_string(c.type), c.type, 10));
    CheckableMutexLock lock(engineMutex);
    FSNodePtr node = tree->getNode(InodeId(result.inodeId));
    EXPECT_EQ(node->isFile(), c.isFile);
    EXPECT_EQ(sql("SELECT isFile FROM fsnodes WHERE inodeId=" + std::to_string(result.inodeId)),
              c.isFile ? "1" : "0");
    // Only items stored as files get a cache record; the folder must have none, although it was
    // sent with size 10 too.
    EXPECT_EQ(cache->hasCacheFile(node->getInodeId()), c.isFile);
  }

  // From here on the probe is used, and it refuses the same two package types that the engine has
  // just accepted.
  probe->baseTypeRule = true;
  for (ItemType::type type : {ItemType::LEGACY_FUSE_PACKAGE, ItemType::MAC_PACKAGE}) {
    const Snapshot before = snapshot();
    NodeMetadata result;
    EXPECT_EQ(test::fsErrorCodeOf([&] { probe->createItem(result, item("package", type), kRoot); }),
              FSErrorCode::NOT_IMPLEMENTED);
    EXPECT_EQ(snapshot(), before);
  }
  // A count of one also shows that the engine's creation of this type in the loop above did not
  // log a refusal.
  EXPECT_EQ(logs.count("Item type not implemented: LEGACY_FUSE_PACKAGE"), 1);
  EXPECT_EQ(logs.count("Item type not implemented: MAC_PACKAGE"), 1);
  // The base rule still lets a plain file through, so it was the type that caused the refusals,
  // not the receiver's state.
  NodeMetadata result;
  probe->createItem(result, item("plain.txt"), kRoot);
  EXPECT_NE(result.inodeId, 0);
}

TEST_F(EngineIpcReceiverCreateTest, AParentThatIsMissingAFileOrHoldingTheNameRefusesUntouched) {
  FSFolderPtr docs = extension().addFolder("Docs");
  FSFilePtr notes = extension().addFile("notes.txt", docs);
  struct Case {
    std::string name;
    std::int64_t parent;
    FSErrorCode::type code;
    std::string log;
  };
  // The three cases are an inode that no item has, a file in the place of the parent, and a name
  // that differs from "notes.txt" in letter case only. The last shows that names are matched
  // without regard to case, while the log keeps the spelling that was asked for.
  const std::vector<Case> cases = {
      {"a.txt", 999, FSErrorCode::PARENT_DOESNT_EXIST, "Parent doesn't exist. parentInodeId: 999"},
      {"a.txt", idOf(notes), FSErrorCode::PARENT_CONFLICT,
       "Parent conflict. parentInodeId: " + std::to_string(idOf(notes))},
      {"NOTES.TXT", idOf(docs), FSErrorCode::ITEM_NAME_IN_USE,
       "Item name in use. parentInodeId: " + std::to_string(idOf(docs)) + " name: \"NOTES.TXT\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const Snapshot before = snapshot();
    EXPECT_EQ(test::fsErrorCodeOf([&] { create(item(c.name), c.parent); }), c.code);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(logs.count(c.log), 1);
  }
}

TEST_F(EngineIpcReceiverCreateTest, AReservedInodeIsTakenExactlyAndReleasedWhenCommitted) {
  // The cloud ids used here are repeated in the creations below; that id is what leads a creation
  // to its reserved inode.
  const std::int64_t reservedFile = engine().resolveOrReserveInodeForKivId("kiv-file", ItemType::FILE);
  const std::int64_t reservedFolder = engine().resolveOrReserveInodeForKivId("kiv-folder", ItemType::FOLDER);

  const NodeMetadata file = create(itemWithKivId("report.txt", "kiv-file"));
  EXPECT_EQ(file.inodeId, reservedFile);
  EXPECT_EQ(file.parentId, kRoot);
  const NodeMetadata folder = create(itemWithKivId("Photos", "kiv-folder", ItemType::FOLDER));
  EXPECT_EQ(folder.inodeId, reservedFolder);
  EXPECT_EQ(folder.type, ItemType::FOLDER);
  // item() gave the folder size 0, yet the answer reports 4096: a folder's size is not taken from
  // the request.
  EXPECT_EQ(folder.size, 4096);
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_TRUE(tree->getNode(InodeId(reservedFolder))->isFolder());
  }
  // The reservations stay until the sync application has committed each creation.
  EXPECT_EQ(rows("fpeReservedInode"), 2);

  // Without a cloud id, or with one that has no reservation, the counter gives the inode.
  const NodeMetadata plain = create(item("plain.txt"));
  const NodeMetadata unreserved = create(itemWithKivId("other.txt", "kiv-unknown"));
  // Both reservations are still in the table at this point, so the counter has to pass over them.
  for (std::int64_t inode : {plain.inodeId, unreserved.inodeId}) {
    EXPECT_NE(inode, reservedFile);
    EXPECT_NE(inode, reservedFolder);
  }
  EXPECT_NE(plain.inodeId, unreserved.inodeId);

  // The commit names the inode, not the cloud id, and releases that one reservation; the folder's
  // stays until its own commit.
  engine().createItemCommitted(reservedFile);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fpeReservedInode WHERE inodeId=" + std::to_string(reservedFile)), "0");
  engine().createItemCommitted(reservedFolder);
  EXPECT_EQ(rows("fpeReservedInode"), 0);

  // Remote creations are no local changes: nothing to report back.
  EXPECT_EQ(rows("fles"), 0);
  // Other calls may have reached the sender; only an event about a change would be wrong here.
  for (const std::string& call : ipcSender.unexpectedCalls()) {
    EXPECT_NE(call, "newEvent");
  }

  // The commit looks the item up, so an inode that belongs to none is refused instead of being
  // ignored.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().createItemCommitted(12345); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

TEST_F(EngineIpcReceiverCreateTest, AReservationAlreadyInUseIsDroppedEvenWhenTheCreationFails) {
  const std::int64_t reserved = engine().resolveOrReserveInodeForKivId("kiv-taken", ItemType::FILE);
  // Puts another node on the reserved inode behind the receiver's back, which makes the
  // reservation unusable.
  addFileAt("squatter.txt", InodeId(reserved));

  // The creation does not fail over the lost inode; it goes on with a different one.
  const NodeMetadata result = create(itemWithKivId("new.txt", "kiv-taken"));
  EXPECT_NE(result.inodeId, reserved);
  EXPECT_EQ(logs.count("Reserved inode already materialized; ignoring reservation. inodeId: " +
                       std::to_string(reserved) + ", kivId: kiv-taken"),
            1);
  // No commit was called, so it was the creation itself that removed the reservation.
  EXPECT_EQ(rows("fpeReservedInode"), 0);

  const std::int64_t again = engine().resolveOrReserveInodeForKivId("kiv-again", ItemType::FILE);
  // Has to come before the trigger is made, which would refuse this file's own row as well.
  addFileAt("squatter2.txt", InodeId(again));
  dbtest::execScript(
      database->connection(),
      "CREATE TRIGGER refuseNodes BEFORE INSERT ON fsnodes BEGIN SELECT RAISE(ABORT, 'full'); END");
  const Snapshot before = snapshot();
  EXPECT_ANY_THROW(create(itemWithKivId("late.txt", "kiv-again")));
  EXPECT_EQ(snapshot(), before);
  // The dropped reservation stays dropped although the rest of the creation was taken back, so its
  // removal does not depend on the creation's success.
  EXPECT_EQ(rows("fpeReservedInode"), 0);
}

// The record is made before the row; a unit of work that fails after it takes it back, so the
// inode, which stays reserved, starts clean on the next attempt.
TEST_F(EngineIpcReceiverCreateTest, AFailedAdditionTakesBackTheCacheRecord) {
  // The reservation is written before the trigger exists and lies in another table, so only the
  // node's insert is refused.
  const std::int64_t reserved = engine().resolveOrReserveInodeForKivId("kiv-retry", ItemType::FILE);
  dbtest::execScript(
      database->connection(),
      "CREATE TRIGGER refuseNodes BEFORE INSERT ON fsnodes BEGIN SELECT RAISE(ABORT, 'full'); END");
  const Snapshot before = snapshot();
  EXPECT_ANY_THROW(create(itemWithKivId("data.bin", "kiv-retry")));
  EXPECT_EQ(snapshot(), before);
  {
    CheckableMutexLock lock(engineMutex);
    // The snapshot compares counts only; these two checks ask for the very inode that the failed
    // attempt had used.
    EXPECT_FALSE(tree->exists(InodeId(reserved)));
    EXPECT_FALSE(cache->hasCacheFile(InodeId(reserved)));
  }

  dbtest::execScript(database->connection(), "DROP TRIGGER refuseNodes");
  NodeMetadata metadata = itemWithKivId("data.bin", "kiv-retry");
  // The first attempt had size 0, so a record of 2000 bytes at the end can only come from the
  // second one.
  metadata.size = 2000;
  const NodeMetadata result = create(metadata);
  // Getting the same inode again shows that the failed attempt left the reservation in place.
  EXPECT_EQ(result.inodeId, reserved);
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(cache->getCacheFile(InodeId(reserved)).getSize(), 2000u);
}

TEST_F(EngineIpcReceiverCreateTest, ACreatedFileHasAnEmptyRecordOfTheCloudSize) {
  const NodeMetadata result = create(item("movie.mov", ItemType::FILE, 1000));
  EXPECT_EQ(result.size, 1000);
  const std::string inode = std::to_string(result.inodeId);
  {
    CheckableMutexLock lock(engineMutex);
    FSFilePtr file = tree->getFile(InodeId(result.inodeId));
    EXPECT_EQ(cache->getSize(*file), 1000u);
    // The record knows the size of 1000 bytes but holds no contents yet. It is not dirty either,
    // so there is nothing in it to send to the cloud.
    EXPECT_FALSE(cache->getCacheFile(*file).isCompletelyDownloaded());
    EXPECT_FALSE(cache->hasDirtyData(*file));
    // Both flags say that the last change came from the cloud, in keeping with the empty event
    // table checked below.
    EXPECT_TRUE(file->getIsLastContentChangeRemote());
    EXPECT_TRUE(file->getIsLastRenameOrMoveRemote());
  }
  EXPECT_EQ(sql("SELECT size FROM cachefiles WHERE inodeId=" + inode), "1000");
  EXPECT_EQ(sql("SELECT dirtyData FROM cachefiles WHERE inodeId=" + inode), "0");
  EXPECT_EQ(sql("SELECT name FROM fsnodes WHERE inodeId=" + inode), "movie.mov");
  EXPECT_EQ(rows("fles"), 0);
}

// A size below zero is no file's: the file is refused with nothing added, rather than given a
// record of an enormous size; a folder's size is not read.
TEST_F(EngineIpcReceiverCreateTest, AFileOfANegativeSizeIsRefusedUntouched) {
  const Snapshot before = snapshot();
  // The two ends of the negative range. Read as an unsigned 64-bit number, -1 would be
  // 18446744073709551615 bytes.
  for (const std::int64_t size : {std::int64_t{-1}, INT64_MIN}) {
    EXPECT_EQ(test::fsErrorCodeOf([&] { create(item("bad.bin", ItemType::FILE, size)); }),
              FSErrorCode::ITEM_CONFLICT)
        << size;
    EXPECT_EQ(snapshot(), before) << size;
  }
  // Matches the first case only, since the text of INT64_MIN begins with -9.
  EXPECT_EQ(logs.count("Negative size from the sync application: -1"), 1);
  EXPECT_NE(create(item("folder", ItemType::FOLDER, -1)).inodeId, 0);
}

TEST_F(EngineIpcReceiverCreateTest, CommittingUnderAMarkedFolderMarksTheItem) {
  FSFolderPtr offline = extension().addFolder("Offline");
  {
    CheckableMutexLock lock(engineMutex);
    // The folder is marked before the item exists, so the item can only get its mark from the
    // creation or its commit.
    markForOfflineHandler->markForOffline(static_cast<MacFSNode&>(*offline), true);
  }
  const NodeMetadata inside = create(item("kept.txt"), idOf(offline));
  const NodeMetadata outside = create(item("loose.txt"));
  // Both items are committed in the same way; the only difference that matters is whether the
  // parent is marked.
  engine().createItemCommitted(inside.inodeId);
  engine().createItemCommitted(outside.inodeId);

  CheckableMutexLock lock(engineMutex);
  EXPECT_TRUE(tree->getFile(InodeId(inside.inodeId))->getMarkForOffline());
  EXPECT_FALSE(tree->getFile(InodeId(outside.inodeId))->getMarkForOffline());
  EXPECT_EQ(sql("SELECT markForOffline FROM fsnodes WHERE inodeId=" + std::to_string(inside.inodeId)), "1");
}

TEST_F(EngineIpcReceiverCreateTest, CommittingFetchesAColdParentAndSignalsOnlyAFetchedOne) {
  // The last argument leaves the folder unfetched, while Warm below takes the default and counts
  // as fetched.
  FSFolderPtr cold = extension().addFolder("Cold", nullptr, false);
  FSFolderPtr warm = extension().addFolder("Warm");
  const NodeMetadata inCold = create(item("a.txt"), idOf(cold));
  const NodeMetadata inWarm = create(item("b.txt"), idOf(warm));

  engine().createItemCommitted(inCold.inodeId);
  EXPECT_EQ(ipcSender.fetchesOf(idOf(cold)), 1);
  // With an unfetched parent the commit asks for the fetch and signals nobody.
  EXPECT_TRUE(notifier->signalled().empty());

  engine().createItemCommitted(inWarm.inodeId);
  EXPECT_EQ(ipcSender.fetchesOf(idOf(warm)), 0);
  // The list has been growing since the start of the test, so one entry also confirms that the
  // first commit added none and that the item itself was not signalled.
  EXPECT_EQ(notifier->signalled(), std::vector<InodeId>{warm->getInodeId()});
  // A signal sent under the engine mutex would keep the engine blocked for as long as the signal
  // takes.
  EXPECT_FALSE(notifier->mutexTakenAtASignal());
}

TEST_F(EngineIpcReceiverCreateTest, MetadataByPathSaysWhetherChangesAreReported) {
  FSFolderPtr docs = extension().addFolder("Docs");
  FSFilePtr plain = extension().addFile("plan.txt", docs);
  FSFilePtr ignorable = extension().addFile(".DS_Store", docs);

  NodeMetadata byPath;
  engine().getItemMetadataByPath(byPath, "/Docs/plan.txt");
  EXPECT_EQ(byPath.inodeId, idOf(plain));
  EXPECT_EQ(byPath.parentId, idOf(docs));
  // The value means nothing unless the field is marked as present, so this check stops the test
  // before it is read.
  ASSERT_TRUE(byPath.__isset.sendsFLE);
  EXPECT_TRUE(byPath.sendsFLE);
  EXPECT_EQ(logs.count("vpath: \"/Docs/plan.txt\""), 1);

  // The folder is spelled in lower case on purpose, since a path is matched without regard to
  // case. Reusing byPath, which still says true, shows that the flag is really written again.
  engine().getItemMetadataByPath(byPath, "/docs/.DS_Store");
  EXPECT_EQ(byPath.inodeId, idOf(ignorable));
  ASSERT_TRUE(byPath.__isset.sendsFLE);
  EXPECT_FALSE(byPath.sendsFLE);

  // A fresh record is needed here: byPath already has the flag marked as present, which would hide
  // that a query by inode leaves it unset.
  NodeMetadata byInode;
  engine().getItemMetadataByInode(byInode, idOf(plain));
  EXPECT_EQ(byInode.vpath, "/Docs/plan.txt");
  EXPECT_FALSE(byInode.__isset.sendsFLE);
  engine().getItemMetadataByInode(byInode, idOf(docs));
  EXPECT_EQ(byInode.type, ItemType::FOLDER);
  EXPECT_FALSE(byInode.__isset.sendsFLE);

  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().getItemMetadataByPath(byPath, "/Docs/missing.txt"); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().getItemMetadataByInode(byInode, 4242); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

TEST_F(EngineIpcReceiverCreateTest, AReservationIsPerCloudIdAndType) {
  const std::int64_t first = engine().resolveOrReserveInodeForKivId("kiv-7", ItemType::FILE);
  EXPECT_EQ(engine().resolveOrReserveInodeForKivId("kiv-7", ItemType::FILE), first);
  const std::int64_t folder = engine().resolveOrReserveInodeForKivId("kiv-7", ItemType::FOLDER);
  EXPECT_NE(folder, first);
  // Three calls leave two rows, as the repeated one found its reservation instead of making
  // another.
  EXPECT_EQ(rows("fpeReservedInode"), 2);
  EXPECT_EQ(sql("SELECT inodeId FROM fpeReservedInode WHERE kivId='kiv-7' AND itemType=" +
                std::to_string(ItemType::FOLDER)),
            std::to_string(folder));
  // A reserved inode is never handed out to a node made without the reservation.
  EXPECT_NE(create(item("next.txt")).inodeId, first);
}

TEST_F(EngineIpcReceiverCreateTest, LeavingTheCollectionUndoesADetachButNotAPrune) {
  FSFolderPtr detached = extension().addFolder("Detached");
  FSFolderPtr pruned = extension().addFolder("Pruned");
  // Held to the end of the test, because the protected step is called directly and its caller has
  // to provide the lock.
  CheckableMutexLock lock(engineMutex);
  detached->setDetached();
  pruned->setPruned();

  // The result tells whether the folder was taken back to NotFetched: true for the detached one,
  // false for the pruned one, which keeps its state in the tree and in its row.
  EXPECT_TRUE(probe->removeFromMsyncCollectionImpl(detached));
  EXPECT_EQ(detached->getFetchState(), FolderFetchState::NotFetched);
  EXPECT_FALSE(detached->wasFetched());
  EXPECT_EQ(sql("SELECT folderFetchState FROM fsnodes WHERE inodeId=" + std::to_string(idOf(detached))),
            std::to_string(static_cast<int>(FolderFetchState::NotFetched)));

  EXPECT_FALSE(probe->removeFromMsyncCollectionImpl(pruned));
  EXPECT_EQ(pruned->getFetchState(), FolderFetchState::Pruned);
  EXPECT_EQ(sql("SELECT folderFetchState FROM fsnodes WHERE inodeId=" + std::to_string(idOf(pruned))),
            std::to_string(static_cast<int>(FolderFetchState::Pruned)));
  EXPECT_EQ(rows("fles"), 0);
}

}  // namespace
}  // namespace kiv
