/*
 * Pins down how the download scheduler merges, refuses, cancels and logs requests, using fakes in
 * place of the IPC sender and the process counter. The fixture wires both fakes into one
 * scheduler, so a test schedules through it and then reads the recorded messages and counts. Rule
 * tests are tables of cases run in a loop against that single scheduler, which keeps the requests
 * of earlier cases. Because of this, the loops move to a new inode per case and clear the recorded
 * calls before checking. The engine mutex is locked as the fixture is built and stays locked until
 * it is destroyed.
 */
#include "tarnel/fpe/cache/downloaderimpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {
namespace {

using Reasons = std::unordered_set<DownloadReason::type>;
constexpr auto OnDemand = DownloadReason::ON_DEMAND;
constexpr auto Eager = DownloadReason::EAGER;
constexpr auto MfoInitial = DownloadReason::MFO_INITIAL;
constexpr auto MfoUpdate = DownloadReason::MFO_UPDATE;

// One recorded download message. The defaulted equality compares all fields, so a single
// expectation can check a whole message. The ids are signed here while the scheduler hands out
// unsigned ones, which is why a test casts before comparing.
struct DownloadCall {
  std::int64_t requestId;
  std::int64_t inodeId;
  std::int64_t size;
  ItemType::type type;
  DownloadReason::type reason;
  std::string processName;
  bool isDescendantOfRedirectedFolder;
  std::optional<std::string> cookie;
  bool operator==(const DownloadCall&) const = default;
};

// Keeps the two calls the scheduler makes; every other call is a mistake here, which the fixture
// reports when the test ends.
class RecordingIpcSender : public test::NullIpcSender {
 public:
  void requestFileDownload(std::int64_t requestId, std::int64_t itemInodeId, std::int64_t size,
                           ItemType::type type, DownloadReason::type downloadReason,
                           const std::string& processName, bool isDescendantOfRedirectedFolder,
                           const std::optional<std::string>& cookie) override {
    // The initialiser is positional: request id, inode and size share one type, so swapping two of
    // them would still compile and record wrong values.
    downloads.push_back({requestId, itemInodeId, size, type, downloadReason, processName,
                         isDescendantOfRedirectedFolder, cookie});
  }
  void cancelFileDownload(std::int64_t requestId, bool cancelMFODownloadsOnly) override {
    cancels.emplace_back(requestId, cancelMFODownloadsOnly);
  }

  std::vector<DownloadCall> downloads;
  std::vector<std::pair<std::int64_t, bool>> cancels;
};

// Counts hydrations per process name, so a test can compare the whole map with what it expects.
// Looking up a name not yet counted inserts it with zero, and such an entry would make those map
// comparisons fail.
class CountingProcessAggregator : public ProcessAggregator {
 public:
  std::uint64_t getCountForName(const std::string& processName, FSActivityType type) override {
    return type == FSActivityType::HYDRATION ? hydrations[processName] : 0;
  }
  void postProcessMSync(const std::string&) override { ADD_FAILURE() << "a download is no folder fetch"; }
  void postProcessHydration(const std::string& processName) override { ++hydrations[processName]; }
  void setShowPromptFlag(bool) override {}
  void setConfig(const ProcessAggregatorConfig&) override {}

  std::map<std::string, std::uint64_t> hydrations;
};

// Size 100, a plain file and no cookie are fixed, so requests built here differ just in inode,
// reason and process name.
ScheduleDownloadParams params(std::uint64_t inode, DownloadReason::type reason,
                              std::string process = "Finder") {
  return ScheduleDownloadParams{InodeId(inode),     100,         ItemType::FILE, reason,
                                std::move(process), std::nullopt};
}

class DownloaderImplTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Comparing with an empty vector, instead of testing for emptiness, makes a failure print the
    // calls that were recorded.
    EXPECT_EQ(sender.unexpectedCalls(), std::vector<std::string>())
        << "the scheduler made calls it has no business making";
  }

  // The scheduler is used under the engine-wide mutex; the test holds it throughout.
  CheckableMutex engineMutex;
  // Declaration order matters from here on. The lock needs the mutex before it, and the scheduler
  // is built from the two fakes; destruction runs in reverse, so the scheduler goes first and the
  // mutex last.
  CheckableMutexLock engineLock{engineMutex};
  RecordingIpcSender sender;
  CountingProcessAggregator processes;
  DownloaderImpl downloader{sender, processes};

  // A request of `inode` holding `reasons`, scheduled in the order given (an order the rules
  // accept); the calls it made are forgotten.
  std::uint64_t requestWith(std::uint64_t inode, const std::vector<DownloadReason::type>& reasons) {
    // Reasons that join return the id of the existing request, so the id of the last call stands
    // for the whole request. With {Eager, OnDemand, MfoInitial} the first call creates it and the
    // other two join.
    std::uint64_t id = 0;
    for (const auto reason : reasons) {
      id = downloader.scheduleDownload(params(inode, reason));
    }
    // Recorded cancellations are not cleared here; a test that compares them per case has to do
    // that itself.
    sender.downloads.clear();
    processes.hydrations.clear();
    return id;
  }
};

TEST_F(DownloaderImplTest, RequestIdsStartAtZeroAndAreNeverReused) {
  EXPECT_EQ(downloader.scheduleDownload(params(10, OnDemand)), 0u);
  EXPECT_EQ(downloader.scheduleDownload(params(11, MfoInitial)), 1u);
  // The result is the number of requests removed: 1 the first time, 0 once the id is gone. Inode
  // 10 then gets id 2 although 0 is free again.
  EXPECT_EQ(downloader.removeRequest(0), 1u);
  EXPECT_EQ(downloader.removeRequest(0), 0u);
  EXPECT_EQ(downloader.scheduleDownload(params(10, OnDemand)), 2u);
  EXPECT_EQ(downloader.getInodeIdFromRequestId(2), InodeId(10));
  EXPECT_EQ(downloader.getInodeIdFromRequestId(1), InodeId(11));

  // Uses values that differ from the defaults of params, so that size, type, empty process name
  // and cookie are all seen to reach the message.
  ScheduleDownloadParams package{InodeId(12), 4096, ItemType::MAC_PACKAGE, Eager, "", std::string("c00kie")};
  EXPECT_EQ(downloader.scheduleDownload(package), 3u);
  EXPECT_EQ(sender.downloads.back(),
            (DownloadCall{3, 12, 4096, ItemType::MAC_PACKAGE, Eager, "", false, std::string("c00kie")}));
}

// Every pair of reasons for one inode: the second one is ignored, joins, or is refused.
TEST_F(DownloaderImplTest, ReasonsCombineAsTheRulesSay) {
  enum Outcome { Ignored, Joins, RefusedMfoUpdate, RefusedNonMfoUpdate, RefusedEager };
  struct Case {
    DownloadReason::type first;
    DownloadReason::type second;
    Outcome outcome;
  };
  // All 16 ordered pairs. Order counts: OnDemand joins Eager, but Eager after OnDemand is refused.
  // MfoUpdate mixes with no other reason, and that rule wins over the eager one: MfoUpdate then
  // Eager gives RefusedNonMfoUpdate, not RefusedEager.
  const std::vector<Case> cases = {
      {OnDemand, OnDemand, Ignored},
      {OnDemand, Eager, RefusedEager},
      {OnDemand, MfoInitial, Joins},
      {OnDemand, MfoUpdate, RefusedMfoUpdate},
      {Eager, OnDemand, Joins},
      {Eager, Eager, Ignored},
      {Eager, MfoInitial, Joins},
      {Eager, MfoUpdate, RefusedMfoUpdate},
      {MfoInitial, OnDemand, Joins},
      {MfoInitial, Eager, RefusedEager},
      {MfoInitial, MfoInitial, Ignored},
      {MfoInitial, MfoUpdate, RefusedMfoUpdate},
      {MfoUpdate, OnDemand, RefusedNonMfoUpdate},
      {MfoUpdate, Eager, RefusedNonMfoUpdate},
      {MfoUpdate, MfoInitial, RefusedNonMfoUpdate},
      {MfoUpdate, MfoUpdate, Ignored},
  };
  // Requests of earlier cases stay scheduled, so the cases run on separate inodes, 101 to 116;
  // sharing one would mix their reasons.
  std::uint64_t inode = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    ++inode;
    sender.downloads.clear();
    processes.hydrations.clear();
    const std::uint64_t id = downloader.scheduleDownload(params(inode, c.first, "first"));
    // Fatal on purpose: the checks below count messages from this one, and without it they would
    // mean nothing.
    ASSERT_EQ(sender.downloads.size(), 1u);

    std::optional<std::uint64_t> second;
    // Stays empty unless a refusal is caught, just as the second id stays empty when the call
    // throws, so a missing value fails the comparison below.
    std::optional<std::uint64_t> refusedInode;
    Outcome outcome = Ignored;
    try {
      second = downloader.scheduleDownload(params(inode, c.second, "second"));
      // Joining and being ignored both return the existing id; what tells them apart is the second
      // message, so the count is 2 for a join and 1 otherwise.
      outcome = sender.downloads.size() == 2 ? Joins : Ignored;
    } catch (const MFOUpdateDownloadRequestNotValidException& e) {
      outcome = RefusedMfoUpdate;
      refusedInode = *boost::get_error_info<exceptionInodeIdObject>(e);
    } catch (const NonMFOUpdateDownloadRequestNotValidException& e) {
      outcome = RefusedNonMfoUpdate;
      refusedInode = *boost::get_error_info<exceptionInodeIdObject>(e);
    } catch (const EagerDownloadRequestNotValidException& e) {
      outcome = RefusedEager;
      refusedInode = *boost::get_error_info<exceptionInodeIdObject>(e);
    }
    EXPECT_EQ(outcome, c.outcome);

    if (c.outcome == Joins) {
      // A join keeps the id but sends a further message that carries just the added reason, and
      // the second process is counted as well.
      EXPECT_EQ(second, id);
      EXPECT_EQ(downloader.getDownloadType(id), (Reasons{c.first, c.second}));
      EXPECT_EQ(sender.downloads.back().requestId, static_cast<std::int64_t>(id));
      EXPECT_EQ(sender.downloads.back().reason, c.second);
      EXPECT_EQ(processes.hydrations, (std::map<std::string, std::uint64_t>{{"first", 1}, {"second", 1}}));
    } else {
      // Ignored or refused: the request is as it was, nothing more is sent or counted.
      if (c.outcome == Ignored) {
        EXPECT_EQ(second, id);
      } else {
        EXPECT_EQ(refusedInode, inode);
      }
      EXPECT_EQ(downloader.getDownloadType(id), (Reasons{c.first}));
      EXPECT_EQ(sender.downloads.size(), 1u);
      EXPECT_EQ(processes.hydrations, (std::map<std::string, std::uint64_t>{{"first", 1}}));
    }
  }
}

TEST_F(DownloaderImplTest, CancellationRemovesTheReasonsAskedForAndTellsTheSyncApplication) {
  struct Case {
    std::vector<DownloadReason::type> reasons;
    bool mfoOnly;
    bool cancelled;
    std::optional<Reasons> left;  // none: the request is gone
  };
  // An MFO-only cancel strips MfoInitial or MfoUpdate and leaves the rest: {Eager, OnDemand,
  // MfoInitial} becomes {Eager, OnDemand}, with true returned and one message sent. {OnDemand}
  // alone has nothing to strip, so the result is false and no message goes out.
  const std::vector<Case> cases = {
      {{OnDemand}, false, true, std::nullopt},
      {{Eager, MfoInitial}, false, true, std::nullopt},
      {{MfoUpdate}, false, true, std::nullopt},
      {{OnDemand}, true, false, Reasons{OnDemand}},
      {{Eager}, true, false, Reasons{Eager}},
      {{OnDemand, MfoInitial}, true, true, Reasons{OnDemand}},
      {{Eager, OnDemand, MfoInitial}, true, true, Reasons{Eager, OnDemand}},
      {{MfoInitial}, true, true, std::nullopt},
      {{MfoUpdate}, true, true, std::nullopt},
  };
  std::uint64_t inode = 200;
  for (const Case& c : cases) {
    // The trace text is built before the increment: 200 - 199 names the first case 1, and that
    // case runs on inode 201.
    SCOPED_TRACE(::testing::Message() << "case " << inode - 199 << ", mfo only: " << c.mfoOnly);
    ++inode;
    sender.cancels.clear();
    const std::uint64_t id = requestWith(inode, c.reasons);
    EXPECT_EQ(downloader.cancelDownload(InodeId(inode), c.mfoOnly), c.cancelled);
    if (c.cancelled) {
      EXPECT_EQ(sender.cancels, (std::vector<std::pair<std::int64_t, bool>>{{id, c.mfoOnly}}));
    } else {
      EXPECT_TRUE(sender.cancels.empty());
    }
    if (c.left) {
      EXPECT_EQ(downloader.getDownloadType(id), *c.left);
    } else {
      // The request must be gone both by its id and by its inode, so both kinds of lookup are
      // tried.
      EXPECT_THROW(downloader.getDownloadType(id), RequestIdNotFoundException);
      EXPECT_FALSE(downloader.isNonMfoUpdateDownloadInProgress(InodeId(inode)));
      EXPECT_FALSE(downloader.isMfoUpdateDownloadInProgress(InodeId(inode)));
    }
  }
  sender.cancels.clear();
  EXPECT_FALSE(downloader.cancelDownload(InodeId(999), false));
  EXPECT_TRUE(sender.cancels.empty());
  // The setup of each case clears the downloads, so this covers the last case's cancellation and
  // the unknown inode.
  EXPECT_TRUE(sender.downloads.empty());
}

TEST_F(DownloaderImplTest, ClearingAnOnDemandDownloadKeepsItsMarkForOfflineReasonsAndSendsNothing) {
  struct Case {
    std::vector<DownloadReason::type> reasons;
    bool cleared;
    std::optional<Reasons> left;
  };
  // Clearing drops OnDemand and Eager together and keeps the MFO reasons, the reverse of an
  // MFO-only cancel. {Eager, OnDemand, MfoInitial} ends as {MfoInitial}, while {MfoInitial} alone
  // has nothing to clear and gives false.
  const std::vector<Case> cases = {
      {{Eager}, true, std::nullopt},
      {{OnDemand}, true, std::nullopt},
      {{MfoInitial}, false, Reasons{MfoInitial}},
      {{MfoUpdate}, false, Reasons{MfoUpdate}},
      {{OnDemand, MfoInitial}, true, Reasons{MfoInitial}},
      {{Eager, OnDemand, MfoInitial}, true, Reasons{MfoInitial}},
  };
  std::uint64_t inode = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << inode - 299);
    ++inode;
    const std::uint64_t id = requestWith(inode, c.reasons);
    EXPECT_EQ(downloader.clearOnDemandDownload(id), c.cleared);
    if (c.left) {
      EXPECT_EQ(downloader.getDownloadType(id), *c.left);
      // MfoInitial counts as a non-update download, so the two queries tell the two MFO reasons
      // apart.
      EXPECT_EQ(downloader.isNonMfoUpdateDownloadInProgress(InodeId(inode)), c.left->contains(MfoInitial));
      EXPECT_EQ(downloader.isMfoUpdateDownloadInProgress(InodeId(inode)), c.left->contains(MfoUpdate));
    } else {
      // Zero removed shows that clearing the last reason had already dropped the request.
      EXPECT_EQ(downloader.removeRequest(id), 0u);
    }
  }
  // An unknown id yields false here, whereas the lookups by id throw.
  EXPECT_FALSE(downloader.clearOnDemandDownload(12345));
  EXPECT_TRUE(sender.downloads.empty());
  EXPECT_TRUE(sender.cancels.empty());
}

TEST_F(DownloaderImplTest, UnknownRequestIdsAreRefusedWithTheId) {
  requestWith(5, {OnDemand});
  for (const auto& lookup : std::vector<std::function<void()>>{
           [&] { downloader.getInodeIdFromRequestId(77); }, [&] { downloader.getDownloadType(77); }}) {
    try {
      lookup();
      ADD_FAILURE() << "an unknown request id was found";
    } catch (const RequestIdNotFoundException& e) {
      // The exception carries the unknown request id in the same error-info slot that the refusals
      // use for an inode.
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 77u);
    }
  }
  EXPECT_EQ(downloader.removeRequest(77), 0u);
  EXPECT_TRUE(downloader.isNonMfoUpdateDownloadInProgress(InodeId(5)));
}

TEST_F(DownloaderImplTest, TheRequestLogLineNamesTheReasonProcessAndCookie) {
  test::LogCapture log;
  downloader.scheduleDownload(params(40, OnDemand, "Preview"));
  downloader.scheduleDownload({InodeId(41), 1, ItemType::FILE, MfoUpdate, "", std::string("c00kie")});
  // Repeats the first request, so it is ignored: it adds the "already in progress" line and no
  // third download line.
  downloader.scheduleDownload(params(40, OnDemand, "Preview"));
  EXPECT_EQ(log.matching("Downloading file for inodeId: "),
            (std::vector<std::string>{
                "Downloading file for inodeId: 40, type: ON_DEMAND, process: Preview, cookie: --",
                "Downloading file for inodeId: 41, type: MFO_UPDATE, process: , cookie:  c00kie"}));
  EXPECT_EQ(log.count("Download for inodeId: 40 for type: ON_DEMAND is already in progress, doing nothing."),
            1);
}

}  // namespace
}  // namespace kiv
