// The enumerator manager's bookkeeping against a scripted engine on real sockets: each request is
// answered once, by its own answer, with the engine's codes turned into the framework's.
#include "FileProviderExt/enumeratormanager.h"

#include "FileProviderExt/enumerationtestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
using test::ChangeRecorder;
using test::kFolder;
using test::le8;
using test::PageRecorder;
using test::records;

// The tests drive the manager in two ways. Some call its add, remove and report methods directly
// on its queue, which gives exact control over each step. Others go through enumerators and the
// scripted engine_, wait until a request has arrived there, and push an answer back over the
// socket.
class EnumeratorManagerTest : public test::EnumerationTest {};

// The bookkeeping of one folder's page requests, step by step, on the manager's queue.
TEST_F(EnumeratorManagerTest, FolderRunsAreCountedAndEachRequestIsAnsweredOnce) {
  // Add registers a request, Answer delivers a page for it, Fail takes it back through
  // removeFolderEnumeratorInfo, and Error reports an engine error for it.
  enum Kind { Add, Answer, Fail, Error };
  struct Step {
    Kind kind;
    std::string enumerator;
    std::int64_t marker;
    bool finishedOrAccepted;  // Answer: finished; Add: registered
    // Expected folderEnumerationCount after the step. An empty value means that no run is recorded
    // for the folder, which differs from a count of 0.
    std::optional<std::int64_t> count;
    // Requests still waiting for an answer after the step. A run outlives them: between two pages
    // the count is 1 while nothing is pending.
    std::size_t pending;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A request with marker 0 opens a run; a later marker continues it. In the first case the count
  // stays 1 through the unfinished page and the request for marker 1, then disappears with the
  // finished page. Two enumerators starting at 0 give 1, 2, then 1 and nothing as each finishes.
  // Marker 3 with no run recorded counts as one, and its failure leaves that 1, whereas a failure
  // at marker 0 removes the run.
  const std::vector<Case> cases = {
      {"two pages of one enumerator",
       {{Add, "A", 0, true, 1, 1},
        {Answer, "A", 0, false, 1, 0},
        {Add, "A", 1, true, 1, 1},
        {Answer, "A", 1, true, std::nullopt, 0}}},
      {"two enumerators from marker 0",
       {{Add, "A", 0, true, 1, 1},
        {Add, "B", 0, true, 2, 2},
        {Answer, "A", 0, true, 1, 1},
        {Answer, "B", 0, true, std::nullopt, 0}}},
      {"a first request with a non-zero marker counts one run that its failure keeps",
       {{Add, "A", 3, true, 1, 1}, {Fail, "A", 3, true, 1, 0}}},
      {"a failed first page ends the run",
       {{Add, "A", 0, true, 1, 1}, {Fail, "A", 0, true, std::nullopt, 0}}},
      {"an error ends the run but not the other enumerator's",
       {{Add, "A", 0, true, 1, 1},
        {Add, "B", 0, true, 2, 2},
        {Error, "A", 0, true, 1, 1},
        {Answer, "B", 0, true, std::nullopt, 0}}},
      {"an overlapping request of one enumerator is refused, the pending one kept",
       {{Add, "A", 0, true, 1, 1}, {Add, "A", 1, false, 1, 1}, {Answer, "A", 0, true, std::nullopt, 0}}},
  };
  const std::int64_t folder = 77;
  // One base object serves A and B alike; their requests are told apart by the identifier string
  // passed along with it.
  auto base =
      std::make_shared<BaseFileProviderEnumerator>("77", host_.ipcManager, 200, 200, host_.factory, false);
  for (const auto& c : cases) {
    // The observer of the last accepted request per enumerator. A refused Add leaves the entry
    // alone, so the following Answer is checked against the request that was kept.
    std::map<std::string, std::shared_ptr<PageRecorder>> waiting;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::string where = std::string(c.name) + ", step " + std::to_string(i);
      // Both messages are built for every step, whatever its kind: Answer uses the response, Fail
      // and Error use the request.
      EnumerationRequest request;
      request.__set_folderInodeId(folder);
      request.__set_pageMarker(step.marker);
      request.__set_enumeratorIdentifier(step.enumerator);
      EnumerationResponse response;
      response.__set_finished(step.finishedOrAccepted);
      response.__set_folderInodeId(folder);
      response.__set_enumeratorIdentifier(step.enumerator);
      // For an enumerator's first Add this inserts and returns a null pointer, which the Add
      // branch does not touch. The other kinds need an accepted Add before them.
      auto observer = waiting[step.enumerator];
      switch (step.kind) {
        case Add: {
          auto added = std::make_shared<PageRecorder>();
          EXPECT_EQ(onManager([&] {
                      return manager_->addFolderEnumerationInfo(folder, step.enumerator, base, added,
                                                                step.marker);
                    }),
                    step.finishedOrAccepted)
              << where;
          if (step.finishedOrAccepted) {
            waiting[step.enumerator] = added;
          }
          break;
        }
        case Answer:
          manager_->queue().sync([&] { manager_->reportFolderEnumerationResponse(response); });
          // Each Add brings a new recorder, so one end is the total for that request and not for
          // the enumerator.
          EXPECT_EQ(observer->ends, 1) << where;
          // The response carries no items, and an empty page is expected to finish without a
          // didEnumerateItems call.
          EXPECT_EQ(observer->itemCalls, 0) << where;
          // An unfinished answer to marker 0 must point to le8(1); a finished one carries no next
          // page.
          EXPECT_EQ(observer->nextPage,
                    step.finishedOrAccepted ? std::nullopt : std::optional(le8(step.marker + 1)))
              << where;
          break;
        case Fail:
          EXPECT_TRUE(onManager([&] { return manager_->removeFolderEnumeratorInfo(request, observer); }))
              << where;
          // The same removal again finds nothing, which shows that the first one took the entry
          // out.
          EXPECT_FALSE(onManager([&] { return manager_->removeFolderEnumeratorInfo(request, observer); }))
              << where;
          break;
        case Error:
          manager_->queue().sync(
              [&] { manager_->reportFolderEnumerationError(request, EnumerationError::UNKNOWN); });
          ASSERT_TRUE(observer->error) << where;
          EXPECT_EQ(observer->ends, 1) << where;
          break;
      }
      EXPECT_EQ(onManager([&] { return manager_->folderEnumerationCount(folder); }), step.count) << where;
      EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(folder); }), step.pending)
          << where;
    }
    // All cases share folder 77, and the one starting at marker 3 ends with a run counted and
    // nothing pending. The next case expects its first Add to give 1, so the cancel has to clear
    // the run counts as well as the waiting requests.
    manager_->cancelAllPendingEnumerations(FpeError::serverUnreachable());
  }
  // The table has six Answer steps, all without items, and the log is kept across the cases.
  EXPECT_EQ(log_.count("Tarnel returned 0 items"), 6);
}

// Answers that are not the pending request's own leave it waiting, with a line that says why.
TEST_F(EnumeratorManagerTest, AnswersThatAreNotTheRequestsOwnAreDropped) {
  auto base =
      std::make_shared<BaseFileProviderEnumerator>("40", host_.ipcManager, 200, 200, host_.factory, false);
  auto observer = std::make_shared<PageRecorder>();
  auto changeObserver = std::make_shared<ChangeRecorder>();
  // Marker 2 and anchor 5 leave room for stale values below them: the errors sent later name
  // marker 1 and anchor 4.
  manager_->queue().sync([&] {
    ASSERT_TRUE(manager_->addFolderEnumerationInfo(kFolder, "E", base, observer, 2));
    ASSERT_TRUE(manager_->addWorkingSetChangesEnumerationInfo("W", base, changeObserver, 5));
  });
  // Makes a finished answer, so one that was wrongly accepted would end the observer and show up
  // in the counts below.
  auto response = [](std::int64_t folder, const std::string& identifier) {
    EnumerationResponse r;
    r.__set_finished(true);
    r.__set_folderInodeId(folder);
    r.__set_enumeratorIdentifier(identifier);
    return r;
  };
  auto request = [](std::int64_t folder, const std::string& identifier, std::int64_t marker) {
    EnumerationRequest r;
    r.__set_folderInodeId(folder);
    r.__set_pageMarker(marker);
    r.__set_enumeratorIdentifier(identifier);
    return r;
  };
  // Right enumerator and right kind, but anchor 4 where 5 is pending, so the anchor alone decides.
  ChangeEnumerationRequest staleChange;
  staleChange.__set_folderInodeId(-1);
  staleChange.__set_syncAnchor(4);
  staleChange.__set_enumeratorIdentifier("W");
  // Pairs an answer with the log line that must explain its rejection. The response to folder 41
  // names the waiting enumerator E, and the one from Z names the right folder, so either half of
  // the key is tested by itself. The default-constructed messages have no fields set.
  const std::vector<std::pair<std::function<void()>, std::string>> answers = {
      {[&] { manager_->reportFolderEnumerationResponse(EnumerationResponse()); },
       "Dropping reportFolderEnumerationResponse: no enumeration record"},
      {[&] { manager_->reportFolderEnumerationResponse(response(-40, "E")); },
       "Dropping reportFolderEnumerationResponse: negative folderInodeId -40"},
      {[&] { manager_->reportFolderEnumerationResponse(response(kFolder, "Z")); },
       "Unknown enumerator Identifier: Z"},
      {[&] { manager_->reportFolderEnumerationResponse(response(41, "E")); }, "Unknown folderInodeId: 41"},
      {[&] { manager_->reportFolderEnumerationError(request(kFolder, "E", 1), EnumerationError::UNKNOWN); },
       "Dropping reportFolderEnumerationError for page marker 1: the pending request has page marker 2"},
      {[&] { manager_->reportWorkingSetChangeEnumerationError(staleChange); },
       "Dropping reportWorkingSetChangeEnumerationError for sync anchor 4: the pending request has sync "
       "anchor 5"},
      {[&] { manager_->reportWorkingSetChangeEnumerationError(ChangeEnumerationRequest()); },
       "Dropping reportWorkingSetChangeEnumerationError: no enumeration record"},
  };
  for (const auto& [answer, line] : answers) {
    manager_->queue().sync(answer);
    // Exactly one line per answer: the reasons differ, so this also shows that the intended check
    // rejected it and not an earlier one.
    EXPECT_EQ(log_.count(line), 1) << line;
  }
  // Neither observer has heard anything, and the two checks that follow show both requests still
  // registered and able to take their own answer.
  EXPECT_EQ(observer->ends + changeObserver->ends, 0);
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 1u);
  EXPECT_TRUE(onManager([&] { return manager_->hasWorkingSetChangesEnumeration(); }));

  // A domain that is disconnected drops even the right answer, and the entry stays.
  fp::Domain disconnected = domain_;
  disconnected.isDisconnected = true;
  // A second manager on the same IPC manager and factory, differing in the domain's flag. Folder
  // and identifier match the request, so the flag is what causes the drop.
  auto offline = std::make_shared<EnumeratorManager>(host_.ipcManager, nullptr, host_.factory, disconnected);
  auto waitingOffline = std::make_shared<PageRecorder>();
  offline->queue().sync([&] {
    offline->addFolderEnumerationInfo(kFolder, "E", base, waitingOffline, 0);
    offline->reportFolderEnumerationResponse(response(kFolder, "E"));
  });
  EXPECT_EQ(log_.count("Skipping reportFolderEnumerationResponse due to domain disconnected"), 1);
  EXPECT_EQ(waitingOffline->ends, 0);
  EXPECT_EQ(offline->queue().syncValue([&] { return offline->pendingFolderEnumerations(kFolder); }), 1u);
}

TEST_F(EnumeratorManagerTest, EngineErrorCodesBecomeFileProviderErrors) {
  struct Case {
    EnumerationError::type engineCode;
    std::int64_t code;
  };
  // A value without a mapping of its own, here 7, is expected to come out like UNKNOWN, as -1004.
  const std::vector<Case> cases = {{EnumerationError::MARKER_EXPIRED, -1002},
                                   {EnumerationError::NO_SUCH_ITEM, -1005},
                                   {EnumerationError::UNKNOWN, -1004},
                                   {static_cast<EnumerationError::type>(7), -1004}};
  // Both enumerators are reused for all the codes, so each round also shows that an error has
  // freed the slot for the next request.
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const bool ws : {false, true}) {
      auto observer = std::make_shared<PageRecorder>();
      (ws ? workingSet : folder)->enumerateItems(observer, fp::initialPageSortedByName());
      auto& sentList = ws ? engine_->workingSetRequests : engine_->pageRequests;
      // A round adds one request to each list, hence i + 1. The wait comes first because the error
      // has to echo the request the engine received, with its identifier and marker.
      ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(sentList).size() == i + 1; }));
      const auto request = engine_->copy(sentList).back();
      const auto code = cases[i].engineCode;
      engine_->push([request, code, ws](TarnelToFileProviderExtensionClient& c) {
        ws ? c.reportWorkingSetEnumerationError(request, code)
           : c.reportFolderEnumerationError(request, code);
      });
      ASSERT_TRUE(observer->awaitEnds(1));
      ASSERT_TRUE(observer->error);
      EXPECT_EQ(observer->error->domain, fp::kFileProviderErrorDomain);
      EXPECT_EQ(observer->error->code, cases[i].code) << i;
    }
    // The failed first page has ended its run, so the next round starts from no count.
    EXPECT_FALSE(onManager([&] { return manager_->folderEnumerationCount(kFolder); }));
  }
}

TEST_F(EnumeratorManagerTest, ChangesAreDeliveredOnlyWhenTheAnchorMoves) {
  auto folder = enumerator(std::to_string(kFolder));
  // Answers must name the enumerator that asked, and that identifier is available on the concrete
  // class. The cast to a reference throws std::bad_cast if the manager returned another type.
  const auto identifier = dynamic_cast<FPContainerEnumerator&>(*folder).enumeratorIdentifier();
  // n is the total since the test began, so it goes up by one with each changes() call on the
  // folder.
  auto awaitRequests = [&](std::size_t n) {
    return kiv::test::waitUntil([&] { return engine_->copy(engine_->changeRequests).size() == n; });
  };

  auto moved = changes(*folder, 7);
  ASSERT_TRUE(awaitRequests(1));
  const auto sent = engine_->copy(engine_->changeRequests)[0];
  EXPECT_EQ(sent.syncAnchor, 7);
  EXPECT_EQ(sent.folderInodeId, kFolder);
  EXPECT_EQ(sent.suggestedBatchSize, 200);
  EXPECT_EQ(log_.count("prevSyncAnchor 7"), 1);
  // The anchor moves from 7 to 9, so the batch is delivered. Of the deleted ids 42, -3 and 0, the
  // recorder must see 42 alone: ids that are not positive are left out.
  pushChanges(false, kFolder, identifier, 9, {test::tarnelRecord(41, kFolder, "n")}, {42, -3, 0});
  ASSERT_TRUE(moved->awaitEnds(1));
  EXPECT_EQ(moved->identifiers, std::vector<std::string>{"41"});
  EXPECT_EQ(moved->deleted, std::vector<std::string>{"42"});
  EXPECT_EQ(moved->anchor, le8(9));
  EXPECT_FALSE(moved->moreComing);

  // The same anchor: nothing delivered, the engine's anchor passed on; more to come.
  auto same = changes(*folder, 9);
  ASSERT_TRUE(awaitRequests(2));
  // The anchor stays at 9, so neither item 43 nor the deletion of 44 may reach the observer. The
  // final false marks the batch as unfinished, which must still arrive as moreComing.
  pushChanges(false, kFolder, identifier, 9, {test::tarnelRecord(43, kFolder, "m")}, {44}, false);
  ASSERT_TRUE(same->awaitEnds(1));
  EXPECT_TRUE(same->identifiers.empty());
  EXPECT_TRUE(same->deleted.empty());
  EXPECT_EQ(same->anchor, le8(9));
  EXPECT_TRUE(same->moreComing);
  EXPECT_EQ(log_.count("currSyncAnchor: 9, prevSyncAnchor: 9, ignoring"), 1);

  // The engine's refusal carries no code: -1004. An anchor below 0 cannot be continued: -1002.
  auto refused = changes(*folder, 9);
  ASSERT_TRUE(awaitRequests(3));
  // Index 2 is the third request sent. The error report hands it back whole, so that the manager
  // can match it to the one waiting.
  const auto third = engine_->copy(engine_->changeRequests)[2];
  engine_->push(
      [third](TarnelToFileProviderExtensionClient& c) { c.reportFolderChangeEnumerationError(third); });
  ASSERT_TRUE(refused->awaitEnds(1));
  EXPECT_EQ(refused->error->code, fp::code::kServerUnreachable);
  auto negative = changes(*folder, 9);
  ASSERT_TRUE(awaitRequests(4));
  pushChanges(false, kFolder, identifier, -5, {}, {});
  ASSERT_TRUE(negative->awaitEnds(1));
  EXPECT_EQ(negative->error->code, fp::code::kSyncAnchorExpired);

  // The working set's changes, by its own slot.
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  auto ws = changes(*workingSet, 3);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return engine_->copy(engine_->workingSetChangeRequests).size() == 1; }));
  // The working set uses -1 as its folder id. The anchor goes from 3 to 4, so the deletion of 55
  // is delivered.
  pushChanges(true, -1, dynamic_cast<FPWorkingSetEnumerator&>(*workingSet).enumeratorIdentifier(), 4, {},
              {55});
  ASSERT_TRUE(ws->awaitEnds(1));
  EXPECT_EQ(ws->deleted, std::vector<std::string>{"55"});
  EXPECT_EQ(ws->anchor, le8(4));

  // Five change requests have ended, but two durations are expected: one from the four folder
  // requests and one from the working set.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->timeMetrics).size() == 2; }));
  const auto metrics = engine_->copy(engine_->timeMetrics);
  EXPECT_EQ(metrics[0].name, "FPE_FOLDER_CHANGE_ENUMERATION_DURATION");
  EXPECT_EQ(metrics[1].name, "FPE_WORKING_SET_CHANGE_ENUMERATION_DURATION");
}

TEST_F(EnumeratorManagerTest, OverlappingRequestsAreEachAnsweredOnce) {
  // Two enumerators, because the working set has one slot for the whole manager. For the folder, a
  // second request from the same enumerator is enough to overlap.
  auto first = enumerator(fp::kWorkingSetContainerItemIdentifier);
  auto second = enumerator(fp::kWorkingSetContainerItemIdentifier);
  auto folder = enumerator(std::to_string(kFolder));
  const auto firstId = dynamic_cast<FPWorkingSetEnumerator&>(*first).enumeratorIdentifier();
  const auto secondId = dynamic_cast<FPWorkingSetEnumerator&>(*second).enumeratorIdentifier();

  // The second of each kind is refused at once and never sent.
  auto pending = std::make_shared<PageRecorder>();
  // Started directly, since this request is meant to stay open; page() is used below where the
  // request ends at once.
  first->enumerateItems(pending, fp::initialPageSortedByName());
  auto refused = page(*second, fp::initialPageSortedByName());
  EXPECT_EQ(refused->error->code, fp::code::kServerUnreachable);
  auto folderPending = std::make_shared<PageRecorder>();
  folder->enumerateItems(folderPending, fp::initialPageSortedByName());
  auto folderRefused = page(*folder, le8(1));
  EXPECT_EQ(folderRefused->error->code, fp::code::kServerUnreachable);
  auto changePending = changes(*first, 0);
  auto changeRefused = changes(*second, 0);
  ASSERT_TRUE(changeRefused->awaitEnds(1));
  // A refused change request ends with an expired anchor, unlike a refused page request, which
  // ends with server unreachable.
  EXPECT_EQ(changeRefused->error->code, fp::code::kSyncAnchorExpired);
  // Two requests of each kind were made and one of each reached the engine.
  EXPECT_EQ(engine_->copy(engine_->workingSetRequests).size(), 1u);
  EXPECT_EQ(engine_->copy(engine_->pageRequests).size(), 1u);
  EXPECT_EQ(engine_->copy(engine_->workingSetChangeRequests).size(), 1u);

  // An answer naming the other enumerator is not the pending one's; its own is.
  auto answer = [&](const std::string& identifier) {
    EnumerationResponse r;
    r.__set_items(records(2, 2));
    r.__set_finished(true);
    r.__set_folderInodeId(-1);
    r.__set_enumeratorIdentifier(identifier);
    engine_->push([r](TarnelToFileProviderExtensionClient& c) { c.reportWorkingSetEnumerationResponse(r); });
  };
  // A dropped answer gives the observers no signal, so the log line is what the test waits for
  // before checking that pending is still open.
  answer(secondId);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return log_.count("Unknown enumerator Identifier: " + secondId) == 1; }));
  EXPECT_EQ(pending->ends, 0);
  answer(firstId);
  ASSERT_TRUE(pending->awaitEnds(1));
  EXPECT_EQ(pending->identifiers.size(), 2u);
  EXPECT_FALSE(pending->nextPage);

  // A reset ends whatever still waits, once; a late answer finds nothing.
  manager_->cancelAllPendingEnumerations(FpeError::serverUnreachable());
  EXPECT_EQ(folderPending->ends, 1);
  EXPECT_EQ(folderPending->error->code, fp::code::kServerUnreachable);
  EXPECT_EQ(changePending->ends, 1);
  // The slot is empty after the reset. The answer is logged and dropped, and changePending keeps
  // its single end.
  pushChanges(true, -1, firstId, 3, {}, {});
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return log_.count("Working set change enumerator info not found.") == 1; }));
  EXPECT_EQ(changePending->ends, 1);
  // One end for each of the four other observers; together with the two checked above, all six
  // requests ended once.
  EXPECT_EQ(refused->ends + folderRefused->ends + changeRefused->ends + pending->ends, 4);
}

TEST_F(EnumeratorManagerTest, DurationMetricsCountWholeMinutes) {
  struct Case {
    double seconds;
    std::int64_t minutes;
    bool workingSet;
  };
  // Minutes are rounded down: 59 s gives 0, 61 s gives 1, 3599 s gives 59 and 125 s gives 2. A
  // clock that went back by 5 s gives 0, not a negative duration.
  const std::vector<Case> cases = {
      {59, 0, false}, {61, 1, false}, {3599, 59, false}, {-5, 0, false}, {125, 2, true}};
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& e = cases[i].workingSet ? *workingSet : *folder;
    auto& sentList = cases[i].workingSet ? engine_->workingSetRequests : engine_->pageRequests;
    // The two request lists grow separately, so the loop index would not do: the working set case
    // has index 4 but is the first entry in its list.
    const auto before = engine_->copy(sentList).size();
    auto observer = std::make_shared<PageRecorder>();
    e.enumerateItems(observer, fp::initialPageSortedByName());
    ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(sentList).size() == before + 1; }));
    // The test clock moves after the request has reached the engine and before the answer is
    // pushed, so the step falls wholly within the measured time.
    now_ = now_ + cases[i].seconds;
    EnumerationResponse r;
    r.__set_finished(true);
    r.__set_folderInodeId(cases[i].workingSet ? -1 : kFolder);
    r.__set_enumeratorIdentifier(engine_->copy(sentList).back().enumeratorIdentifier);
    const bool ws = cases[i].workingSet;
    engine_->push([r, ws](TarnelToFileProviderExtensionClient& c) {
      ws ? c.reportWorkingSetEnumerationResponse(r) : c.reportFolderEnumerationResponse(r);
    });
    ASSERT_TRUE(observer->awaitEnds(1));
    // The metric reaches the engine separately from the observer's end, so it needs a wait of its
    // own. Both kinds go into one list, one entry per case.
    ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->timeMetrics).size() == i + 1; }));
    const auto metric = engine_->copy(engine_->timeMetrics).back();
    EXPECT_EQ(metric.duration, cases[i].minutes) << i;
    EXPECT_EQ(metric.name, ws ? "FPE_WORKING_SET_ENUMERATION_DURATION" : "FPE_FOLDER_ENUMERATION_DURATION");
  }
  // Page counts only for folders, one page each.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->pageCounts).size() == 4; }));
  EXPECT_EQ(engine_->copy(engine_->pageCounts).back(), (std::pair<int64_t, int64_t>{kFolder, 1}));
}

// An engine that went away with the link will not answer what it took: a request sent on a link
// since replaced gives way to a new one, which an older request on the same link does not.
TEST_F(EnumeratorManagerTest, ARequestOnALinkSinceReplacedGivesWayToTheNextOne) {
  auto base =
      std::make_shared<BaseFileProviderEnumerator>("40", host_.ipcManager, 200, 200, host_.factory, false);
  // The links are represented by plain shared integers: the test passes them as markers of which
  // connection a request went out on.
  auto oldLink = std::make_shared<int>(1);
  auto newLink = std::make_shared<int>(2);
  std::vector<std::shared_ptr<PageRecorder>> pages;
  std::vector<std::shared_ptr<ChangeRecorder>> changes;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_shared<PageRecorder>());
    changes.push_back(std::make_shared<ChangeRecorder>());
  }
  // Fills the four slots on the old link: pages and changes, for the working set and for the
  // folder.
  manager_->queue().sync([&] {
    EXPECT_TRUE(manager_->addWorkingSetEnumerationInfo("W", base, pages[0], 0, oldLink));
    EXPECT_TRUE(manager_->addFolderEnumerationInfo(kFolder, "E", base, pages[1], 0, oldLink));
    EXPECT_TRUE(manager_->addWorkingSetChangesEnumerationInfo("W", base, changes[0], 5, oldLink));
    EXPECT_TRUE(manager_->addFolderChangeEnumerationInfo(kFolder, "E", base, changes[1], 5, oldLink));
    // Same link: the older request is still the engine's to answer.
    EXPECT_FALSE(manager_->addWorkingSetEnumerationInfo("V", base, pages[2], 0, oldLink));
    EXPECT_FALSE(manager_->addFolderChangeEnumerationInfo(kFolder, "E", base, changes[2], 6, oldLink));
  });
  // The refusals left the older requests untouched. A refused add reports through its return value
  // and does not end the observer passed in, so pages[2] and changes[2] can be used again below.
  EXPECT_EQ(pages[0]->ends + pages[1]->ends + changes[0]->ends + changes[1]->ends, 0);

  // Gives up the test's reference to the old link before the requests on the new one come in.
  oldLink.reset();
  manager_->queue().sync([&] {
    // The same calls that were refused on the old link now succeed. The folder's requests even
    // come from the same enumerator E, so it is the link and not the identifier that lets them
    // through.
    EXPECT_TRUE(manager_->addWorkingSetEnumerationInfo("V", base, pages[2], 0, newLink));
    EXPECT_TRUE(manager_->addFolderEnumerationInfo(kFolder, "E", base, pages[3], 1, newLink));
    EXPECT_TRUE(manager_->addWorkingSetChangesEnumerationInfo("V", base, changes[2], 6, newLink));
    EXPECT_TRUE(manager_->addFolderChangeEnumerationInfo(kFolder, "E", base, changes[3], 6, newLink));
  });
  // A displaced request must not be left hanging: pages end with server unreachable and changes
  // with an expired anchor, the same codes that an overlapping request gets when refused.
  for (const auto& observer : {pages[0], pages[1]}) {
    EXPECT_EQ(observer->ends, 1);
    EXPECT_EQ(observer->error->code, fp::code::kServerUnreachable);
  }
  for (const auto& observer : {changes[0], changes[1]}) {
    EXPECT_EQ(observer->ends, 1);
    EXPECT_EQ(observer->error->code, fp::code::kSyncAnchorExpired);
  }
  // The displaced first page ended its run; the new request starts one.
  EXPECT_EQ(onManager([&] { return manager_->folderEnumerationCount(kFolder); }), 1);
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 1u);
  // Ends the four requests on the new link. A total of 4 also confirms that pages[2] and
  // changes[2] were not ended by their earlier refusal.
  manager_->cancelAllPendingEnumerations(FpeError::serverUnreachable());
  EXPECT_EQ(pages[2]->ends + pages[3]->ends + changes[2]->ends + changes[3]->ends, 4);
}

}  // namespace
}  // namespace kiv::extension
