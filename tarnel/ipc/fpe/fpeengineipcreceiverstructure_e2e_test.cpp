// The sync application's calls that change the tree's structure and the items' states, end to
// end: the stand-in sync application (a real process) calls the File Provider receiver over its
// socket; the stand-in extension (a real process) waits for folder fetches and hears of the
// blocked processes; the engine's File Provider domain signals and evicts at a daemon of the
// test's own; every change is read back from the real tarnelfs.db.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "tarnel/cache/cachetypes.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivere2etestsupport.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {
namespace {

using nlohmann::json;
namespace fpctl = platform::fileprovider::control;

// Runs each request through the real processes and checks the reply, the database rows, the tree
// and the calls recorded at the test's daemon. A syncCall brings back a reply to inspect, while a
// syncSend does not, so drainSync or a wait for a message comes before its effects are read.
// Recorded daemon calls build up, so a test clears them just before the step whose signals or
// evictions it looks for. The engine works on its own threads, so the helpers that read the tree,
// the cache or the database lock engineMutex.
class FpeEngineIpcReceiverStructureE2ETest : public test::FpeEngineIpcReceiverE2EFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up returns from here, before the cache is used.
    ASSERT_NO_FATAL_FAILURE(FpeEngineIpcReceiverE2EFixture::SetUp());
    // The extension has enumerated: moves and recoveries find the system cache known.
    CheckableMutexLock lock(engineMutex);
    cache->updateMaterializedItemsTracker({}, {}, true);
  }

  // The value comes back as text, which is why numbers are expected as strings such as "42".
  std::string sql(const std::string& query) {
    CheckableMutexLock lock(engineMutex);
    return dbtest::scalar(database->connection(), query);
  }
  std::string pathOf(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    return node->getLocalPath().string();
  }
  FSNodePtr nodeAt(const std::string& path) {
    CheckableMutexLock lock(engineMutex);
    return tree->maybeGetNode(boost::filesystem::path(path));
  }
  std::int64_t rootId() {
    CheckableMutexLock lock(engineMutex);
    return id(tree->getFileTree().getRootFolder());
  }
  // A file whose cache holds `contents` completely and dirty: a local edit not yet uploaded.
  FSFilePtr editedFile(const std::string& name, const FSFolderPtr& parent, const std::string& contents) {
    const FSFilePtr file = receiverParts->addFile(name, parent);
    writeEdit(file, contents);
    return file;
  }
  // The engine's mutex is handed on to be taken inside, so call this without holding it.
  void writeEdit(const FSFilePtr& file, const std::string& contents) {
    test::writeDirtyContents(*cache, engineMutex, file, contents);
  }
  // What the sync application would send as the server's state of the file. Name, parent and path
  // come from the tree, while size and time are chosen by the test so that they differ from the
  // local edit.
  json cloudMetadata(const FSFilePtr& file, std::int64_t size, std::int64_t modified) {
    CheckableMutexLock lock(engineMutex);
    json item = metadata(file->getName().string(), id(file->getParent()), size, modified);
    item["inodeId"] = id(file);
    item["vpath"] = file->getLocalPath().string();
    return item;
  }
  // No file-level event was stored or reached the sync application.
  void expectNoEvent() {
    // Messages still under way have to be handled first. Without this, the checks below could pass
    // merely because an event had not arrived yet.
    drainSync();
    EXPECT_EQ(sql("SELECT COUNT(*) FROM fles"), "0");
    // A wait of 0 ms looks at what has been received so far.
    EXPECT_FALSE(
        syncPeer->waitForFields({{"event", "in"}, {"method", "newEvent"}}, std::chrono::milliseconds(0)))
        << syncPeer->transcript();
  }
  // Parents 0 and 0 ask for a rename in place. Empty names ask for a move that keeps the name.
  static json moveArgs(std::int64_t item, std::int64_t newParent, std::int64_t oldParent,
                       const std::string& newName, const std::string& oldName) {
    return {{"itemInodeId", item},
            {"newParentInodeId", newParent},
            {"oldParentInodeId", oldParent},
            {"newName", newName},
            {"oldName", oldName}};
  }
  static std::size_t evictions(std::int64_t inode) {
    std::size_t count = 0;
    for (const auto& call : fpctl::recordedCalls()) {
      // The whole && expression is the condition of the ?:, so a call counts when both the
      // operation and the item match.
      count += call.operation == "evictItem" && call.argument == itemIdentifier(inode) ? 1 : 0;
    }
    return count;
  }
};

// Goes from a rename through three refused moves to a change of document kind. The order matters:
// the refusals expect the name that the rename left behind, and the closing check for events
// covers the whole sequence.
TEST_F(FpeEngineIpcReceiverStructureE2ETest, MovesChangeTheRowsSignalTheFoldersAndSendNoEvent) {
  const FSFolderPtr docs = receiverParts->addFolder("docs");
  const FSFolderPtr target = receiverParts->addFolder("target");
  const FSFolderPtr inner = receiverParts->addFolder("inner", docs);
  const FSFilePtr file = receiverParts->addFile("Report.txt", docs);
  // Differs from the moved file's name in case alone, which sets up the ITEM_NAME_IN_USE refusal
  // below.
  receiverParts->addFile("REPORT.TXT", target);
  // Drops the signals caused by adding the folders, so that the one awaited for docs belongs to
  // the rename.
  fpctl::clearRecordedCalls();

  // A rename in letter case only.
  const json renamed = successOf(syncCall("moveItem", moveArgs(id(file), 0, 0, "report.txt", "Report.txt")));
  EXPECT_EQ(renamed.value("vpath", ""), "/docs/report.txt") << renamed.dump();
  EXPECT_EQ(column("name", id(file)), "report.txt");
  // The signal may come later than the reply, so it is polled for.
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(docs)); }));

  const struct {
    const char* what;
    json args;
    std::string code;
  } refused[] = {
      {"held in another case", moveArgs(id(file), id(target), id(docs), "", ""), "ITEM_NAME_IN_USE"},
      {"into a descendant", moveArgs(id(docs), id(inner), rootId(), "", ""), "ILLEGAL_PARENT"},
      {"same name and parent", moveArgs(id(file), id(docs), id(docs), "report.txt", "report.txt"),
       "SUCCESS_NOOP"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(syncCall("moveItem", c.args)), c.code);
    // These rows hold for each refusal: neither the file nor docs, which the second case tries to
    // move, may have changed.
    EXPECT_EQ(column("name", id(file)), "report.txt");
    EXPECT_EQ(column("parentInodeId", id(file)), std::to_string(id(docs)));
    EXPECT_EQ(column("parentInodeId", id(docs)), std::to_string(rootId()));
  }
  EXPECT_EQ(pathOf(inner), "/docs/inner");

  // A Google document renamed to another kind loses its cached content and leaves the system's
  // cache; the daemon refuses twice and the third try, after two pauses of the receiver's
  // clock, goes through.
  const FSFilePtr budget = completeFile("Budget.gsheet", "sheet", docs);
  // The daemon is told of the item under the identifier that the eviction will use.
  fpctl::ItemState known;
  known.identifier = itemIdentifier(id(budget));
  known.path = "docs/Budget.gsheet";
  fpctl::setItem(test::kE2EDomainIdentifier, known);
  fpctl::Injection refusals;
  refusals.operation = "evictItem";
  refusals.error = platform::fileprovider::Error{"NSCocoaErrorDomain", 4, "busy"};
  // Two refusals and one success make the three evictions expected below.
  refusals.times = 2;
  fpctl::inject(refusals);
  fpctl::clearRecordedCalls();
  // Taken from the receiver's clock, not from real time. The difference is compared exactly: the
  // two pauses together make 1000 ms.
  const auto start = clock.steadyNow();
  const json converted =
      successOf(syncCall("moveItem", moveArgs(id(budget), 0, 0, "Budget.xlsx", "Budget.gsheet")));
  // Removed so that the injection cannot affect later calls.
  fpctl::clearInjections();
  EXPECT_EQ(converted.value("vpath", ""), "/docs/Budget.xlsx") << converted.dump();
  EXPECT_EQ(column("name", id(budget)), "Budget.xlsx");
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_FALSE(cache->hasNonEmptyOnDiskContents(*budget));
  }
  EXPECT_EQ(evictions(id(budget)), 3u);
  EXPECT_EQ(clock.steadyNow() - start, boost::chrono::milliseconds(1000));

  expectNoEvent();
}

// Two refused edits of one file come first, then a forbidden move, then a plain conflict copy. The
// second edit depends on the copy left by the first, since it has to replace it.
TEST_F(FpeEngineIpcReceiverStructureE2ETest, RecoveriesKeepTheEditInACopyAndPutAForbiddenMoveBack) {
  const FSFolderPtr docs = receiverParts->addFolder("docs");
  const FSFilePtr file = editedFile("report.txt", docs, "my edit");

  // The server's size of 42 differs from the 7 bytes of "my edit", so the two cachefiles rows
  // below cannot be mistaken for each other.
  const json first{{"itemInodeId", id(file)},
                   {"originalNodeMetadata", cloudMetadata(file, 42, 1700000000)},
                   {"conflictCopyNameSuffix", "conflict"}};
  EXPECT_EQ(errorOf(syncCall("readOnlyEditRecovery", first)), "");
  const auto copy = std::dynamic_pointer_cast<MacFSFile>(nodeAt("/docs/report (conflict).txt"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(cachedContents(id(copy)), "my edit");
  EXPECT_EQ(column("modifiedAtTimestamp", id(file)), "1700000000");
  EXPECT_EQ(sql("SELECT size FROM cachefiles WHERE inodeId=" + std::to_string(id(file))), "42");
  EXPECT_EQ(sql("SELECT size FROM cachefiles WHERE inodeId=" + std::to_string(id(copy))), "7");
  {
    CheckableMutexLock lock(engineMutex);
    // The file knows its size of 42 but holds none of the bytes, and nothing is left in it to
    // upload. The edit now lives in the copy.
    EXPECT_TRUE(cache->getCacheFile(*file).getIntervals().empty());
    EXPECT_FALSE(cache->hasDirtyData(*file));
    EXPECT_TRUE(copy->isConflictCopy());
  }

  // The next refused edit replaces the earlier copy under the same name.
  writeEdit(file, "second edit");
  const json second{{"itemInodeId", id(file)},
                    {"originalNodeMetadata", cloudMetadata(file, 42, 1700000100)},
                    {"conflictCopyNameSuffix", "conflict"}};
  EXPECT_EQ(errorOf(syncCall("readOnlyEditRecovery", second)), "");
  const FSNodePtr replacement = nodeAt("/docs/report (conflict).txt");
  ASSERT_TRUE(replacement);
  // A new id shows that the copy was replaced by another node and not rewritten in place.
  EXPECT_NE(id(replacement), id(copy));
  EXPECT_EQ(cachedContents(id(replacement)), "second edit");
  // An SQL expression is passed as the column here, and "0" means that the row is gone.
  EXPECT_EQ(column("count(*)", id(copy)), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cachefiles WHERE inodeId=" + std::to_string(id(copy))), "0");

  // A move the user may not make: the occupant of the old place moves aside, the item back.
  const FSFolderPtr a = receiverParts->addFolder("a");
  const FSFolderPtr b = receiverParts->addFolder("b");
  // The item now sits in b and is to return to a, where PLAN.txt blocks it because the names
  // differ in case alone.
  const FSFilePtr item = receiverParts->addFile("plan.txt", b);
  const FSFilePtr occupant = receiverParts->addFile("PLAN.txt", a);
  // The new parent is a, the folder to return to. With both names empty the item stays "plan.txt",
  // and the suffix "moved" turns the occupant into "PLAN (moved).txt".
  EXPECT_EQ(errorOf(syncCall("forbiddenMoveRecovery", {{"itemInodeId", id(item)},
                                                       {"newParentInodeId", id(a)},
                                                       {"oldParentInodeId", id(b)},
                                                       {"newName", ""},
                                                       {"oldName", ""},
                                                       {"moveAsideNameSuffix", "moved"}})),
            "");
  EXPECT_EQ(pathOf(item), "/a/plan.txt");
  EXPECT_EQ(column("parentInodeId", id(item)), std::to_string(id(a)));
  EXPECT_EQ(column("name", id(occupant)), "PLAN (moved).txt");
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(a)); }));

  // An empty file whose bytes never arrived is copied as an empty file.
  engineParts->receiver->setConflictCopyNameSuffix("Sam");
  const FSFilePtr empty = receiverParts->addFile("empty.txt", docs);
  const json copied = syncCall("copyFileToConflictCopy", {{"itemInodeId", id(empty)}});
  EXPECT_EQ(successOf(copied), "empty (Sam).txt");
  const FSNodePtr emptyCopy = nodeAt("/docs/empty (Sam).txt");
  ASSERT_TRUE(emptyCopy);
  EXPECT_EQ(cachedContents(id(emptyCopy)), "");
  // The row with size 0 shows that the copy has a cache entry of its own, which empty contents
  // alone would not tell.
  EXPECT_EQ(sql("SELECT size FROM cachefiles WHERE inodeId=" + std::to_string(id(emptyCopy))), "0");
}

// The first half follows the metadata version through lock, lock again and unlock. The second half
// hides items, asks for them in two ways, and then reads the flags back through a second database
// object.
TEST_F(FpeEngineIpcReceiverStructureE2ETest, LocksRaiseTheVersionAndHiddenStatesAreStoredForTheNextStart) {
  const FSFolderPtr docs = receiverParts->addFolder("docs");
  const FSFilePtr file = receiverParts->addFile("a.txt", docs);
  std::string version =
      sql("SELECT metadataVersion FROM fpefsnodes WHERE inodeId=" + std::to_string(id(file)));
  // Locked twice: the second, though it changes nothing, is still a new version for the system.
  for (const bool isMutable : {false, false, true}) {
    SCOPED_TRACE(isMutable);
    // Cleared in each round, so that the signal awaited at its end was caused by that round's
    // call.
    fpctl::clearRecordedCalls();
    const json result =
        successOf(syncCall("setItemMutability", {{"itemInodeId", id(file)}, {"isMutable", isMutable}}));
    // The fallback is the opposite of the expected value, so a reply without isLocked fails as
    // well.
    EXPECT_EQ(result.value("isLocked", isMutable), !isMutable) << result.dump();
    const std::string now =
        sql("SELECT metadataVersion FROM fpefsnodes WHERE inodeId=" + std::to_string(id(file)));
    // Compared as numbers, because as text "10" would sort before "9". Each round must exceed the
    // one before, not just the starting version.
    EXPECT_GT(std::stoll(now), std::stoll(version));
    version = now;
    EXPECT_TRUE(test::waitUntil([&] { return signalled(id(docs)); }));
  }

  // top/ a-sub/ (hidden) { c.txt (hidden), d.txt }, b.txt (hidden)
  const FSFolderPtr top = receiverParts->addFolder("top");
  const FSFolderPtr sub = receiverParts->addFolder("a-sub", top);
  const FSFilePtr deep = receiverParts->addFile("c.txt", sub);
  const FSFilePtr shown = receiverParts->addFile("d.txt", sub);
  const FSFilePtr near = receiverParts->addFile("b.txt", top);
  // d.txt is left out on purpose: it is the visible file that the queries below must not report as
  // hidden.
  for (const FSNodePtr& node : std::vector<FSNodePtr>{sub, deep, near}) {
    EXPECT_EQ(errorOf(syncCall("writeHiddenState", {{"itemInodeId", id(node)}, {"newHiddenState", true}})),
              "");
  }
  // top holds a-sub and b.txt, and a-sub holds c.txt, so a signal is expected for both folders.
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(top)) && signalled(id(sub)); }));
  // The answers follow the order of the ids asked for. An id that no item has, 987654, gives false
  // and not an error.
  EXPECT_EQ(successOf(syncCall("getDirectHiddenStates", {{"itemInodeIds", {id(near), id(shown), 987654}}})),
            json::array({true, false, false}));
  // Level by level below each folder asked for; what is below two of them comes twice.
  EXPECT_EQ(successOf(syncCall("getAllHiddenDescendants", {{"folderInodeIds", {id(top), id(sub)}}})),
            json::array({id(sub), id(near), id(deep), id(deep)}));
  // One id that is no folder makes the whole call fail, even though top is valid.
  EXPECT_EQ(errorOf(syncCall("getAllHiddenDescendants", {{"folderInodeIds", {id(top), id(near)}}})),
            "NOT_A_FOLDER");

  // The next start loads the flags from a copy of the database as the engine left it.
  test::TempDir restart;
  const boost::filesystem::path data = boost::filesystem::path(dir.path().string()) / "data";
  // SQLite may still hold committed changes in the -wal file, so copying the main file alone could
  // lose the latest flags. The -wal file need not exist, hence the check.
  for (const char* name : {"tarnelfs.db", "tarnelfs.db-wal"}) {
    if (boost::filesystem::exists(data / name)) {
      boost::filesystem::copy_file(data / name, boost::filesystem::path(restart.path().string()) / name);
    }
  }
  // The second database gets its own clock, exit signal and mutex, so it shares none of these with
  // the running engine.
  ManualSystemClock restartClock;
  ExitSignal restartExit;
  CheckableMutex restartMutex;
  CheckableMutexLock restartLock(restartMutex);
  FpeDatabase reopened(std::make_shared<MacCounterMaintainer>(), (restart.path() / "tarnelfs.db").string(),
                       (restart.path() / "logs").string(), restartClock, false, restartExit, restartMutex);
  InodeIdToFSNodeMap nodes;
  reopened.nodesTable().deserialize(nodes);
  std::set<std::int64_t> hidden;
  for (const auto& [inode, node] : nodes) {
    if (node->getFSHidden()) {
      hidden.insert(inode.toIpc());
    }
  }
  // Comparing the whole set also shows that top, d.txt and the other items were stored as not
  // hidden.
  EXPECT_EQ(hidden, (std::set<std::int64_t>{id(sub), id(deep), id(near)}));
}

// Prunes come first, then the detaching of the same folder, then two enumerations that end in a
// report and in an error. The file whose prune was refused is used again as the child that must
// survive the detach.
TEST_F(FpeEngineIpcReceiverStructureE2ETest,
       PrunesDetachesAndFetchReportsReachTheRowsAndTheWaitingExtension) {
  // A prune checks the folder's use since the pruner's marker and the item's parent.
  const FSFolderPtr old = receiverParts->addFolder("old");
  const FSFolderPtr elsewhere = receiverParts->addFolder("elsewhere");
  const FSFilePtr pruned = receiverParts->addFile("a.txt", old);
  const FSFilePtr kept = receiverParts->addFile("b.txt", old);
  const std::int64_t marker = 1700000000;
  {
    CheckableMutexLock lock(engineMutex);
    // The folder's last use is set to exactly the marker, which puts the two markers tried below
    // on either side of the limit.
    old->setLastUsedTime(FSTimePoint(std::chrono::seconds(marker)));
  }
  const auto prune = [&](const FSFilePtr& file, std::int64_t mark, const FSFolderPtr& parent) {
    return syncCall("pruneItem",
                    {{"itemInodeId", id(file)}, {"pruneMarker", mark}, {"parentInodeId", id(parent)}});
  };
  // A marker 60 seconds before the folder's last use is out of date and refused. The later prune,
  // with a marker equal to the last use, is accepted.
  EXPECT_EQ(errorOf(prune(kept, marker - 60, old)), "PRUNE_MARKER_NOT_VALID");
  // The marker is valid here, so the refusal comes from the parent: b.txt lies in old, not in
  // elsewhere.
  EXPECT_EQ(errorOf(prune(kept, marker, elsewhere)), "PRUNE_PARENT_NOT_VALID");
  EXPECT_EQ(column("count(*)", id(kept)), "1");
  const json result = successOf(prune(pruned, marker, old));
  // The fallback of true makes a reply without this field fail.
  EXPECT_EQ(result.value("wasHiddenItem", true), false) << result.dump();
  EXPECT_FALSE(inTree(id(pruned)));
  EXPECT_EQ(column("count(*)", id(pruned)), "0");
  // The prune has to remove the cache entry together with the node's row.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cachefiles WHERE inodeId=" + std::to_string(id(pruned))), "0");

  // A detached folder keeps its children; leaving the collection fetches it again.
  syncSend("detachFolder", {{"itemInodeId", id(old)}});
  // A syncSend brings no reply, so the row can be read once the message has been handled.
  drainSync();
  // The state reads "2" after the detach and "0" once the folder is to be fetched again. The
  // folder reported as fetched further down reads "1".
  EXPECT_EQ(column("folderFetchState", id(old)), "2");
  EXPECT_TRUE(inTree(id(kept)));
  syncSend("removeFromMsyncCollection", {{"folderInodeId", id(old)}});
  const auto refetch = syncReceived("fetchFolder");
  ASSERT_TRUE(refetch) << syncPeer->transcript();
  EXPECT_EQ((*refetch)["args"]["folderFetchParams"]["folderInodeId"], id(old));
  // The fetch request may reach the sync application before the row has been checked, so the
  // engine is given time to finish.
  drainSync();
  EXPECT_EQ(column("folderFetchState", id(old)), "0");

  // An enumeration of a folder not yet fetched waits for the sync application's report.
  const auto enumerate = [&](const FSFolderPtr& folder, const std::string& enumerator) {
    extensionCall("registerEnumerator", {{"enumeratorIdentifier", enumerator}, {"itemInodeId", id(folder)}});
    extensionCall("enumerateFolderItemsAsync", {{"enumerationRequest",
                                                 {{"folderInodeId", id(folder)},
                                                  {"pageMarker", 0},
                                                  {"suggestedPageSize", 10},
                                                  {"enumeratorIdentifier", enumerator}}}});
    const auto fetch = syncReceived("fetchFolder");
    EXPECT_TRUE(fetch) << syncPeer->transcript();
    // A missing message is compared as a null value, so the check fails without dereferencing an
    // empty optional.
    EXPECT_EQ(fetch ? (*fetch)["args"]["folderFetchParams"]["folderInodeId"] : json(), id(folder));
  };
  // True while the extension has not received the method. The wait of 0 ms looks at messages
  // already there and does not hold up the test.
  const auto waiting = [&](const std::string& method) {
    return !extension->process().waitForFields(
        {{"event", "in"}, {"service", "TarnelToFileProviderExtension"}, {"method", method}},
        std::chrono::milliseconds(0));
  };
  // The last argument makes the folder one that is not yet fetched, so enumerating it cannot be
  // answered at once.
  const FSFolderPtr fresh = receiverParts->addFolder("fresh", nullptr, false);
  receiverParts->addFile("inside.txt", fresh);
  enumerate(fresh, "enumerator-fresh");
  EXPECT_TRUE(waiting("reportFolderEnumerationResponse")) << extension->transcript();
  // Clears earlier signals, so that the one awaited for this folder follows from the report.
  fpctl::clearRecordedCalls();
  syncSend("reportFolderFetched", {{"folderInodeId", id(fresh)}});
  const auto response = extensionReceived("reportFolderEnumerationResponse");
  ASSERT_TRUE(response) << extension->transcript();
  EXPECT_EQ((*response)["args"]["enumerationResponse"]["folderInodeId"], id(fresh));
  // The one item is inside.txt, added before the enumeration began.
  EXPECT_EQ((*response)["args"]["enumerationResponse"]["items"].size(), 1u) << response->dump();
  EXPECT_EQ(column("folderFetchState", id(fresh)), "1");
  EXPECT_TRUE(test::waitUntil([&] { return signalled(id(fresh)); }));

  const FSFolderPtr gone = receiverParts->addFolder("gone", nullptr, false);
  enumerate(gone, "enumerator-gone");
  EXPECT_TRUE(waiting("reportFolderEnumerationError")) << extension->transcript();
  syncSend("reportFolderFetchError",
           {{"folderFetchError", {{"folderInodeId", id(gone)}, {"reason", "NOT_FOUND"}}}});
  const auto error = extensionReceived("reportFolderEnumerationError");
  ASSERT_TRUE(error) << extension->transcript();
  // The error carries the original request, which is how the extension can tell which enumerator
  // it ends.
  EXPECT_EQ((*error)["args"]["enumerationRequest"]["enumeratorIdentifier"], "enumerator-gone");
  // The sync application's reason NOT_FOUND reaches the extension as NO_SUCH_ITEM.
  EXPECT_EQ((*error)["args"]["errorCode"], "NO_SUCH_ITEM") << error->dump();
}

// Covers switches kept in the preferences table, the lists of blocked processes sent to the
// extension, and calls that the receiver does not serve. The last part also shows that such calls
// leave the engine running.
TEST_F(FpeEngineIpcReceiverStructureE2ETest,
       SwitchesAreStoredBlockListsReachTheExtensionAndTheRestIsRefused) {
  // Pairs each call with the preference key it must write. The stored value is the text "1" in
  // these cases.
  const struct {
    const char* method;
    json args;
    const char* key;
  } switches[] = {
      {"enableMarkForOffline", {{"enable", true}}, "mfoEnabled"},
      {"enableHideUnhide", {{"enable", true}}, "hideUnhideEnabled"},
      {"setContextMenuFeatureEnabled", {{"feature", "USM"}, {"enable", true}}, "usmEnabled"},
      {"enableFpeRemoteWinsFolderMerging", {{"enable", true}}, "fpeRemoteWinsFolderMergingEnabled"},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.method);
    EXPECT_EQ(errorOf(syncCall(s.method, s.args)), "");
    EXPECT_EQ(sql(std::string("SELECT value FROM preferences WHERE key='") + s.key + "'"), "1");
  }
  syncSend("enableSpotlightSearchIntegration", {{"enable", true}});
  // This switch is sent without a reply, so the preference is read after the message has been
  // handled.
  drainSync();
  EXPECT_EQ(sql("SELECT value FROM preferences WHERE key='spotlightSearchIntegrationEnabled'"), "1");
  // The connected extension hears of the change (it heard the stored value when it connected).
  const auto spotlight = extension->process().waitFor([](const json& line) {
    // Requiring enabled to be true passes over a message that carried false, such as one sent when
    // the extension connected.
    return line.value("method", "") == "setSpotlightSearchIntegrationEnabled" &&
           line.value("event", "") == "in" && line["args"].value("enabled", false);
  });
  EXPECT_TRUE(spotlight) << extension->transcript();

  // The user's names join the built-in ones; the service's list replaces the built-in ones.
  const auto blocked = [&]() -> std::set<std::string> {
    const auto call = extensionReceived("setFPEBlockedProcesses");
    EXPECT_TRUE(call) << extension->transcript();
    return call ? (*call)["args"]["processNames"].get<std::set<std::string>>() : std::set<std::string>{};
  };
  syncSend("sendUserBlockedProcess", {{"processName", "Scanner"}});
  const std::set<std::string> withUser = blocked();
  // quicklookd stands for the built-in names, which must still be present after the user's name is
  // added.
  EXPECT_TRUE(withUser.count("Scanner") == 1 && withUser.count("quicklookd") == 1) << json(withUser).dump();
  syncSend("sendServerBlockedProcesses", {{"processNames", {"alpha", "beta"}}});
  // The exact comparison shows both effects: quicklookd is gone with the built-in names, while
  // Scanner stays beside the service's two names.
  EXPECT_EQ(blocked(), (std::set<std::string>{"alpha", "beta", "Scanner"}));
  // The user's name is also stored, and exactly once.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM blockedprocesses WHERE processName='Scanner'"), "1");

  // A call this platform does not serve answers so, and the connection goes on.
  const FSFilePtr file = receiverParts->addFile("a.txt");
  EXPECT_EQ(errorOf(syncCall("getFileId", {{"itemInodeId", id(file)}})), "NOT_IMPLEMENTED");
  // These two calls are sent without a reply, so they are judged by what follows: the connection
  // can still be drained and no exit has been triggered.
  syncSend("reportUnprocessedMovesAndRenames", {{"itemInodeIds", {id(file)}}});
  syncSend("maybeDoShellNotification", {{"itemInodeId", id(file)}});
  drainSync();
  EXPECT_FALSE(exitSignal.isExitTriggered());
}

}  // namespace
}  // namespace kiv
