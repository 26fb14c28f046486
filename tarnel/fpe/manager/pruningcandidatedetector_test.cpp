// Pruning passes over a real tarnelfs.db's list of folders by last use: candidates come bottom
// up, flagged subtrees keep their ancestors, and under the size limit reporting stops once the
// excess nodes are covered.
#include "tarnel/fpe/manager/pruningcandidatedetector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "tarnel/model/filetree/filetreeexceptions.h"

namespace kiv {
namespace {

using test::secondsAt;
using Reported = std::vector<std::pair<std::string, PruneFolderReason::type>>;

constexpr auto kInactiveCandidate = PruneFolderReason::INACTIVE_FOLDER;
constexpr auto kSizeLimitCandidate = PruneFolderReason::MSYNC_COLLECTION_SIZE_LIMIT_REACHED;

class PruningCandidateDetectorTest : public ::testing::Test {
 protected:
  PruningCandidateDetectorTest() : now(tree.clock.now()) { use(tree.root(), recent()); }

  // Three ages: recent (at or after the active threshold), semi (between the thresholds) and
  // old (before the inactive threshold); older ones first in the database's list.
  std::int64_t recent() const { return now; }
  std::int64_t semi(int order = 0) const { return now - 500 + order; }
  std::int64_t old(int order = 0) const { return now - 5000 + order; }

  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name, std::int64_t lastUsed,
                     int files = 0) {
    FSFolderPtr created = tree.addFolder(parent, name);
    for (int i = 0; i < files; ++i) {
      tree.addFile(created, name + "-" + std::to_string(i) + ".txt");
    }
    use(created, lastUsed);
    names[created->getInodeId()] = name;
    return created;
  }
  void use(const FSFolderPtr& target, std::int64_t lastUsed) {
    target->setLastUsedTime(secondsAt(lastUsed));
    TransactionsOnThread transactions(tree.database);
    tree.database.updateLastUsedTime(*target);
    transactions.commit();
  }

  struct Pass {
    Reported reported;
    std::size_t processed = 0;
  };
  Pass run(std::uint64_t maxNodes, int stopAfter = -1,
           const PruningCandidateDetector::FolderInfoCallback& onFolderInfo = {}) {
    Pass pass;
    InodeIdResultIterator folders = tree.database.getFoldersWithOlderLastUsedTime(secondsAt(now - 100));
    PruningCandidateDetector detector(
        *tree.manager, folders, secondsAt(now - 1000), secondsAt(now - 100), maxNodes,
        [&](const PruningCandidate& candidate) {
          pass.reported.emplace_back(names.at(candidate.inodeId), candidate.reason);
          return static_cast<int>(pass.reported.size()) != stopAfter;
        },
        onFolderInfo);
    detector.run();
    pass.processed = detector.getProcessedFoldersCount();
    return pass;
  }

  test::TreeDatabase tree;
  const std::int64_t now;
  std::map<InodeId, std::string> names;
};

TEST_F(PruningCandidateDetectorTest, InactiveFoldersComeChildrenFirstAndFlaggedSubtreesKeepTheirAncestors) {
  const FSFolderPtr docs = folder(tree.root(), "Docs", old(0), 2);
  folder(folder(docs, "Sub", old(1), 1), "Leaf", old(2), 1);
  // Marked holds an offline folder, Fetching a folder with a fetch outstanding, Detached a
  // detached one, Excluded a folder the pruner excludes: none of them, nor their parents, goes;
  // their unflagged siblings still do.
  const FSFolderPtr marked = folder(tree.root(), "Marked", old(3));
  folder(marked, "Offline", old(4))->setMarkForOffline(true);
  folder(marked, "Plain", old(5));
  const FSFolderPtr fetching = folder(tree.root(), "Fetching", old(6));
  folder(fetching, "Listing", old(7))->setFetchingState(FetchingState::PrefetchRequested);
  folder(fetching, "Quiet", old(8));
  folder(folder(tree.root(), "Parent", old(9)), "Detached", old(10))->setDetached();
  folder(folder(tree.root(), "Outer", old(11)), "Excluded", old(12));
  folder(tree.root(), "Semi", semi(), 3);  // not inactive, and the tree is within its limit

  const Pass pass = run(1000, -1, [&](const MacFSFolder& judged, PruneFolderInfo& info) {
    if (judged.getName() == "Excluded") {
      info.isExcludedByPruner = true;
    }
  });
  EXPECT_EQ(pass.reported, (Reported{{"Leaf", kInactiveCandidate},
                                     {"Sub", kInactiveCandidate},
                                     {"Docs", kInactiveCandidate},
                                     {"Plain", kInactiveCandidate},
                                     {"Quiet", kInactiveCandidate}}));
}

TEST_F(PruningCandidateDetectorTest, OverTheLimitSemiActiveFoldersGoUntilTheExcessIsCovered) {
  // 1 root + 4 folders + 15 files + 3 nested folders with 3 files each = 32 nodes.
  folder(tree.root(), "S1", semi(1), 5);
  folder(tree.root(), "S2", semi(2), 5);
  folder(tree.root(), "S3", semi(3), 5);
  const FSFolderPtr nested = folder(tree.root(), "S4", semi(0));
  folder(nested, "T1", semi(4), 3);
  folder(nested, "T2", semi(5), 3);
  folder(nested, "T3", semi(6), 3);
  ASSERT_EQ(tree.manager->getTotalNodes(), 32u);

  // Excess 4: inside S4 (listed first) T1 and T2 use the budget up, so T3 and S4 stay;
  // 6 nodes are covered then, which is all the excess.
  EXPECT_EQ(run(28).reported, (Reported{{"T1", kSizeLimitCandidate}, {"T2", kSizeLimitCandidate}}));
  // Excess 10: T3 still fits (6 covered is below 10), and so does S4 (9 below 10), which
  // covers its own 3 children too: 12 nodes, the excess is covered and S1 stays.
  EXPECT_EQ(run(22).reported, (Reported{{"T1", kSizeLimitCandidate},
                                        {"T2", kSizeLimitCandidate},
                                        {"T3", kSizeLimitCandidate},
                                        {"S4", kSizeLimitCandidate}}));
  // Excess 14: after S4's 12 nodes S1 goes too (17 covered); S2 and S3 stay.
  EXPECT_EQ(run(18).reported, (Reported{{"T1", kSizeLimitCandidate},
                                        {"T2", kSizeLimitCandidate},
                                        {"T3", kSizeLimitCandidate},
                                        {"S4", kSizeLimitCandidate},
                                        {"S1", kSizeLimitCandidate}}));
  // At the limit nothing semi-active goes; old folders always do.
  folder(tree.root(), "Old", old(), 1);
  EXPECT_EQ(run(34).reported, (Reported{{"Old", kInactiveCandidate}}));
}

TEST_F(PruningCandidateDetectorTest, ACallbackThatSaysStopEndsThePassWithEverythingJudgedCounted) {
  const FSFolderPtr top = folder(tree.root(), "Top", old(0));
  folder(top, "A", old(1))->setMarkForOffline(true);
  for (const char* name : {"B", "C", "D", "E"}) {
    folder(top, name, old(2));
  }
  const Pass pass = run(1000, 3);
  EXPECT_EQ(pass.reported,
            (Reported{{"B", kInactiveCandidate}, {"C", kInactiveCandidate}, {"D", kInactiveCandidate}}));
  EXPECT_EQ(pass.processed, 4u) << "A was judged (and kept) before B, C and D";
}

TEST_F(PruningCandidateDetectorTest, TheTreesOwnTimeDecidesAndAFolderInUseEndsThePass) {
  const FSFolderPtr first = folder(tree.root(), "First", old(0));
  folder(tree.root(), "Second", old(1));
  // Used since the database last heard of it: the pass stops there, before Second.
  first->setLastUsedTime(secondsAt(recent()));
  const Pass pass = run(1000);
  EXPECT_TRUE(pass.reported.empty());
  EXPECT_EQ(pass.processed, 0u);

  // A listed folder the tree no longer holds fails the pass.
  tree.manager->deleteNode(first);
  EXPECT_THROW(run(1000), NodeNotFoundException);
}

}  // namespace
}  // namespace kiv
