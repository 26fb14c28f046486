#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tarnel/ipc/fpe/enumerationhandlertestsupport.h"

namespace kiv::test {
namespace {

using Fixture = EnumerationHandlerFixture;

std::vector<std::string> namesOf(const std::vector<TarnelToFpeNodeMetadata>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) {
    names.push_back(item.tarnelNodeMetadata.name);
  }
  return names;
}

std::vector<std::int64_t> inodesOf(const std::vector<TarnelToFpeNodeMetadata>& items) {
  std::vector<std::int64_t> inodes;
  for (const auto& item : items) {
    inodes.push_back(item.tarnelNodeMetadata.inodeId);
  }
  return inodes;
}

// Every record carries what the sync application answered for its own inode.
void expectDecorated(const std::vector<TarnelToFpeNodeMetadata>& items) {
  for (const auto& item : items) {
    const CloudProviderIconAndMenu expected = iconAndMenuFor(item.tarnelNodeMetadata.inodeId);
    EXPECT_TRUE(item.__isset.iconOverlay) << item.tarnelNodeMetadata.name;
    EXPECT_EQ(item.iconOverlay, expected.iconOverlay) << item.tarnelNodeMetadata.name;
    EXPECT_EQ(item.fpeContextMenuItems, expected.contextMenuItems) << item.tarnelNodeMetadata.name;
  }
}

TEST(FolderItemEnumerationTest, PagesComeFromOneSnapshotInNameIndexOrder) {
  Fixture f;
  const FSFolderPtr folder = f.folder(f.root(), "docs");
  // Made out of order and in mixed case: the name index orders them ignoring case.
  const std::vector<std::string> made{"juliet", "Echo",  "alpha", "India", "charlie",
                                      "Golf",   "bravo", "hotel", "Delta", "foxtrot"};
  for (const auto& name : made) {
    f.file(folder, name);
  }
  const std::int64_t id = folder->getInodeId().toIpc();

  f.enumerationHandler->handleFolderRequest(Fixture::request(id, 0, 4, "first"));
  // A second enumerator starts on the same folder; a child added meanwhile is not in its pages.
  f.enumerationHandler->handleFolderRequest(Fixture::request(id, 0, 4, "second"));
  f.file(folder, "kilo");
  for (std::int64_t page : {1, 2}) {
    f.enumerationHandler->handleFolderRequest(Fixture::request(id, page, 4, "first"));
  }
  for (std::int64_t page : {1, 2}) {
    f.enumerationHandler->handleFolderRequest(Fixture::request(id, page, 4, "second"));
  }

  const auto responses = f.extension->folderResponses();
  ASSERT_EQ(responses.size(), 6u);
  EXPECT_TRUE(f.extension->folderErrors().empty());
  const std::vector<std::vector<std::string>> pages{
      {"alpha", "bravo", "charlie", "Delta"}, {"Echo", "foxtrot", "Golf", "hotel"}, {"India", "juliet"}};
  const std::vector<int> order{0, 0, 1, 2, 1, 2};  // page index of each response
  for (std::size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(namesOf(responses[i].items), pages[order[i]]);
    EXPECT_EQ(responses[i].finished, order[i] == 2);
    EXPECT_EQ(responses[i].folderInodeId, id);
    EXPECT_EQ(responses[i].enumeratorIdentifier, i == 1 || i >= 4 ? "second" : "first");
    expectDecorated(responses[i].items);
  }
  // One icon call per item sent, none for the children left on later pages.
  EXPECT_EQ(f.icons.iconCalls().size(), 20u);

  // Both enumerators are done: the next one reads the tree again and sees the new child.
  f.enumerationHandler->handleFolderRequest(Fixture::request(id, 0, 100));
  const auto fresh = f.extension->folderResponses();
  ASSERT_EQ(fresh.size(), 7u);
  EXPECT_EQ(fresh.back().items.size(), 11u);
  EXPECT_EQ(fresh.back().items.back().tarnelNodeMetadata.name, "kilo");
  EXPECT_TRUE(fresh.back().finished);
}

// One request, one answer: what the folder enumeration answers outside of plain paging.
TEST(FolderItemEnumerationTest, SingleAnswers) {
  struct Case {
    const char* name;
    // Builds the tree and returns the request; may set up the doubles.
    std::function<EnumerationRequest(Fixture&)> arrange;
    bool answered;  // a response; otherwise an error
    std::size_t items;
    bool finished;
    EnumerationError::type error;
  };
  const std::vector<Case> cases{
      {"a file, whatever the page marker, is its own one item",
       [](Fixture& f) {
         const FSFolderPtr folder = f.folder(f.root(), "docs");
         return Fixture::request(f.file(folder, "a.txt")->getInodeId().toIpc(), 7, 4);
       },
       true, 1, true, EnumerationError::UNKNOWN},
      {"an empty fetched folder is finished at once",
       [](Fixture& f) { return Fixture::request(f.folder(f.root(), "empty")->getInodeId().toIpc(), 0, 4); },
       true, 0, true, EnumerationError::UNKNOWN},
      {"a folder whose children are not all there is never finished",
       [](Fixture& f) {
         const FSFolderPtr folder = f.folder(f.root(), "partial", false);
         f.files(folder, 3);
         return Fixture::request(folder->getInodeId().toIpc(), 0, 4);
       },
       true, 3, false, EnumerationError::UNKNOWN},
      // Folder pages are addressed by index: a marker past the snapshot, negative or too large to
      // multiply, is read as such a page, empty and finished.
      {"a page marker of -1",
       [](Fixture& f) {
         const FSFolderPtr folder = f.folder(f.root(), "docs");
         f.files(folder, 3);
         return Fixture::request(folder->getInodeId().toIpc(), -1, 4);
       },
       true, 0, true, EnumerationError::UNKNOWN},
      {"a page marker of 2^62",
       [](Fixture& f) {
         const FSFolderPtr folder = f.folder(f.root(), "docs");
         f.files(folder, 3);
         return Fixture::request(folder->getInodeId().toIpc(), std::int64_t{1} << 62, 4);
       },
       true, 0, true, EnumerationError::UNKNOWN},
      {"an inode the tree does not hold", [](Fixture&) { return Fixture::request(987654, 0, 4); }, false, 0,
       false, EnumerationError::NO_SUCH_ITEM},
      {"a page size of 0 could never finish",
       [](Fixture& f) {
         const FSFolderPtr folder = f.folder(f.root(), "docs");
         f.files(folder, 2);
         return Fixture::request(folder->getInodeId().toIpc(), 0, 0);
       },
       false, 0, false, EnumerationError::UNKNOWN},
      {"the sync application fails the second icon call",
       [](Fixture& f) {
         const FSFolderPtr folder = f.folder(f.root(), "docs");
         f.files(folder, 3);
         f.icons.failIconCall = 2;
         return Fixture::request(folder->getInodeId().toIpc(), 0, 4);
       },
       false, 0, false, EnumerationError::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const EnumerationRequest request = c.arrange(f);
    f.enumerationHandler->handleFolderRequest(request);
    const auto responses = f.extension->folderResponses();
    const auto errors = f.extension->folderErrors();
    if (c.answered) {
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(responses[0].items.size(), c.items);
      EXPECT_EQ(responses[0].finished, c.finished);
      expectDecorated(responses[0].items);
    } else {
      EXPECT_TRUE(responses.empty());
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, c.error);
      EXPECT_EQ(errors[0].request, request);
      EXPECT_EQ(
          f.logCount("Unable to handle enumeration request for: " + std::to_string(request.folderInodeId),
                     logging::Level::warning),
          1);
    }
    EXPECT_EQ(f.icons.count("FPE_NODE_NOT_FOUND_DURING_FOLDER_ENUMERATION"),
              c.error == EnumerationError::NO_SUCH_ITEM ? 1 : 0);
    // The engine mutex is free again after every outcome.
    EXPECT_TRUE(f.engineMutex.try_lock());
    f.engineMutex.unlock();
  }
}

// A tree of the root and `children` files under it, the root's own inode as the working-set id.
std::int64_t makeWorkingSet(Fixture& f, int children) {
  const FSFolderPtr root = f.root();
  f.files(root, children);
  return root->getInodeId().toIpc();
}

TEST(WorkingSetItemEnumerationTest, PagesMustBeAskedForStrictlyInOrder) {
  Fixture f;
  const std::int64_t id = makeWorkingSet(f, 11);  // 12 nodes
  auto& handler = *f.enumerationHandler;

  // 0, 1, 2: 5, 5 and 2 items, the root first, only the last finished.
  for (std::int64_t marker : {0, 1, 2}) {
    handler.handleWSRequest(Fixture::request(id, marker, 5));
  }
  auto responses = f.extension->workingSetResponses();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].items.front().tarnelNodeMetadata.inodeId, id);
  std::vector<std::int64_t> seen;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(responses[i].items.size(), i < 2 ? 5u : 2u);
    EXPECT_EQ(responses[i].finished, i == 2);
    expectDecorated(responses[i].items);
    const auto inodes = inodesOf(responses[i].items);
    seen.insert(seen.end(), inodes.begin(), inodes.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "an item was sent twice";
  EXPECT_TRUE(f.extension->workingSetErrors().empty());

  // Finished: nothing is tracked, so a marker that is not 0 has expired.
  handler.handleWSRequest(Fixture::request(id, 1, 5));
  // Marker 0 starts again; 0 once more restarts it from a fresh walk that sees a new node.
  handler.handleWSRequest(Fixture::request(id, 0, 5));
  f.file(f.root(), "late");
  handler.handleWSRequest(Fixture::request(id, 0, 5));
  EXPECT_EQ(f.logCount("is 0 while not expected, restarting the enumeration", logging::Level::warning), 1);
  handler.handleWSRequest(Fixture::request(id, 1, 5));
  // A wrong marker drops the enumeration: the marker that was right before has expired too.
  handler.handleWSRequest(Fixture::request(id, 7, 5));
  handler.handleWSRequest(Fixture::request(id, 2, 5));
  // And a new one starts on marker 0.
  handler.handleWSRequest(Fixture::request(id, 0, 20));

  responses = f.extension->workingSetResponses();
  ASSERT_EQ(responses.size(), 7u);
  EXPECT_EQ(responses[3].items.size(), 5u);
  EXPECT_EQ(responses[4].items.size(), 5u);
  EXPECT_EQ(responses[5].items.size(), 5u);
  EXPECT_FALSE(responses[5].finished);
  EXPECT_EQ(responses[6].items.size(), 13u);
  EXPECT_TRUE(responses[6].finished);
  const auto errors = f.extension->workingSetErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].request.pageMarker, 1);
  EXPECT_EQ(errors[1].request.pageMarker, 7);
  EXPECT_EQ(errors[2].request.pageMarker, 2);
  for (const auto& error : errors) {
    EXPECT_EQ(error.code, EnumerationError::MARKER_EXPIRED);
  }
  const auto expired = f.icons.metricsNamed("FPE_PAGE_MARKER_EXPIRED");
  ASSERT_EQ(expired.size(), 3u);
  EXPECT_EQ(expired[0].moduleName, "enumerationHandler");
  EXPECT_EQ(f.logCount("No enumerationRequest found for identifier (" + std::to_string(id) + ")",
                       logging::Level::error),
            2);
  EXPECT_EQ(f.logCount("doesn't match pageMarker in paging tracker", logging::Level::error), 1);
}

TEST(WorkingSetItemEnumerationTest, SingleAnswers) {
  struct Case {
    const char* name;
    int children;
    std::int64_t marker;
    std::int64_t pageSize;
    int failIconCall;
    bool answered;
    std::size_t items;
    EnumerationError::type error;
  };
  const std::vector<Case> cases{
      {"a working set smaller than a page", 2, 0, 10, 0, true, 3, EnumerationError::UNKNOWN},
      {"a working set exactly one page long", 4, 0, 5, 0, true, 5, EnumerationError::UNKNOWN},
      {"a first request whose marker is not 0", 4, 3, 5, 0, false, 0, EnumerationError::MARKER_EXPIRED},
      {"a first request whose marker is -1", 4, -1, 5, 0, false, 0, EnumerationError::MARKER_EXPIRED},
      {"a first request whose marker is 2^62", 4, std::int64_t{1} << 62, 5, 0, false, 0,
       EnumerationError::MARKER_EXPIRED},
      {"a page size of 0", 4, 0, 0, 0, false, 0, EnumerationError::UNKNOWN},
      {"the sync application fails an icon call", 4, 0, 5, 3, false, 0, EnumerationError::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::int64_t id = makeWorkingSet(f, c.children);
    f.icons.failIconCall = c.failIconCall;
    f.enumerationHandler->handleWSRequest(Fixture::request(id, c.marker, c.pageSize));
    const auto responses = f.extension->workingSetResponses();
    const auto errors = f.extension->workingSetErrors();
    if (c.answered) {
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(responses[0].items.size(), c.items);
      EXPECT_TRUE(responses[0].finished);
      expectDecorated(responses[0].items);
      // Answered without paging state: a follow-up marker has nothing to continue.
      f.enumerationHandler->handleWSRequest(Fixture::request(id, 1, c.pageSize));
      ASSERT_EQ(f.extension->workingSetErrors().size(), 1u);
      EXPECT_EQ(f.extension->workingSetErrors()[0].code, EnumerationError::MARKER_EXPIRED);
    } else {
      EXPECT_TRUE(responses.empty());
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, c.error);
      EXPECT_EQ(f.icons.count("FPE_PAGE_MARKER_EXPIRED"),
                c.error == EnumerationError::MARKER_EXPIRED ? 1 : 0);
    }
    EXPECT_TRUE(f.engineMutex.try_lock());
    f.engineMutex.unlock();
  }
}

// Through the queue: the worker serves the request and the answer reaches the extension.
TEST(WorkingSetItemEnumerationTest, TheWorkerAnswersQueuedRequests) {
  Fixture f;
  const std::int64_t id = makeWorkingSet(f, 3);
  f.enumerationHandler->addWorkingSetEnumerationRequest(Fixture::request(id, 0, 2));
  f.enumerationHandler->addWorkingSetEnumerationRequest(Fixture::request(id, 1, 2));
  ASSERT_TRUE(f.extension->waitForWorkingSetResponses(2));
  const auto responses = f.extension->workingSetResponses();
  EXPECT_EQ(responses[0].items.size(), 2u);
  EXPECT_FALSE(responses[0].finished);
  EXPECT_EQ(responses[1].items.size(), 2u);
  EXPECT_TRUE(responses[1].finished);
}

}  // namespace
}  // namespace kiv::test
