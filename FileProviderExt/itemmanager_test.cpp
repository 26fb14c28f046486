// The item manager on the extension's links against a scripted engine and sync application on
// real sockets: what each framework request sends, and that each is answered exactly once.
#include "FileProviderExt/itemmanager.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/itemtestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "platform/foundation/uti.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using test::Answers;
using test::newItem;

// Answers getItem from its table and refuses the item operations with the codes queued.
class ScriptedEngine : public FileProviderExtensionToTarnelNull {
 public:
  // The count goes up before any refusal, so getItemCalls includes lookups that failed. A set
  // getItemRefusal wins over the table and applies to each lookup until a test resets it, unlike
  // the queued refusals, which are used up one per call.
  void getItem(TarnelToFpeNodeMetadata& out, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++getItemCalls;
    if (getItemRefusal) {
      refuse(*getItemRefusal);
    }
    const auto it = table.find(inodeId);
    if (it == table.end()) {
      refuse(FSErrorCode::ITEM_DOESNT_EXIST);
    }
    out = it->second;
  }
  // The same reservation is returned whatever inode is asked for, so a test changes reserved
  // between lookups to steer the next one.
  void getReservedInodeLookup(ReservedInodeLookup& out, const int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = reserved;
  }
  // The metadata is recorded before a queued refusal is thrown, so created holds refused attempts
  // too and its size counts requests, not successes. Only an accepted creation advances lastInode:
  // the first one returns 101.
  int64_t itemCreated(const FpeNodeMetadata& metadata) override {
    std::lock_guard<std::mutex> lock(mutex);
    created.push_back(metadata);
    popRefusal(createRefusals);
    return ++lastInode;
  }
  // As with creations, a refused change still appears in modified, because it is recorded before
  // popRefusal can throw.
  void itemModified(const FpeNodeMetadata& metadata) override {
    std::lock_guard<std::mutex> lock(mutex);
    modified.push_back(metadata);
    popRefusal(modifyRefusals);
  }
  void itemDeleted(const int64_t inodeId, const bool isRecursive) override {
    std::lock_guard<std::mutex> lock(mutex);
    deleted.emplace_back(inodeId, isRecursive);
  }
  void sendMetricForNoSuchItemWithFailureReason(const std::string& reason,
                                                const std::string& module) override {
    std::lock_guard<std::mutex> lock(mutex);
    noSuchItemMetrics.emplace_back(reason, module);
  }

  // Takes the lock for the single read, so a test can poll it while metrics are still arriving. A
  // caller must not already hold mutex, which is not recursive.
  std::size_t metricCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return noSuchItemMetrics.size();
  }

  // Guards the fields below against the threads that serve engine calls. Tests read created and
  // modified without it straight after createItem or modifyItem returns, relying on the engine
  // call having been made by then.
  std::mutex mutex;
  std::map<int64_t, TarnelToFpeNodeMetadata> table;
  std::optional<FSErrorCode::type> getItemRefusal;
  ReservedInodeLookup reserved;
  // Consumed from the front, one per itemCreated call; an empty queue means the creation is
  // accepted. Two entries refuse two calls in a row and let the third through.
  std::deque<FpeOperationException> createRefusals;
  std::deque<FpeOperationException> modifyRefusals;
  std::vector<FpeNodeMetadata> created;
  std::vector<FpeNodeMetadata> modified;
  std::vector<std::pair<int64_t, bool>> deleted;
  std::vector<std::pair<std::string, std::string>> noSuchItemMetrics;
  int getItemCalls = 0;
  int64_t lastInode = 100;

 private:
  // Sets the error code alone, with no colliding item attached. It never returns, which is what
  // lets getItem use its iterator after the check for the end of the table.
  [[noreturn]] static void refuse(FSErrorCode::type code) {
    FpeOperationException e;
    e.errorCode = code;
    throw e;
  }
  // The caller must hold mutex. The exception is copied out before pop_front, since popping
  // destroys the element that front refers to.
  static void popRefusal(std::deque<FpeOperationException>& refusals) {
    if (!refusals.empty()) {
      auto e = refusals.front();
      refusals.pop_front();
      throw e;
    }
  }
};

// The sync application: one item known by cloud id, and the metrics it was sent.
class ScriptedSync : public ShellToSyncNull {
 public:
  // Only k-77 is known; any other id is thrown back as a GetItemInfoException. The parent is given
  // as a cloud id, k-root, which getInodeIdForKivId turns into inode 2.
  void getItemInfoForKivId(ItemInfo& out, const std::string& kivId, const int32_t) override {
    if (kivId != "k-77") {
      GetItemInfoException e;
      e.errorCode = 1;
      throw e;
    }
    ::kiv::ItemIdentifier cloudId;
    cloudId.__set_id(kivId);
    out.__set_id(cloudId);
    out.__set_name("Found.txt");
    out.__set_parentId("k-root");
    out.__set_size(12);
    out.__set_createdAt(1700000000);
    out.__set_modifiedAt(1700000000);
  }
  // Maps k-root to 2, the inode under which the fixture files the root in the engine's table.
  // Every other id gives 0, which the lookup tests treat as an identifier naming no inode.
  int64_t getInodeIdForKivId(const std::string& kivId, const int32_t) override {
    return kivId == "k-root" ? 2 : 0;
  }
  using Metric = std::tuple<std::string, std::string, std::map<std::string, std::string>>;
  void sendMetric(const std::string& moduleName, const std::string& metricName,
                  const std::map<std::string, std::string>& pairs) override {
    std::lock_guard<std::mutex> lock(mutex);
    metrics.emplace_back(moduleName, metricName, pairs);
  }
  // Returns a copy, so a test can walk the metrics without the lock while further one-way calls
  // append to the original.
  std::vector<Metric> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return metrics;
  }

 private:
  std::mutex mutex;
  std::vector<Metric> metrics;
};

// Builds the exception without throwing it, so that a test can queue it for later and first add
// details such as the item a name collides with.
FpeOperationException refusal(FSErrorCode::type code) {
  FpeOperationException e;
  e.errorCode = code;
  return e;
}

// Puts a real item manager between two scripted servers: requests go in through host_.items,
// arrive in engine_ or sync_, and the engine's later reports are played by the test calling
// reportOperationCompleted. Creations and changes that the engine accepts stay unanswered until
// such a report, so the index passed to answers.await counts completions in the order they happen,
// not requests in the order they were made.
class ItemManagerTest : public ::testing::Test {
 protected:
  ItemManagerTest() {
    // The engine's service has to be started before host_.connect(), which needs something to
    // connect to. It is registered under the host's own display name so that the two meet.
    engineServer_ = ThriftService::start("FpeToTarnel", test::ItemManagerHost::kDisplayName,
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
    host_.connect();
    // The root is recorded as its own parent. Inode 16, the file "a" inside it, is the item most
    // change tests work on; inodes missing from the table are answered with ITEM_DOESNT_EXIST.
    engine_->table[2] = test::tarnelRecord(2, 2, "root", ItemType::FOLDER);
    engine_->table[16] = test::tarnelRecord(16, 2, "a", ItemType::FILE, 3);
  }
  // A destructor's body runs before the members are destroyed, so the service stops while engine_
  // and host_ still exist.
  ~ItemManagerTest() override { engineServer_->stop(); }

  // Writes outside the staging folder, so a test can tell whether the item manager moved the file
  // there. Binary mode keeps the byte count exact for the size checks.
  fs::path contentsFile(const std::string& name, const std::string& bytes) {
    const auto path = host_.outside / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Works only because item() calls its handler before returning: the handler captures locals by
  // reference, and the count is checked right after the call. found is overwritten on failure as
  // well, with whatever item the handler was given.
  std::optional<FpeError> lookUpError(const std::string& identifier, ItemHandle* found = nullptr) {
    std::optional<FpeError> error;
    int calls = 0;
    host_.items->item(identifier, [&](ItemHandle item, std::optional<FpeError> e) {
      ++calls;
      if (found) {
        *found = item;
      }
      error = std::move(e);
    });
    EXPECT_EQ(calls, 1) << identifier;
    return error;
  }
  // A finished creation is matched to its waiting request by systemId, the temporary identifier
  // from the template, because the request was sent before an inode existed. Reports of changes to
  // existing items use a plain tarnelRecord and are matched by inode.
  TarnelToFpeNodeMetadata reportFor(std::int64_t inodeId, const std::string& systemId,
                                    const std::string& name) {
    auto record = test::tarnelRecord(inodeId, 2, name);
    record.__set_systemId(systemId);
    return record;
  }

  test::LogLines log_;
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Members are initialised in declaration order, so container_ must come before this line and
  // before syncServer_, which both use its path. The variable is then set by the time host_ is
  // built.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedSync> sync_ = std::make_shared<ScriptedSync>();
  test::SyncServer syncServer_{container_.path() / "s", sync_};
  std::shared_ptr<ThriftService> engineServer_;
  // Declared last, so it is built after the environment and the sync server are in place and
  // destroyed before them.
  test::ItemManagerHost host_;
};

TEST_F(ItemManagerTest, LookupOfRootTrashAndIdentifiersThatNameNoInode) {
  ItemHandle root;
  EXPECT_FALSE(lookUpError(fp::kRootContainerItemIdentifier, &root));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->filename(), "root");
  EXPECT_EQ(root->capabilities(), 47u);

  ItemHandle trash;
  // Taken after the root lookup, which does ask the engine. The comparison further down then shows
  // that neither the trash nor the three unusable identifiers caused a getItem call.
  const int before = engine_->getItemCalls;
  EXPECT_FALSE(lookUpError(fp::kTrashContainerItemIdentifier, &trash));
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->itemIdentifier(), fp::kTrashContainerItemIdentifier);
  EXPECT_EQ(trash->parentItemIdentifier(), fp::kTrashContainerItemIdentifier);

  for (const std::string& identifier :
       {std::string(fp::kWorkingSetContainerItemIdentifier), std::string("abc"), std::string("0")}) {
    const auto error = lookUpError(identifier);
    ASSERT_TRUE(error) << identifier;
    EXPECT_EQ(error->code(), fp::code::kNoSuchItem);
    EXPECT_EQ(error->userInfo().at(kFailureReasonKey), "INVALID_ITEM_IDENTIFIER");
  }
  EXPECT_EQ(engine_->getItemCalls, before);
  // One-way calls: they may still be on their way.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->metricCount() == 3; })) << engine_->metricCount();
  // Locked only after the wait has ended: metricCount takes the same mutex, so holding it during
  // the wait would deadlock.
  std::lock_guard<std::mutex> lock(engine_->mutex);
  EXPECT_EQ(engine_->noSuchItemMetrics[0].first, "INVALID_ITEM_IDENTIFIER");
  EXPECT_EQ(engine_->noSuchItemMetrics[0].second, "itemmanager.cpp.item(for:request:completionHandler:)");
}

TEST_F(ItemManagerTest, LookupFallsBackToTheSearchCacheAndTheSyncApplicationOnlyForNoSuchItem) {
  // An engine that cannot be reached: its error, and no fallback.
  engine_->getItemRefusal = FSErrorCode::SERVER_UNREACHABLE;
  // Inode 40 is not in the table either, but the refusal is thrown before the table is consulted,
  // so the manager sees an unreachable engine and not a missing item.
  auto error = lookUpError("40");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), fp::code::kServerUnreachable);
  engine_->getItemRefusal.reset();

  // A search result the factory cached.
  ItemInfo info;
  ::kiv::ItemIdentifier cloudId;
  cloudId.__set_id("k-41");
  info.__set_id(cloudId);
  info.__set_name("Cached.txt");
  info.__set_size(5);
  info.__set_createdAt(1700000000);
  info.__set_modifiedAt(1700000000);
  // Inode 41 is absent from the engine's table, so getItem answers that it does not exist and the
  // lookup goes on to this cached entry.
  host_.factory->cacheSearchPresentation(41, info, 2);
  ItemHandle found;
  EXPECT_FALSE(lookUpError("41", &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "Cached.txt");

  // A reserved inode the sync application knows by its cloud id.
  engine_->reserved.found = true;
  engine_->reserved.__set_kivId("k-77");
  engine_->reserved.__set_itemType(ItemType::FILE);
  EXPECT_FALSE(lookUpError("42", &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "Found.txt");
  // The item found so is a search result from now on: its contents are fetched as one, and the
  // next lookup is answered from the cache without asking the sync application again.
  const auto cached = host_.factory->searchEnsureInfo(42);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->kivId, "k-77");
  // The sync application throws for k-gone, so a second successful lookup of 42 can only have come
  // from the cache.
  engine_->reserved.__set_kivId("k-gone");
  // Cleared so that the handle left by the earlier lookup cannot satisfy the assertion below.
  found.reset();
  EXPECT_FALSE(lookUpError("42", &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "Found.txt");
  engine_->reserved.__set_kivId("k-77");

  // One it does not know: the engine's -1005, never the fallback's error.
  engine_->reserved.__set_kivId("k-78");
  error = lookUpError("43");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), fp::code::kNoSuchItem);

  std::vector<std::string> names;
  std::vector<std::string> statuses;
  // One-way calls: the opened result and the two fallbacks may still be on their way.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return sync_->sent().size() >= 4; }));
  for (const auto& [module, name, pairs] : sync_->sent()) {
    EXPECT_EQ(module, "ItemManager") << name;
    names.push_back(name);
    if (name == "FPE_SPOTLIGHT_SEARCH_ENGINE_FALLBACK") {
      statuses.push_back(pairs.at("status"));
    }
  }
  // The four metrics awaited are two opened results and two fallbacks: one success, for 42, and
  // one error, for 43. The cached lookups add no fallback metric.
  EXPECT_EQ(std::count(names.begin(), names.end(), "FPE_SPOTLIGHT_SEARCH_RESULT_OPENED"), 2);
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "error"}));
}

TEST_F(ItemManagerTest, ACreationStagesItsContentsAndCompletesOnTheEnginesReportOnly) {
  Answers answers;
  const auto contents = contentsFile("note.txt", "hello");
  host_.items->createItem(newItem("tmp-note", "note.txt", fp::kRootContainerItemIdentifier),
                          test::kNewItemFields, contents, 0, answers.completion());
  ASSERT_EQ(engine_->created.size(), 1u);
  const auto sent = engine_->created[0];
  // The engine is given the path of the staged copy, under the same file name, and not the path
  // the framework passed in.
  EXPECT_EQ(sent.contentPath, (host_.staging / "note.txt").string());
  EXPECT_EQ(kiv::test::readFile(host_.staging / "note.txt"), "hello");
  // The source is gone once createItem returns, so callers must not count on their contents file
  // afterwards.
  EXPECT_FALSE(fs::exists(contents));
  EXPECT_EQ(sent.size, 5);
  EXPECT_EQ(sent.parentId, 2);
  EXPECT_EQ(sent.systemId, "tmp-note");
  // No inode exists yet at this point, hence -1. Until the report arrives, systemId is what
  // identifies the item.
  EXPECT_EQ(sent.inodeId, -1);
  EXPECT_FALSE(sent.__isset.checksum);
  // The scripted engine has already returned inode 101 from itemCreated, yet nothing is answered:
  // that return value alone does not complete the creation.
  EXPECT_EQ(answers.count(), 0u);

  // Another instance's report changes nothing; ours completes once with the new inode.
  host_.items->reportOperationCompleted(reportFor(101, "tmp-note", "note.txt"), false, "another-instance");
  EXPECT_EQ(answers.count(), 0u);
  host_.items->reportOperationCompleted(reportFor(101, "tmp-note", "note.txt"), true,
                                        test::ItemManagerHost::kInstanceId);
  const auto answer = answers.await(0);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->error);
  ASSERT_TRUE(answer->item);
  EXPECT_EQ(answer->item->itemIdentifier(), "101");
  EXPECT_TRUE(answer->fetch);
  // The first matching report removed the waiting operation, so repeating it finds nothing and the
  // handler is not called again.
  host_.items->reportOperationCompleted(reportFor(101, "tmp-note", "note.txt"), false,
                                        test::ItemManagerHost::kInstanceId);
  EXPECT_EQ(answers.count(), 1u);
}

TEST_F(ItemManagerTest, FoldersAndLinksNeedNoContentsAndAFileWithoutThemIsRefused) {
  Answers answers;
  host_.items->createItem(newItem("tmp-dir", "Dir", fp::kRootContainerItemIdentifier, kp::uti::kFolder),
                          test::kNewItemFields, std::nullopt, 0, answers.completion());
  host_.items->createItem(
      newItem("tmp-link", "link", fp::kRootContainerItemIdentifier, kp::uti::kSymbolicLink),
      test::kNewItemFields, std::nullopt, 0, answers.completion());
  ASSERT_EQ(engine_->created.size(), 2u);
  EXPECT_EQ(engine_->created[0].type, ItemType::FOLDER);
  EXPECT_FALSE(engine_->created[0].__isset.contentPath);
  EXPECT_TRUE(engine_->created[1].isSymlink);

  // Without contents a file needs mayAlreadyExist; deletionConflicted alone is not enough.
  host_.items->createItem(newItem("tmp-empty", "empty.txt", fp::kRootContainerItemIdentifier),
                          test::kNewItemFields, std::nullopt, fp::createoption::kDeletionConflicted,
                          answers.completion());
  // A template without its filename field: outside the contract, still answered.
  host_.items->createItem(newItem("tmp-nameless", "x", fp::kRootContainerItemIdentifier),
                          fp::field::kParentItemIdentifier, std::nullopt, 0, answers.completion());
  // Answers 0 and 1 belong to the two refused files, although they were requested last: the folder
  // and the link were accepted and still wait for reports that this test never sends.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto answer = answers.await(i);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(answer->error->code(), 256);
  }
  // Still two, so both refusals were decided before anything was sent to the engine.
  EXPECT_EQ(engine_->created.size(), 2u);
}

TEST_F(ItemManagerTest, MayAlreadyExistSendsTheChecksumAndARetryAskedTwiceFails) {
  Answers answers;
  host_.items->createItem(newItem("tmp-abc", "abc.txt", "2"), test::kNewItemFields,
                          contentsFile("abc.txt", "abc"), fp::createoption::kMayAlreadyExist,
                          answers.completion());
  host_.items->createItem(newItem("tmp-zero", "zero.txt", "2"), test::kNewItemFields,
                          contentsFile("zero.txt", ""), fp::createoption::kMayAlreadyExist,
                          answers.completion());
  ASSERT_EQ(engine_->created.size(), 2u);
  // The SHA-1 of the three bytes "abc", sent as lowercase hexadecimal.
  EXPECT_EQ(engine_->created[0].checksum, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // An empty file is sent without a checksum even though mayAlreadyExist was given.
  EXPECT_FALSE(engine_->created[1].__isset.checksum);

  // Asked for the checksum once: sent again with it. Asked again: -1004, once.
  engine_->createRefusals = {refusal(FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1)};
  host_.items->createItem(newItem("tmp-once", "once.txt", "2"), test::kNewItemFields,
                          contentsFile("once.txt", "abc"), 0, answers.completion());
  // Two creations from above, the refused attempt, and its retry: four requests recorded for three
  // calls of createItem.
  ASSERT_EQ(engine_->created.size(), 4u);
  EXPECT_FALSE(engine_->created[2].__isset.checksum);
  EXPECT_EQ(engine_->created[3].checksum, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(answers.count(), 0u);

  engine_->createRefusals = {refusal(FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1),
                             refusal(FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1)};
  host_.items->createItem(newItem("tmp-twice", "twice.txt", "2"), test::kNewItemFields,
                          contentsFile("twice.txt", "abc"), 0, answers.completion());
  // Four earlier requests plus two attempts. A third would have been accepted, as the queue is
  // empty by then, so the count shows that the manager gave up after one retry.
  EXPECT_EQ(engine_->created.size(), 6u);
  // The three earlier creations are still waiting for reports, so the failed one is the first to
  // be answered.
  const auto answer = answers.await(0);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->code(), fp::code::kServerUnreachable);
  EXPECT_FALSE(answers.await(1, std::chrono::milliseconds(50)));
}

TEST_F(ItemManagerTest, ACollisionAnswersWithTheExistingItem) {
  Answers answers;
  auto e = refusal(FSErrorCode::ITEM_NAME_IN_USE);
  e.__set_item(test::tarnelRecord(55, 2, "taken.txt"));
  engine_->createRefusals = {e};
  host_.items->createItem(newItem("tmp-taken", "taken.txt", "2"), test::kNewItemFields,
                          contentsFile("taken.txt", "x"), 0, answers.completion());
  const auto answer = answers.await(0);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->code(), -1001);
  ASSERT_TRUE(answer->error->collidingItem());
  EXPECT_EQ(answer->error->collidingItem()->itemIdentifier(), "55");
  // The map of waiting operations is looked at on its own queue, where its users run. A refused
  // creation must leave no entry there, or a later report or cancellation could answer it a second
  // time.
  host_.items->asyncOperations().queue().sync([&] { EXPECT_TRUE(host_.items->asyncOperations().isEmpty()); });
}

// The content version is plain decimal text; the metadata version packs the number together with
// the old parent and old name. The optional is dereferenced unchecked, so the arguments must be
// ones that encode.
fp::ItemVersion versionOf(std::int64_t content, std::int64_t metadata, std::int64_t parent,
                          const std::string& name) {
  return {std::to_string(content), *FpeUtils::encodeTarnelToSystemMetadataVersion(metadata, parent, name)};
}

TEST_F(ItemManagerTest, RenameMoveAndMetadataOnlyChanges) {
  Answers answers;
  // The base version of "a" in the root at metadata version 5: 16 0A 16 04 18 01 61 00.
  const auto base = versionOf(3, 5, 2, "a");
  // The length is passed explicitly because the last byte is NUL; built from the bare literal, the
  // string would stop one byte short.
  ASSERT_EQ(base.metadataVersion, std::string("\x16\x0a\x16\x04\x18\x01\x61\x00", 8));

  auto renamed = newItem("16", "b", "2");
  host_.items->modifyItem(renamed, base, fp::field::kFilename, std::nullopt, answers.completion());
  // Uses inode 17, since a second change to 16 would take the place of the waiting rename and fail
  // it.
  auto moved = newItem("17", "a", "30");
  host_.items->modifyItem(moved, base, fp::field::kParentItemIdentifier, std::nullopt, answers.completion());
  ASSERT_EQ(engine_->modified.size(), 2u);
  const auto& rename = engine_->modified[0];
  EXPECT_EQ(rename.inodeId, 16);
  EXPECT_EQ(rename.name, "b");
  // The old name and old parent are read out of the base version's metadata component, not looked
  // up in the engine.
  EXPECT_EQ(rename.oldName, "a");
  EXPECT_EQ(rename.oldParentId, 2);
  EXPECT_EQ(rename.metadataVersion, 5);
  EXPECT_EQ(rename.contentVersion, 3);
  // Only fields named as changed are sent. The template does carry parent "2", but leaving
  // parentId unset tells the engine that this is not a move.
  EXPECT_FALSE(rename.__isset.parentId);
  const auto& move = engine_->modified[1];
  EXPECT_EQ(move.inodeId, 17);
  EXPECT_EQ(move.parentId, 30);
  EXPECT_FALSE(move.__isset.name);

  // Last-used date, tags or the creation date only: the engine's item, every changed field
  // pending, no itemModified.
  const ItemFields localOnly[] = {fp::field::kLastUsedDate | fp::field::kTagData, fp::field::kCreationDate};
  std::optional<Answers::Answer> answer;
  for (std::size_t i = 0; i < std::size(localOnly); ++i) {
    host_.items->modifyItem(newItem("16", "a", "2"), base, localOnly[i], std::nullopt, answers.completion());
    // These are answered at once and without a report, so they take indexes 0 and 1 while the
    // rename and the move still wait.
    answer = answers.await(i);
    ASSERT_TRUE(answer && answer->item) << i;
    EXPECT_EQ(answer->pending, localOnly[i]);
  }
  EXPECT_EQ(engine_->modified.size(), 2u);

  // The rename completes on its report, with the fields the engine does not apply still pending.
  host_.items->reportOperationCompleted(test::tarnelRecord(16, 2, "b"), false,
                                        test::ItemManagerHost::kInstanceId);
  answer = answers.await(2);
  ASSERT_TRUE(answer && answer->item);
  // The name comes from the report: the engine's table still lists inode 16 as "a".
  EXPECT_EQ(answer->item->filename(), "b");
  EXPECT_EQ(answer->pending, 0u);
}

TEST_F(ItemManagerTest, NewContentsAreStagedAndBadBaseVersionsRefused) {
  Answers answers;
  const auto contents = contentsFile("a", "new bytes");
  host_.items->modifyItem(newItem("16", "a", "2"), versionOf(3, 5, 2, "a"), fp::field::kContents, contents,
                          answers.completion());
  // This change is accepted and stays waiting, so the refusals below start at answer 0. They are
  // for the same inode but do not displace it, which would have added an extra answer.
  ASSERT_EQ(engine_->modified.size(), 1u);
  EXPECT_EQ(engine_->modified[0].contentPath, (host_.staging / "a").string());
  EXPECT_EQ(engine_->modified[0].size, 9);

  // Each row breaks one rule: trailing characters after the digits, an empty string, and a number
  // too large for 64 bits. In the last row "+3" passes as a content version, so the check moves on
  // and fails on the truncated metadata.
  const struct {
    fp::ItemVersion version;
    const char* reason;
  } bad[] = {{{"3x", versionOf(3, 5, 2, "a").metadataVersion}, "BAD_CONTENT_VERSION"},
             {{"", versionOf(3, 5, 2, "a").metadataVersion}, "BAD_CONTENT_VERSION"},
             {{"99999999999999999999", versionOf(3, 5, 2, "a").metadataVersion}, "BAD_CONTENT_VERSION"},
             {{"+3", std::string("\x16", 1)}, "BAD_METADATA_VERSION"}};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    host_.items->modifyItem(newItem("16", "b", "2"), bad[i].version, fp::field::kFilename, std::nullopt,
                            answers.completion());
    const auto answer = answers.await(i);
    ASSERT_TRUE(answer && answer->error);
    EXPECT_EQ(answer->error->userInfo().at(kFailureReasonKey), bad[i].reason);
  }
  EXPECT_EQ(engine_->modified.size(), 1u);
}

// An item changed before its first sync hands the framework's placeholder components back: the
// engine hears -1 and a conflict flag for each, never a number read out of the placeholder.
TEST_F(ItemManagerTest, BeforeFirstSyncComponentsAreSentAsConflicts) {
  Answers answers;
  const auto& unsynced = fp::beforeFirstSyncComponent();
  const auto synced = versionOf(3, 5, 2, "a");
  host_.items->modifyItem(newItem("16", "b", "2"), {unsynced, synced.metadataVersion}, fp::field::kFilename,
                          std::nullopt, answers.completion());
  host_.items->modifyItem(newItem("17", "b", "2"), {synced.contentVersion, unsynced}, fp::field::kFilename,
                          std::nullopt, answers.completion());
  // The two changes use different inodes so that both stay waiting. Each spoils one component
  // only, which shows that the other is still read normally.
  ASSERT_EQ(engine_->modified.size(), 2u);
  const auto& content = engine_->modified[0];
  EXPECT_EQ(content.contentVersion, -1);
  EXPECT_TRUE(content.beforeFirstSyncComponentContentConflict);
  EXPECT_FALSE(content.beforeFirstSyncComponentMetaDataConflict);
  EXPECT_EQ(content.metadataVersion, 5);
  EXPECT_EQ(content.oldName, "a");
  const auto& metadata = engine_->modified[1];
  EXPECT_EQ(metadata.contentVersion, 3);
  EXPECT_FALSE(metadata.beforeFirstSyncComponentContentConflict);
  EXPECT_TRUE(metadata.beforeFirstSyncComponentMetaDataConflict);
  EXPECT_EQ(metadata.metadataVersion, -1);
  // The old parent and old name live inside the metadata version, so when that is the placeholder
  // they are lost with it and go out as -1 and an empty string. The new name comes from the
  // template and is unaffected.
  EXPECT_EQ(metadata.oldParentId, -1);
  EXPECT_EQ(metadata.oldName, "");
  EXPECT_EQ(metadata.name, "b");
  EXPECT_EQ(answers.count(), 0u);
}

// Two changes of one item wait under one key: the newer takes its place and the older is still
// answered, once, with an error the framework retries after.
TEST_F(ItemManagerTest, ASecondChangeOfAWaitingItemFailsTheFirstInsteadOfLosingIt) {
  Answers answers;
  host_.items->modifyItem(newItem("16", "b", "2"), versionOf(3, 5, 2, "a"), fp::field::kFilename,
                          std::nullopt, answers.completion());
  host_.items->modifyItem(newItem("16", "c", "2"), versionOf(3, 5, 2, "a"), fp::field::kFilename,
                          std::nullopt, answers.completion());
  // Both changes reach the engine; replacing the waiting entry does not hold back the second
  // request.
  ASSERT_EQ(engine_->modified.size(), 2u);
  auto answer = answers.await(0);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->code(), fp::code::kServerUnreachable);

  // A single report for inode 16 completes the newer change, the only one still held under that
  // key.
  host_.items->reportOperationCompleted(test::tarnelRecord(16, 2, "c"), false,
                                        test::ItemManagerHost::kInstanceId);
  answer = answers.await(1);
  ASSERT_TRUE(answer && answer->item);
  EXPECT_EQ(answer->item->filename(), "c");
  EXPECT_FALSE(answers.await(2, std::chrono::milliseconds(50)));
}

TEST_F(ItemManagerTest, DeletionPassesTheRecursiveOptionAndAnswersAtOnce) {
  int answered = 0;
  const auto progress =
      host_.items->deleteItem("16", {}, fp::deleteoption::kRecursive, [&](std::optional<FpeError> error) {
        ++answered;
        EXPECT_FALSE(error);
      });
  host_.items->deleteItem("17", {}, 0, [&](std::optional<FpeError>) { ++answered; });
  host_.items->deleteItem("text", {}, 0, [&](std::optional<FpeError> error) {
    ++answered;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), fp::code::kNoSuchItem);
  });
  // Checked with no wait, so all three handlers must have run before deleteItem returned, unlike
  // creations and changes, which wait for a report.
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(progress->completedUnitCount(), 100);
  // "text" names no inode, so its deletion is refused without the engine hearing of it, and just
  // two entries are recorded.
  EXPECT_EQ(engine_->deleted, (std::vector<std::pair<int64_t, bool>>{{16, true}, {17, false}}));
}

TEST_F(ItemManagerTest, CancellingCompletesEveryParkedOperationOnceAndLaterReportsFindNothing) {
  Answers answers;
  host_.items->createItem(newItem("tmp-c", "c.txt", "2"), test::kNewItemFields, contentsFile("c.txt", "c"), 0,
                          answers.completion());
  host_.items->modifyItem(newItem("16", "b", "2"), versionOf(3, 5, 2, "a"), fp::field::kFilename,
                          std::nullopt, answers.completion());
  EXPECT_EQ(answers.count(), 0u);
  host_.items->cancelAllPendingOperations(FpeError::serverUnreachable());
  // Index 1 exists only once both operations have been answered, so the loop below can dereference
  // both answers.
  ASSERT_TRUE(answers.await(1));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answers.await(i)->error->code(), fp::code::kServerUnreachable);
  }
  // Reports that arrive after the cancellation, one matched by systemId and one by inode, must
  // find no entry; otherwise a handler would be called twice.
  host_.items->reportOperationCompleted(reportFor(102, "tmp-c", "c.txt"), false,
                                        test::ItemManagerHost::kInstanceId);
  host_.items->reportOperationCompletedForItemNotFoundUsingInodeId(16, test::ItemManagerHost::kInstanceId);
  EXPECT_FALSE(answers.await(2, std::chrono::milliseconds(50)));
  // The late not-found report is logged and dropped, exactly once, and not treated as a failure.
  EXPECT_EQ(log_.count("Did not call Completion Handler, InodeId not found in AsyncOperations Map: 16"), 1);
}

}  // namespace
}  // namespace kiv::extension
