/*
 * Checks folder nodes directly, without a FileTree around them. Small trees are built with
 * addUnder, then read back through name lookups, counts and walks; the walk tests share a fixture
 * that records the visited names in order. The state tests use a single folder without a parent
 * and step it through requests, fetches and errors, where each step depends on the state the one
 * before left. The last test repeats the path, depth, walk and teardown work on a very deep chain.
 */
#include "tarnel/model/filetree/fsfolder/basefsfolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fsnodetestsupport.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

using test::addUnder;
using test::makeRoot;

// Keeps the order of the given nodes, so a comparison also checks how the folder sorts its
// children.
std::vector<std::string> names(const std::vector<FSNodePtr>& nodes) {
  std::vector<std::string> result;
  for (const auto& node : nodes) {
    result.push_back(node->getName().string());
  }
  return result;
}

TEST(BaseFSFolder, ChildrenAreKeyedByNameIgnoringCase) {
  auto root = makeRoot();
  EXPECT_EQ(root->getNumLinks(), 2);
  EXPECT_TRUE(root->isEmpty());
  auto readme = addUnder<MacFSFile>(root, "Readme", 3);
  addUnder<MacFSFolder>(root, "b", 4);
  addUnder<MacFSFile>(root, "C", 5);

  EXPECT_EQ(root->getChild("README"), readme);
  EXPECT_EQ(root->getChild("readme"), readme);
  EXPECT_EQ(root->getChild("missing"), nullptr);
  // Letter case is ignored in the order as well: compared by bytes, "C" and "Readme" would come
  // before "b".
  EXPECT_EQ(names(root->getChildrenNodes()), (std::vector<std::string>{"b", "C", "Readme"}));
  EXPECT_EQ(root->getChildrenCount(), 3u);
  // Three children plus the fixed 2.
  EXPECT_EQ(root->getNumLinks(), 5);
  EXPECT_EQ(root->getSize(), 4096u);
  ASSERT_EQ(root->getChildrenFileNodes().size(), 2u);
  ASSERT_EQ(root->getChildrenFolderNodes().size(), 1u);
  EXPECT_EQ(root->getChildrenFolderNodes()[0]->getName(), "b");

  // The same name in other letter case replaces the child; the old node is only unlinked.
  auto upper = addUnder<MacFSFile>(root, "README", 6);
  EXPECT_EQ(root->getChild("readme"), upper);
  // One entry left and one came in, so the count stays at 3.
  EXPECT_EQ(root->getChildrenCount(), 3u);
  EXPECT_FALSE(readme->isDeleted());

  // Removing the unlinked node must not take its successor with it.
  root->removeChild(readme);
  EXPECT_EQ(root->getChild("readme"), upper);
  root->removeChild(upper);
  EXPECT_EQ(root->getChild("readme"), nullptr);
  EXPECT_EQ(root->getChildrenCount(), 2u);
}

// Both strings show the same letter but differ in bytes: C3 A9 against 65 CC 81. Names are not
// normalized, so the second add does not replace the first.
TEST(BaseFSFolder, NamesCompareLiterallyAcrossUnicodeComposition) {
  auto root = makeRoot();
  const std::string precomposed = "\xC3\xA9";  // é
  const std::string decomposed = "e\xCC\x81";  // e + combining acute
  auto first = addUnder<MacFSFile>(root, precomposed.c_str(), 3);
  auto second = addUnder<MacFSFile>(root, decomposed.c_str(), 4);
  EXPECT_EQ(root->getChildrenCount(), 2u);
  // C3 89 is the capital form of C3 A9, so ignoring case reaches beyond ASCII even though
  // composition is left alone.
  EXPECT_EQ(root->getChild("\xC3\x89"), first);  // É
  EXPECT_EQ(root->getChild(decomposed), second);
}

// Root holds folder A (holding x) and file b.
class FolderWalks : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so root must come before a, and a before x,
  // which hangs below it.
  FSFolderPtr root = makeRoot();
  FSFolderPtr a = addUnder<MacFSFolder>(root, "A", 3);
  FSFilePtr b = addUnder<MacFSFile>(root, "b", 4);
  FSFilePtr x = addUnder<MacFSFile>(a, "x", 5);
  std::vector<std::string> visited;
  // Appends to visited through this, so a test that walks more than once has to clear the list in
  // between.
  BaseFSFolder::NodeFunction record = [this](MacFSNode& node) { visited.push_back(node.getName().string()); };
};

// The first level is A and b, the second x. Bottom-up gives the exact reverse of the whole list,
// so b comes before A within their level.
TEST_F(FolderWalks, TopDownBottomUpAndFiltered) {
  root->forEachLevelOfChildrenTopDown(record);
  EXPECT_EQ(visited, (std::vector<std::string>{"A", "b", "x"}));
  visited.clear();
  root->forEachLevelOfChildrenBottomUp(record);
  EXPECT_EQ(visited, (std::vector<std::string>{"x", "b", "A"}));

  // x would pass this filter itself; it is missing from both results because its folder A is
  // rejected.
  const auto notA = [](const MacFSNode& node) { return node.getName() != "A"; };
  visited.clear();
  root->forEachLevelOfFilteredChildrenTopDown(record, notA);
  EXPECT_EQ(visited, (std::vector<std::string>{"b"}));
  visited.clear();
  root->forEachLevelOfFilteredChildrenBottomUp(record, notA);
  EXPECT_EQ(visited, (std::vector<std::string>{"b"}));
}

TEST_F(FolderWalks, TopDownReadsAFolderAfterVisitingIt) {
  // `fn` may change the tree: a child removed while its folder is visited is not reached,
  // while a node already waiting in the work list is visited even when unlinked.
  root->forEachLevelOfChildrenTopDown([this](MacFSNode& node) {
    record(node);
    if (node.getName() == "A") {
      a->removeChild(x);
      root->removeChild(b);
    }
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"A", "b"}));
}

TEST(BaseFSFolder, FetchStateTransitions) {
  // No parent and no shared owner are needed, since the calls below touch only the folder's own
  // state.
  MacFSFolder folder(FSFolderPtr(), "f", InodeId(3));
  EXPECT_FALSE(folder.wasFetched());
  EXPECT_FALSE(folder.areChildrenNodesReady());

  folder.setFetchingState(FetchingState::PrefetchRequested);
  EXPECT_TRUE(folder.wasFetchRequested());
  // The pending request was a prefetch, so the fetch ends as Prefetched and the request is
  // cleared.
  folder.setFetched(FSTimePoint(std::chrono::seconds(100)));
  EXPECT_EQ(folder.getFetchState(), FolderFetchState::Prefetched);
  EXPECT_TRUE(folder.wasFetched());
  EXPECT_TRUE(folder.wasPreFetched());
  EXPECT_FALSE(folder.wasFetchRequested());
  EXPECT_EQ(folder.getFetchedAtTimestamp(), FSTimePoint(std::chrono::seconds(100)));

  folder.convertToFetchStateFromPrefetched();
  EXPECT_EQ(folder.getFetchState(), FolderFetchState::Fetched);
  try {
    // The second call must throw, because the first already left the prefetched state. The check
    // after the catch shows that the refused call changed nothing.
    folder.convertToFetchStateFromPrefetched();
    FAIL() << "a fetched folder is not prefetched";
  } catch (const NotPreFetchedStateException& e) {
    ASSERT_NE(boost::get_error_info<exceptionInodeIdObject>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 3u);
  }
  EXPECT_EQ(folder.getFetchState(), FolderFetchState::Fetched);

  // A plain fetch request ends as Fetched, in contrast to the prefetch above.
  folder.setFetchingState(FetchingState::FetchRequested);
  folder.setFetched(FSTimePoint(std::chrono::seconds(200)));
  EXPECT_EQ(folder.getFetchState(), FolderFetchState::Fetched);

  // Detached separates the two questions: the children are ready although the folder does not
  // count as fetched.
  folder.setDetached();
  EXPECT_TRUE(folder.wasDetached());
  EXPECT_TRUE(folder.areChildrenNodesReady());
  EXPECT_FALSE(folder.wasFetched());

  folder.setPruned();
  // The request is set so that the next call has something to clear; it must go even though the
  // pruned state stays.
  folder.setFetchingState(FetchingState::FetchRequested);
  folder.ensureNotFetchedState();
  EXPECT_TRUE(folder.wasPruned());  // a pruned folder stays pruned
  EXPECT_EQ(folder.getFetchingState(), FetchingState::NoRequest);
  // A completed fetch is what takes the folder out of the pruned state, after which
  // ensureNotFetchedState can reset it.
  folder.setFetched(FSTimePoint(std::chrono::seconds(300)));
  folder.ensureNotFetchedState();
  EXPECT_EQ(folder.getFetchState(), FolderFetchState::NotFetched);
}

// An error ends the request, and a new request wipes the error.
TEST(BaseFSFolder, FetchErrorsAndRequestsClearEachOther) {
  MacFSFolder folder(FSFolderPtr(), "f", InodeId(3));
  folder.setFetchingState(FetchingState::FetchRequested);
  folder.setFolderFetchError(TarnelFolderFetchError::Timeout);
  EXPECT_EQ(folder.getFolderFetchError(), TarnelFolderFetchError::Timeout);
  EXPECT_FALSE(folder.wasFetchRequested());
  // Going to NoRequest is not a new attempt, so the timeout must still be readable.
  folder.setFetchingState(FetchingState::NoRequest);
  EXPECT_EQ(folder.getFolderFetchError(), TarnelFolderFetchError::Timeout);
  folder.setFetchingState(FetchingState::FetchRequested);
  EXPECT_EQ(folder.getFolderFetchError(), TarnelFolderFetchError::NoError);
}

TEST(BaseFSFolder, LastUsedTimeNeverMovesBack) {
  MacFSFolder folder(FSFolderPtr(), "f", InodeId(3));
  folder.setLastUsedTime(FSTimePoint(std::chrono::seconds(50)));
  // 40 is earlier than the stored 50 and is ignored.
  folder.setLastUsedTime(FSTimePoint(std::chrono::seconds(40)));
  EXPECT_EQ(folder.getLastUsedTime(), FSTimePoint(std::chrono::seconds(50)));
}

// The count stops at the nearest fetched folder, the starting one included, or at the top. From b
// that is two steps to the root, then one once a is fetched.
TEST(BaseFSFolder, DepthFromLastFetched) {
  auto root = makeRoot();
  auto a = addUnder<MacFSFolder>(root, "a", 3);
  auto b = addUnder<MacFSFolder>(a, "b", 4);
  EXPECT_EQ(root->getDepthFromLastFetched(), 0u);  // not fetched, but at the top
  EXPECT_EQ(b->getDepthFromLastFetched(), 2u);
  // The default time will do, since the depth looks at the state and not at the timestamp.
  a->setFetched(FSTimePoint());
  EXPECT_EQ(b->getDepthFromLastFetched(), 1u);
  EXPECT_EQ(a->getDepthFromLastFetched(), 0u);
  EXPECT_TRUE(root->isRootFolder());
  EXPECT_FALSE(a->isRootFolder());
}

TEST(BaseFSFolder, DeepTreesNeitherRecurseNorOverflow) {
  // Deep enough that a recursive path, depth or destructor would exhaust the stack.
  constexpr std::uint64_t kDepth = 200000;
  auto root = makeRoot();
  FSFolderPtr folder = root;
  for (std::uint64_t i = 0; i < kDepth; ++i) {
    // Inode ids start at 3 because 2 is the root's. The repeated name "d" replaces nothing, as
    // each folder has a single child. The variable holds just the newest folder; those above it
    // are kept alive by their parents' sets.
    folder = addUnder<MacFSFolder>(folder, "d", 3 + i);
  }
  EXPECT_EQ(folder->getDepthFromLastFetched(), kDepth);
  // Each level adds "/d", two characters, so the path is 400000 long.
  EXPECT_EQ(folder->getLocalPath().string().size(), 2 * kDepth);
  std::uint64_t count = 0;
  root->forEachLevelOfChildrenBottomUp([&count](MacFSNode&) { ++count; });
  EXPECT_EQ(count, kDepth);
  // A weak pointer watches the deepest folder without keeping it alive.
  std::weak_ptr<MacFSFolder> deepest = folder;
  // Letting go of the deepest folder first leaves the chain owned from the root alone, so
  // resetting the root has to free every level. The expired pointer also shows that the links to
  // the parents own nothing.
  folder.reset();
  root.reset();
  EXPECT_TRUE(deepest.expired());
}

}  // namespace
}  // namespace kiv
