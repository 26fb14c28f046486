// The folder and working-set enumerators against a scripted engine on real sockets: what each
// framework call sends, and what the framework gets back.
#include "FileProviderExt/fpcontainerenumerator.h"

#include "FileProviderExt/enumerationtestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
using test::ChangeRecorder;
using test::kFolder;
using test::le8;
using test::PageRecorder;
using test::records;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class EnumeratorsTest : public test::EnumerationTest {};

// Follows one folder through its whole life: registration, three pages, the end, a second
// enumerator and invalidation. With 450 records and a page size of 200 the pages hold 200, 200 and
// 50 items.
TEST_F(EnumeratorsTest, ListsAFolderPageByPageWithLittleEndianMarkersThenTheEnd) {
  engine_->listings[kFolder] = records(kFolder, 450);
  auto folder = enumerator(std::to_string(kFolder));
  auto* container = dynamic_cast<FPContainerEnumerator*>(folder.get());
  ASSERT_NE(container, nullptr);
  const auto identifier = container->enumeratorIdentifier();
  EXPECT_EQ(identifier.size(), 36u);
  // A lower-case hex letter anywhere would mean the identifier was not converted to upper case.
  EXPECT_EQ(identifier.find_first_of("abcdef"), std::string::npos);
  // No page has been asked for yet, so this entry can only come from creating the enumerator.
  EXPECT_EQ(engine_->copy(engine_->registered),
            (std::vector<std::pair<std::string, int64_t>>{{identifier, kFolder}}));

  std::vector<std::size_t> sizes;
  std::vector<std::optional<fp::Page>> nextPages;
  fp::Page next = fp::initialPageSortedByDate();
  // The bound of five is more than the three pages needed: if the end never came, the loop would
  // still stop and the size comparison would fail.
  for (int i = 0; i < 5; ++i) {
    auto observer = page(*folder, next);
    ASSERT_FALSE(observer->error);
    EXPECT_EQ(observer->ends, 1);
    EXPECT_EQ(observer->itemCalls, 1);
    sizes.push_back(observer->identifiers.size());
    nextPages.push_back(observer->nextPage);
    if (i == 0) {
      EXPECT_EQ(observer->identifiers.front(), "100");
    }
    if (!observer->nextPage) {
      break;
    }
    next = *observer->nextPage;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // The explicit length of 8 is needed because the literals contain zero bytes, at which a
  // std::string built from the bare pointer would stop. The low byte comes first, so the markers
  // read 1 and 2, and the missing third page means the end.
  EXPECT_EQ(nextPages,
            (std::vector<std::optional<fp::Page>>{std::string("\x01\0\0\0\0\0\0\0", 8),
                                                  std::string("\x02\0\0\0\0\0\0\0", 8), std::nullopt}));
  const auto sent = engine_->copy(engine_->pageRequests);
  ASSERT_EQ(sent.size(), 3u);
  // The first request carries marker 0, made from the framework's initial page; the next two carry
  // the markers handed back by the page before.
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].pageMarker, i);
    EXPECT_EQ(sent[i].suggestedPageSize, 200);
    EXPECT_EQ(sent[i].folderInodeId, kFolder);
    EXPECT_EQ(sent[i].enumeratorIdentifier, identifier);
  }
  // After the last page the manager keeps no count for the folder and no pending request. The
  // total of 3 pages went to the engine instead, and it is waited for because it may arrive after
  // the observer has finished.
  EXPECT_FALSE(onManager([&] { return manager_->folderEnumerationCount(kFolder); }));
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 0u);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !engine_->copy(engine_->pageCounts).empty(); }));
  EXPECT_EQ(engine_->copy(engine_->pageCounts), (std::vector<std::pair<int64_t, int64_t>>{{kFolder, 3}}));

  // Each enumerator registers under its own identifier.
  auto again = enumerator(std::to_string(kFolder));
  const auto registered = engine_->copy(engine_->registered);
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_NE(registered[1].first, identifier);
  EXPECT_EQ(registered[1].second, kFolder);

  // Only the first enumerator's pair may appear: the second one has the same folder but another
  // identifier, and stays registered.
  folder->invalidate();
  EXPECT_EQ(engine_->copy(engine_->unregistered),
            (std::vector<std::pair<std::string, int64_t>>{{identifier, kFolder}}));
}

// A positive override wins, then the observer's suggestion, then the default of 200. Zero and
// negative overrides count as absent: 0 with a suggestion of 120 sends 120, and -4 with no
// suggestion sends 200.
TEST_F(EnumeratorsTest, PageSizeComesFromTheOverrideTheObserverOrTheDefault) {
  // The working set is listed under folder id -1, which the requests below carry as well.
  engine_->listings[-1] = records(2, 3);
  struct Case {
    std::optional<std::int64_t> override;
    std::optional<std::int64_t> suggested;
    std::int64_t sent;
  };
  const std::vector<Case> cases = {{50, 120, 50},
                                   {0, 120, 120},
                                   {std::nullopt, 120, 120},
                                   {-4, std::nullopt, 200},
                                   {std::nullopt, std::nullopt, 200}};
  // One enumerator serves all the cases, so a new override has to take effect on the next request
  // and not only on a new enumerator.
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The file is rewritten for each case, even with an empty dictionary, so that an override from
    // the case before does not linger.
    kp::Dict config;
    if (cases[i].override) {
      config["FpeEnumerationPageSizeOverride"] = kp::Value(*cases[i].override);
      config["FpeEnumerationBatchSizeOverride"] = kp::Value(*cases[i].override);
    }
    kp::writePlistAtomic(container_.path() / "config.plist", config);
    auto observer = page(*workingSet, fp::initialPageSortedByName(), cases[i].suggested);
    EXPECT_FALSE(observer->error) << i;
    const auto sent = engine_->copy(engine_->workingSetRequests);
    // Exactly one more request per case, which also makes sent.back() the request of this case.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().suggestedPageSize, cases[i].sent) << i;
    EXPECT_EQ(sent.back().folderInodeId, -1);
    EXPECT_EQ(sent.back().pageMarker, 0);
  }
  // The batch size follows the same rule (the last case: no override, no wish).
  auto observer = changes(*workingSet, 0);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return engine_->copy(engine_->workingSetChangeRequests).size() == 1; }));
  EXPECT_EQ(engine_->copy(engine_->workingSetChangeRequests)[0].suggestedBatchSize, 200);
  EXPECT_EQ(engine_->copy(engine_->workingSetChangeRequests)[0].syncAnchor, 0);
}

// Covers what the factory does with identifiers other than a plain folder: the trash is refused,
// malformed ones fail with a metric, the working set gets its own class, and documents and folders
// differ in the iWork flag.
TEST_F(EnumeratorsTest, TrashInvalidIdentifiersAndTheWorkingSet) {
  try {
    enumerator(fp::kTrashContainerItemIdentifier);
    ADD_FAILURE() << "the trash has an enumerator";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), fp::kCocoaErrorDomain);
    EXPECT_EQ(e.code(), 3328);
  }
  // The first is no number at all; the second is 2 to the power 63, one more than a signed 64-bit
  // inode can hold. Both must fail in the same way and name the identifier they were given.
  for (const std::string identifier : {"abc", "9223372036854775808"}) {
    try {
      enumerator(identifier);
      ADD_FAILURE() << identifier;
    } catch (const FpeError& e) {
      EXPECT_EQ(e.code(), fp::code::kNoSuchItem);
      EXPECT_EQ(e.userInfo().at(kNonExistentItemIdentifierKey), identifier);
    }
  }
  // One metric for each of the two bad identifiers. The wait is needed because the engine may
  // record them after the exceptions have been caught.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->noSuchItemMetrics).size() == 2; }));
  EXPECT_EQ(engine_->copy(engine_->noSuchItemMetrics)[0],
            (std::pair<std::string, std::string>{
                "INVALID_ITEM_IDENTIFIER",
                "FPContainerEnumerator.init(enumeratorManager:enumeratedItemIdentifier:ipcManager:"
                "fileProviderItemFactory:enumeratedItemIsIWorkFile:)"}));

  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  ASSERT_NE(dynamic_cast<FPWorkingSetEnumerator*>(workingSet.get()), nullptr);
  workingSet->invalidate();
  // The list is still empty after the failures above too, so this also shows that a refused
  // identifier registers nothing.
  EXPECT_TRUE(engine_->copy(engine_->registered).empty());
  EXPECT_TRUE(engine_->copy(engine_->unregistered).empty());

  // An iWork document enumerates as itself.
  engine_->items[50] = test::tarnelRecord(50, 2, "deck.key");
  // The name alone would not look like an iWork document either, and the item is a folder, so the
  // flag must be false.
  engine_->items[51] = test::tarnelRecord(51, 2, "notes.txt", ItemType::FOLDER);
  // The temporary shared pointer lives until the end of the full expression, which keeps the
  // enumerator alive while its base is read.
  EXPECT_TRUE(dynamic_cast<FPContainerEnumerator&>(*enumerator("50")).base()->enumeratedItemIsIWorkFile());
  EXPECT_FALSE(dynamic_cast<FPContainerEnumerator&>(*enumerator("51")).base()->enumeratedItemIsIWorkFile());
}

// An anchor of 42 is 0x2a, so the first byte is 2a and seven zero bytes follow. An engine answer
// of -1 means there is no anchor and reaches the framework as an empty optional, not as eight
// bytes of ff.
TEST_F(EnumeratorsTest, CurrentSyncAnchorsAreEightLittleEndianBytes) {
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (const std::int64_t anchor : {42, -1}) {
    engine_->anchor = anchor;
    for (auto* e : {folder.get(), workingSet.get()}) {
      int calls = 0;
      std::optional<fp::SyncAnchor> answer;
      // The lambda writes to locals by reference and the count is checked without waiting, so the
      // completion has to run before currentSyncAnchor returns, and exactly once.
      e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
        ++calls;
        answer = std::move(a);
      });
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(answer, anchor == 42 ? std::optional(std::string("\x2a\0\0\0\0\0\0\0", 8)) : std::nullopt);
    }
  }
}

TEST_F(EnumeratorsTest, WithTheEngineUnreachableEveryCallEndsWithMinus1004) {
  // Both enumerators are made while the engine still runs, since creating the folder's needs a
  // registration; stopping it afterwards tests the calls alone.
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  engineServer_->stop();

  for (auto* e : {folder.get(), workingSet.get()}) {
    auto observer = page(*e, fp::initialPageSortedByName());
    ASSERT_TRUE(observer->error);
    EXPECT_EQ(observer->error->code, fp::code::kServerUnreachable);
    auto change = changes(*e, 1);
    ASSERT_TRUE(change->awaitEnds(1));
    EXPECT_EQ(change->error->code, fp::code::kServerUnreachable);
    // Starts false, so the check below fails both when an anchor arrives and when the completion
    // is never called.
    bool noAnchor = false;
    e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) { noAnchor = !a; });
    EXPECT_TRUE(noAnchor);
  }
  // A failed call must leave nothing behind in the manager, or a stale entry would stay for a
  // request that will get no answer.
  EXPECT_FALSE(onManager([&] { return manager_->folderEnumerationCount(kFolder); }));
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 0u);
  EXPECT_FALSE(onManager(
      [&] { return manager_->hasWorkingSetEnumeration() || manager_->hasWorkingSetChangesEnumeration(); }));

  // Must not throw although the engine is gone; the log line is the only trace of the failed
  // unregistration.
  folder->invalidate();
  EXPECT_TRUE(log_.startsWith("unregisterEnumerator: Error "));
  try {
    // The text 41 is a valid inode, so the error comes from the missing engine and not from the
    // identifier check.
    enumerator("41");
    ADD_FAILURE() << "an enumerator without the engine";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.code(), fp::code::kServerUnreachable);
  }
}

// The host may ask for the next page from inside the callback that names it, on the manager's
// queue: the request is made there and then.
TEST_F(EnumeratorsTest, AnObserverMayAskForTheNextPageFromItsCallback) {
  // One observer serves all three pages. Only the last page reaches the base class's finish, so
  // the recorder counts a single end for the whole chain.
  class ChainingObserver : public PageRecorder {
   public:
    std::shared_ptr<fp::Enumerator> enumerator;
    // Weak, because an owning pointer to itself would keep the observer alive for ever; lock()
    // yields the shared pointer that enumerateItems takes.
    std::weak_ptr<ChainingObserver> self;
    std::vector<std::size_t> pages;
    void finishEnumeratingUpToPage(const std::optional<fp::Page>& page) override {
      // Identifiers pile up over the pages because the observer is reused, so the sizes recorded
      // are running totals: 200, 400, 450.
      pages.push_back(identifiers.size());
      if (page) {
        enumerator->enumerateItems(self.lock(), *page);
      } else {
        PageRecorder::finishEnumeratingUpToPage(page);
      }
    }
  };
  engine_->listings[kFolder] = records(kFolder, 450);
  auto observer = std::make_shared<ChainingObserver>();
  observer->self = observer;
  observer->enumerator = enumerator(std::to_string(kFolder));
  observer->enumerator->enumerateItems(observer, fp::initialPageSortedByName());
  ASSERT_TRUE(observer->awaitEnds(1));
  EXPECT_FALSE(observer->error);
  EXPECT_EQ(observer->pages, (std::vector<std::size_t>{200, 400, 450}));
  // Lets go of the enumerator here, so that a reference to the observer still held elsewhere does
  // not prolong the enumerator's life.
  observer->enumerator.reset();
}

}  // namespace
}  // namespace kiv::extension
