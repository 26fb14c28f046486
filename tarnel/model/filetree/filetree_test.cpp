/*
 * Exercises a tree that finds nodes in two ways: through a map keyed by inode id and through the
 * children each folder holds by name. The fixture tests start from a lone root, change the tree by
 * adding, deleting, renaming or moving nodes, then compare both ways, because an operation may
 * change one and leave the other. The LinkNodes tests go a step earlier: they fill a node map and
 * a list of children per parent inode, have the static linkNodes join them, and check either the
 * resulting paths or that a refused input was left without links.
 */
#include "tarnel/model/filetree/filetree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {
namespace {

// A tree over a fresh database: only the root, next inode id 3.
class FileTreeTest : public ::testing::Test {
 protected:
  // The tree is used under the engine-wide mutex, held here for the whole test.
  CheckableMutex engineMutex;
  // Member order matters: members are destroyed in reverse, so root, tree and counters go while
  // the lock object still exists, and the lock goes before the mutex it refers to.
  CheckableMutexLock engineLock{engineMutex};

  // The default member initializers run before this body, so counters is already set when the tree
  // receives it. The FileTree constructor takes the nodes out of the local map.
  FileTreeTest() {
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    tree = std::make_unique<FileTree>(counters, nodes);
    root = tree->getRootFolder();
  }

  // Returns the local paths in the order the walk calls back, so a test can check the order and
  // the selection with one comparison.
  std::vector<std::string> visit(const FileTree::NodeFilter& filter) {
    std::vector<std::string> visited;
    tree->forEachFilteredNode([&](MacFSNode& node) { visited.push_back(node.getLocalPath().string()); },
                              filter);
    return visited;
  }

  // Shared with the tree, so a test can read nextInodeId and see whether an operation used an id
  // up.
  std::shared_ptr<MacCounterMaintainer> counters = std::make_shared<MacCounterMaintainer>();
  std::unique_ptr<FileTree> tree;
  FSFolderPtr root;
};

// With the counter at 3, Docs gets 3 and a.txt gets 4, while b.txt brings its own id 100. The
// total of 4 includes the root.
TEST_F(FileTreeTest, AddedNodesTakeTheNextInodeIdUnlessGivenOne) {
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getInodeId(), InodeId(2));
  EXPECT_EQ(tree->getTotalNodes(), 1u);

  auto docs = tree->addFolder(root, "Docs", {});
  auto file = tree->addFile(docs, "a.txt", {});
  auto given = tree->addFile(docs, "b.txt", {InodeId(100)});
  EXPECT_EQ(docs->getInodeId(), InodeId(3));
  EXPECT_EQ(file->getInodeId(), InodeId(4));
  EXPECT_EQ(given->getInodeId(), InodeId(100));
  // Two ids were drawn, so 5 is next: a given id neither draws from the counter nor moves it past
  // itself.
  EXPECT_EQ(counters->nextInodeId, 5u);
  EXPECT_EQ(tree->getTotalNodes(), 4u);
  EXPECT_EQ(tree->getNode(InodeId(4)), file);
  EXPECT_EQ(file->getParent(), docs);
  EXPECT_EQ(docs->getChild("A.TXT"), file);
  EXPECT_EQ(file->getLocalPath(), "/Docs/a.txt");
}

// The two lookups differ in how they report a missing id: maybeGetNode returns null, getNode
// throws and attaches the id.
TEST_F(FileTreeTest, MissingNodesAndParents) {
  EXPECT_EQ(tree->maybeGetNode(InodeId(77)), nullptr);
  try {
    tree->getNode(InodeId(77));
    FAIL() << "no node 77";
  } catch (const NodeNotFoundException& e) {
    // boost::get_error_info returns null when the exception lacks the tag, so this must be
    // asserted before the value is read.
    ASSERT_NE(boost::get_error_info<exceptionInodeIdObject>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 77u);
  }
  // Adding under no folder is refused before an inode id is used up.
  EXPECT_THROW(tree->addFile(FSFolderPtr(), "a", {}), NodeNotFoundException);
  EXPECT_EQ(counters->nextInodeId, 3u);
}

// The two indexes have different keys. "notes" gets id 3 and "NOTES" id 4, so both fit in the map,
// but they compete for one name in the root, where the later one wins.
TEST_F(FileTreeTest, AChildOfTheSameNameIgnoringCaseIsUnlinkedButStaysInTheMap) {
  auto lower = tree->addFile(root, "notes", {});
  auto upper = tree->addFile(root, "NOTES", {});
  EXPECT_EQ(root->getChild("notes"), upper);
  EXPECT_EQ(tree->getNode(lower->getInodeId()), lower);
  EXPECT_FALSE(lower->isDeleted());

  // Deleting the unlinked node later leaves its successor in its folder.
  tree->deleteNode(lower);
  EXPECT_EQ(root->getChild("notes"), upper);
  EXPECT_EQ(tree->maybeGetNode(lower->getInodeId()), nullptr);
}

TEST_F(FileTreeTest, DeleteAndUndo) {
  auto docs = tree->addFolder(root, "Docs", {});
  auto inner = tree->addFile(docs, "x", {});

  tree->deleteNode(docs);
  EXPECT_TRUE(docs->isDeleted());
  EXPECT_EQ(tree->maybeGetNode(docs->getInodeId()), nullptr);
  EXPECT_EQ(root->getChild("Docs"), nullptr);
  // The parent link is gone, yet the path still reads as it did before the delete, and the path of
  // the child below it stays whole too.
  EXPECT_EQ(docs->getParent(), nullptr);
  EXPECT_EQ(docs->getLocalPath(), "/Docs");
  // The children stay with the deleted folder and in the map.
  EXPECT_EQ(docs->getChild("x"), inner);
  EXPECT_EQ(tree->maybeGetNode(inner->getInodeId()), inner);
  EXPECT_EQ(inner->getLocalPath(), "/Docs/x");

  // The parent has to be passed in, since the deleted folder no longer knows it.
  tree->undoDeleteNode(root, docs);
  EXPECT_FALSE(docs->isDeleted());
  EXPECT_EQ(tree->getNode(docs->getInodeId()), docs);
  EXPECT_EQ(root->getChild("docs"), docs);
  EXPECT_EQ(root->getChildrenCount(), 1u);
  EXPECT_EQ(docs->getParent(), root);
}

// Both files can hang under the root because their names differ, but id 50 has one slot in the map
// and the later node takes it. Deleting the first must therefore compare the node itself, not just
// the id, before it clears the slot.
TEST_F(FileTreeTest, DeletingAReplacedNodeKeepsTheNodeThatTookItsInodeId) {
  auto first = tree->addFile(root, "a", {InodeId(50)});
  auto second = tree->addFile(root, "b", {InodeId(50)});
  EXPECT_EQ(tree->getNode(InodeId(50)), second);
  tree->deleteNode(first);
  EXPECT_EQ(tree->getNode(InodeId(50)), second);
}

// rename and setParent are static and change only names and folder links, so the inode map still
// finds the node under its old id.
TEST_F(FileTreeTest, RenameAndMoveKeepTheInodeId) {
  auto docs = tree->addFolder(root, "Docs", {});
  auto file = tree->addFile(root, "a", {});
  FileTree::rename(file, root, "b");
  EXPECT_EQ(root->getChild("a"), nullptr);
  EXPECT_EQ(root->getChild("B"), file);
  EXPECT_EQ(tree->getNode(file->getInodeId()), file);

  FileTree::setParent(file, docs);
  EXPECT_EQ(root->getChild("b"), nullptr);
  EXPECT_EQ(docs->getChild("b"), file);
  EXPECT_EQ(file->getLocalPath(), "/Docs/b");

  // The file is not touched here, yet its path changes, because it follows the current name of its
  // folder.
  FileTree::rename(docs, root, "Papers");
  EXPECT_EQ(file->getLocalPath(), "/Papers/b");
}

// Folders own their children through shared pointers, so a folder below itself would form a ring
// that is cut off from the root and never freed. Three ways in are tried: moving a under its child
// b, making a its own parent, and adding a to b.
TEST_F(FileTreeTest, AFolderCannotMoveBelowItself) {
  auto a = tree->addFolder(root, "a", {});
  auto b = tree->addFolder(a, "b", {});
  EXPECT_THROW(FileTree::rename(a, b, "a"), ChildAddException);
  EXPECT_THROW(FileTree::setParent(a, a), ChildAddException);
  EXPECT_THROW(tree->addNode(b, a), ChildAddException);
  // A refused move must leave the old links as they were, so a is still found under the root and b
  // under a.
  EXPECT_EQ(root->getChild("a"), a);
  EXPECT_EQ(a->getParent(), root);
  EXPECT_EQ(b->getLocalPath(), "/a/b");
}

// The root holds A (with x), B (with y) and c. The expected order is breadth first: the root, its
// three children by name, then the next level.
TEST_F(FileTreeTest, WalksStartAtTheRootAndSkipRejectedSubtrees) {
  auto a = tree->addFolder(root, "A", {});
  tree->addFile(a, "x", {});
  auto b = tree->addFolder(root, "B", {});
  tree->addFolder(b, "y", {});
  tree->addFile(root, "c", {});

  EXPECT_EQ(visit([](const MacFSNode&) { return true; }),
            (std::vector<std::string>{"/", "/A", "/B", "/c", "/A/x", "/B/y"}));
  // "/A/x" is missing although x itself passes the filter: rejecting A drops everything below it.
  EXPECT_EQ(visit([](const MacFSNode& node) { return node.getName() != "A"; }),
            (std::vector<std::string>{"/", "/B", "/c", "/B/y"}));
  // The filter is asked about the root as well. The root is a folder, so it is rejected and the
  // files x and c are never reached.
  EXPECT_TRUE(visit([](const MacFSNode& node) { return !node.isFolder(); }).empty());

  std::vector<std::string> folders;
  // The filter is the same kind as for nodes, but the callback gets folders only: x and c are left
  // out by type, B and y by the filter.
  tree->forEachFilteredFolder([&](MacFSFolder& folder) { folders.push_back(folder.getLocalPath().string()); },
                              [](const MacFSNode& node) { return node.getName() != "B"; });
  EXPECT_EQ(folders, (std::vector<std::string>{"/", "/A"}));
}

// The threadsafe style runs the test binary again for the dying statement instead of going on from
// a bare fork. When NDEBUG is defined, EXPECT_DEBUG_DEATH just executes the statement and expects
// no death.
TEST(FileTreeDeathTest, CallsWithoutTheEngineLockFailInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto counters = std::make_shared<MacCounterMaintainer>();
  InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
  FileTree tree(counters, nodes);
  EXPECT_DEBUG_DEATH(tree.addFolder(tree.getRootFolder(), "Docs", {}), "must hold the engine-wide mutex");
  EXPECT_DEBUG_DEATH(tree.maybeGetNode(InodeId(2)), "must hold the engine-wide mutex");
}

TEST(FileTree, TakesOverTheMapAndFindsTheRoot) {
  CheckableMutex engineMutex;
  CheckableMutexLock engineLock(engineMutex);
  auto counters = std::make_shared<MacCounterMaintainer>();
  // A map without the root inode is accepted: the root folder is then null and a walk visits
  // nothing.
  InodeIdToFSNodeMap empty;
  FileTree withoutRoot(counters, empty);
  EXPECT_EQ(withoutRoot.getRootFolder(), nullptr);
  std::size_t visited = 0;
  withoutRoot.forEachNode([&](MacFSNode&) { ++visited; });
  EXPECT_EQ(visited, 0u);

  InodeIdToFSNodeMap nodes{{InodeId(2), FileTree::generateRootFolder()}};
  FileTree tree(counters, nodes);
  // The constructor moves the nodes out of the caller's map, so the caller must not look nodes up
  // there afterwards.
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(tree.getTotalNodes(), 1u);
  EXPECT_EQ(tree.getRootFolder()->getName(), "");
  EXPECT_EQ(tree.getRootFolder()->getFetchState(), FolderFetchState::NotFetched);

  // The root inode must belong to a folder; a file under id 2 makes the constructor throw.
  InodeIdToFSNodeMap fileAsRoot{{InodeId(2), std::make_shared<MacFSFile>(FSFolderPtr(), "", InodeId(2))}};
  EXPECT_THROW(FileTree(counters, fileAsRoot), InvalidFSNodeInDBException);
}

// Nodes as the node tables load them: unlinked, with the parent inode of their row.
struct LoadedNodes {
  // Parent 0 stands for no parent, so the root enters the map but no child list.
  LoadedNodes() { add(FileTree::generateRootFolder(), 0); }

  // Records the node in the map and, unless the parent is 0, in that parent's list. No links are
  // made until link() runs.
  FSNodePtr add(FSNodePtr node, std::uint64_t parent) {
    nodes[node->getInodeId()] = node;
    if (parent != 0) {
      childrenByParent[InodeId(parent)].push_back(node);
    }
    return node;
  }
  FSNodePtr folder(std::uint64_t inode, std::uint64_t parent, const char* name) {
    return add(std::make_shared<MacFSFolder>(FSFolderPtr(), name, InodeId(inode)), parent);
  }
  FSNodePtr file(std::uint64_t inode, std::uint64_t parent, const char* name) {
    return add(std::make_shared<MacFSFile>(FSFolderPtr(), name, InodeId(inode)), parent);
  }

  // The refused input must leave no links (and so no ownership cycles) behind.
  void expectNothingLinked() {
    // Both directions are checked, since a folder could hold a child whose own parent link is
    // unset, or the reverse.
    for (const auto& [inode, node] : nodes) {
      EXPECT_EQ(node->getParent(), nullptr) << inode;
      if (auto asFolder = std::dynamic_pointer_cast<MacFSFolder>(node)) {
        EXPECT_TRUE(asFolder->isEmpty()) << inode;
      }
    }
  }

  void link() { FileTree::linkNodes(nodes, childrenByParent); }

  InodeIdToFSNodeMap nodes;
  // The key need not exist in nodes, which is how a test makes an orphan.
  std::map<InodeId, std::vector<FSNodePtr>> childrenByParent;
};

TEST(LinkNodes, LinksChildrenToTheirFolders) {
  LoadedNodes loaded;
  auto docs = loaded.folder(3, 2, "Docs");
  auto file5 = loaded.file(5, 3, "a.txt");  // rows may come in any order
  auto sub = loaded.folder(4, 3, "Sub");
  loaded.link();
  EXPECT_EQ(file5->getLocalPath(), "/Docs/a.txt");
  EXPECT_EQ(sub->getLocalPath(), "/Docs/Sub");

  // The tree empties loaded.nodes here, so later checks go through the tree or the pointers kept
  // above. The four nodes are the root, Docs, a.txt and Sub.
  FileTree tree(std::make_shared<MacCounterMaintainer>(), loaded.nodes);
  EXPECT_EQ(tree.getTotalNodes(), 4u);
  EXPECT_EQ(tree.getRootFolder()->getChild("docs"), docs);
}

// The exception carries 9, the inode of the parent that was not found, rather than 5, the inode of
// the node that lacks it.
TEST(LinkNodes, RefusesAnOrphanWithItsMissingParent) {
  LoadedNodes loaded;
  loaded.file(5, 9, "lost");
  try {
    loaded.link();
    FAIL() << "parent 9 does not exist";
  } catch (const OrphanedNodeInDBException& e) {
    ASSERT_NE(boost::get_error_info<exceptionInodeIdObject>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 9u);
  }
  loaded.expectNothingLinked();
}

TEST(LinkNodes, RefusesDamagedParentChains) {
  const struct {
    const char* what;
    std::function<void(LoadedNodes&)> damage;
    std::uint64_t inode;  // the inode the exception names
  } cases[] = {
      {"a parent that is a file",
       [](LoadedNodes& t) {
         t.file(3, 2, "f");
         t.file(4, 3, "g");
       },
       3},
      {"a root that has a parent",
       [](LoadedNodes& t) {
         t.folder(3, 0, "top");
         // The helper gave the root no parent, so the damage is done by hand: the root is listed
         // as a child of folder 3, which has no parent itself.
         t.childrenByParent[InodeId(3)].push_back(t.nodes.at(InodeId(2)));
       },
       2},
      {"a folder that is its own parent", [](LoadedNodes& t) { t.folder(3, 3, "self"); }, 3},
      {"two folders that hold each other",
       [](LoadedNodes& t) {
         // Each folder's parent exists and is a folder, so checking parents one at a time finds
         // nothing wrong; the chain just never reaches the root. The 0 below means the test
         // accepts whichever inode is named.
         t.folder(3, 4, "a");
         t.folder(4, 3, "b");
         t.file(5, 4, "c");
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoadedNodes t;
    c.damage(t);
    try {
      t.link();
      // ADD_FAILURE records the failure without leaving the function, so the link check and the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidFSNodeInDBException& e) {
      EXPECT_NE(boost::get_error_info<exceptionExceptionMessage>(e), nullptr);
      ASSERT_NE(boost::get_error_info<exceptionInodeIdObject>(e), nullptr);
      if (c.inode != 0) {
        EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), c.inode);
      }
    }
    t.expectNothingLinked();
  }
}

// EXPECT_THROW also accepts derived types. A file used as a parent raises
// InvalidFSNodeInDBException, as the table above shows, so this proves that callers can catch it
// as DatabaseCorruptException.
TEST(LinkNodes, CorruptionErrorsAreDatabaseCorruptExceptions) {
  LoadedNodes loaded;
  loaded.file(3, 2, "f");
  loaded.file(4, 3, "g");
  EXPECT_THROW(loaded.link(), DatabaseCorruptException);
}

}  // namespace
}  // namespace kiv
