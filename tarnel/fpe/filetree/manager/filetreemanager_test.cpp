/*
 * Exercises lookups by path and by inode id, the details carried by failed lookups, and renames,
 * moves, overwrites and deletions. The fixture builds the same small tree for each of its tests
 * and keeps the node pointers, so an assertion can compare node identity and not just names. A
 * miss gives null from maybeGetNode but an exception from getNode, getFile, getFolder and
 * getParent. The engine mutex stays locked for as long as a manager exists.
 */
#include "tarnel/fpe/filetree/manager/filetreemanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {
namespace {

// /Docs/Report.txt, /Docs/Old/, /notes.txt and /Photos/ under the root.
class FileTreeManagerTest : public ::testing::Test {
 protected:
  CheckableMutex engineMutex;
  // Members are built in declaration order and destroyed in reverse, so the lock is taken before
  // the constructor fills the tree and released after the manager and the node pointers are gone.
  CheckableMutexLock engineLock{engineMutex};

  FileTreeManagerTest() {
    // The tree starts with the root alone, keyed by its fixed inode id. The other five nodes go in
    // through the manager, parents before children, because each addition needs its folder's
    // pointer.
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    manager = std::make_unique<FileTreeManager>(
        std::make_unique<FileTree>(std::make_shared<MacCounterMaintainer>(), nodes));
    root = manager->getFileTree().getRootFolder();
    docs = manager->addFolder(root, "Docs", {});
    report = manager->addFile(docs, "Report.txt", {});
    old = manager->addFolder(docs, "Old", {});
    notes = manager->addFile(root, "notes.txt", {});
    photos = manager->addFolder(root, "Photos", {});
  }

  // The inode id of what the path names, or nothing.
  std::optional<std::uint64_t> resolve(const std::string& path) const {
    // Dereferencing a unique_ptr gives a non-const manager even in a const method; this reference
    // makes the lookup use the const interface.
    const FileTreeManager& lookups = *manager;
    auto node = lookups.maybeGetNode(path);
    if (!node) {
      return std::nullopt;
    }
    return node->getInodeId().get();
  }

  std::unique_ptr<FileTreeManager> manager;
  FSFolderPtr root, docs, old, photos;
  FSFilePtr report, notes;
};

TEST_F(FileTreeManagerTest, PathsResolveFromTheRootIgnoringCaseAfterLexicalNormalisation) {
  // Takes file and folder pointers alike and wraps the id in an optional, so that it compares
  // directly with what resolve returns.
  const auto id = [](const auto& node) { return std::optional<std::uint64_t>(node->getInodeId().get()); };
  const std::optional<std::uint64_t> none;
  // Normalisation works on the text before elements are looked up: "/Docs/Old/../Report.txt"
  // becomes "/Docs/Report.txt". A path that climbs above the root, as "/.." does, finds nothing
  // instead of stopping at the root.
  const struct {
    const char* path;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"/", id(root)},
      {"", id(root)},
      {"/Docs/Report.txt", id(report)},
      {"Docs/Report.txt", id(report)},
      {"/docs/REPORT.TXT", id(report)},
      {"/Docs/./Report.txt", id(report)},
      {"/Docs///Report.txt", id(report)},
      {"/Docs/Old/../Report.txt", id(report)},
      {"/nothing/../Docs", id(docs)},  // the element before ".." need not exist
      {"/Docs/", none},                // a trailing separator leaves a "." element
      {"/Docs/.", none},
      {"/..", none},
      {"../Docs", none},
      {"/notes.txt/more", none},  // runs through a file
      {"/Docs/Missing.txt", none},
      {"/Photos", id(photos)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.path), c.expected) << c.path;
  }
}

TEST_F(FileTreeManagerTest, LookupsByInodeId) {
  EXPECT_EQ(manager->maybeGetNode(report->getInodeId()), report);
  // The test relies on 999 being an id that none of the six nodes has.
  EXPECT_EQ(manager->maybeGetNode(InodeId(999)), nullptr);
  EXPECT_EQ(manager->getNode(old->getInodeId()), old);
  EXPECT_EQ(manager->getFile(notes->getInodeId()), notes);
  EXPECT_EQ(manager->getFolder(docs->getInodeId()), docs);
  EXPECT_EQ(manager->getFolder("/docs/old"), old);
  EXPECT_EQ(manager->getParent("/Docs/Report.txt"), docs);
  EXPECT_EQ(manager->getParent("/notes.txt"), root);
  EXPECT_TRUE(manager->exists("/PHOTOS"));
  EXPECT_TRUE(manager->exists(photos->getInodeId()));
  EXPECT_FALSE(manager->exists("/Photos/x"));
  EXPECT_FALSE(manager->exists(InodeId(999)));
  // The root counts too: one root, three folders and two files.
  EXPECT_EQ(manager->getTotalNodes(), 6u);
}

// The exception the call throws, or a default one after a failure when it throws none.
template <class Exception, class Call>
Exception caught(Call call) {
  try {
    call();
  } catch (const Exception& e) {
    // Copying a boost::exception keeps the error info attached to it, so the details can still be
    // read after the handler ends. An exception of an unrelated type is not caught here and
    // reaches the test.
    return e;
  }
  // ADD_FAILURE does not leave the function, so a value must still be returned; a default
  // exception has no details attached.
  ADD_FAILURE() << "nothing thrown";
  return Exception();
}

std::optional<std::uint64_t> inodeOf(const boost::exception& e) {
  // Null when the exception carries no inode id, which the optional keeps apart from every real
  // id.
  const auto* value = boost::get_error_info<exceptionInodeIdObject>(e);
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

std::optional<std::string> pathOf(const boost::exception& e) {
  const auto* value = boost::get_error_info<exceptionPathObject>(e);
  return value ? std::optional<std::string>(value->string()) : std::nullopt;
}

TEST_F(FileTreeManagerTest, FailedLookupsCarryTheirDetails) {
  // The path is reported as it was asked for, with its trailing separator.
  EXPECT_EQ(pathOf(caught<NodeNotFoundException>([&] { manager->getNode("/Docs/"); })), "/Docs/");
  EXPECT_EQ(inodeOf(caught<NodeNotFoundException>([&] { manager->getNode(InodeId(999)); })), 999u);
  EXPECT_THROW(manager->getFile(InodeId(999)), NodeNotFoundException);
  EXPECT_THROW(manager->getFolder(InodeId(999)), NodeNotFoundException);

  EXPECT_EQ(inodeOf(caught<NotAFileException>([&] { manager->getFile(docs->getInodeId()); })),
            docs->getInodeId().get());
  // Here the lookup finds a node of the wrong kind, so the exception names both the path asked for
  // and the inode found there.
  const auto notAFolder = caught<NotAFolderException>([&] { manager->getFolder("/notes.txt"); });
  EXPECT_EQ(pathOf(notAFolder), "/notes.txt");
  EXPECT_EQ(inodeOf(notAFolder), notes->getInodeId().get());
  EXPECT_THROW(manager->getFolder(report->getInodeId()), NotAFolderException);
  // The parent path decides the type: "/notes.txt" exists but is a file, while "/Missing" does not
  // exist at all.
  EXPECT_THROW(manager->getParent("/notes.txt/x"), NotAFolderException);
  EXPECT_THROW(manager->getParent("/Missing/x"), NodeNotFoundException);
}

TEST_F(FileTreeManagerTest, RenamesAndMovesKeepTheInodeAndTellWhichTheyWere) {
  const InodeId id = report->getInodeId();
  // True means the node stayed in its folder; the move to Photos below answers false.
  EXPECT_TRUE(manager->rename(report, docs, "Final.txt"));
  EXPECT_EQ(manager->getNode("/Docs/Final.txt"), report);
  EXPECT_FALSE(manager->exists("/Docs/Report.txt"));

  EXPECT_FALSE(manager->rename(report, "/Photos/Moved.txt"));
  EXPECT_EQ(manager->getNode("/photos/moved.txt"), report);
  EXPECT_EQ(report->getInodeId(), id);
  EXPECT_EQ(manager->getNode(id), report);

  // A destination folder that does not exist changes nothing.
  EXPECT_THROW(manager->rename(report, "/Missing/x.txt"), NodeNotFoundException);
  EXPECT_THROW(manager->rename(report, "/notes.txt/x.txt"), NotAFolderException);
  EXPECT_EQ(report->getParent(), photos);
  EXPECT_EQ(report->getName(), "Moved.txt");
}

TEST_F(FileTreeManagerTest, RenamingTheRootOrIntoNothingIsRefusedUnchanged) {
  // The root as the source and a null destination folder are refused with the same exception type.
  EXPECT_THROW(manager->rename(root, docs, "x"), NodeNotFoundException);
  EXPECT_THROW(manager->rename(report, FSFolderPtr(), "x"), NodeNotFoundException);
  EXPECT_EQ(manager->getNode("/Docs/Report.txt"), report);
}

TEST_F(FileTreeManagerTest, OverwriteDeletesTheTargetAndPutsTheSourceInItsPlace) {
  // False because notes leaves the root for Docs, taking over the name "Report.txt" as well.
  EXPECT_FALSE(manager->overwrite(notes, report));
  EXPECT_TRUE(report->isDeleted());
  // The deleted target still reports its former path, although lookups by its inode id no longer
  // find it.
  EXPECT_EQ(report->getLocalPath(), "/Docs/Report.txt");
  EXPECT_EQ(manager->maybeGetNode(report->getInodeId()), nullptr);
  EXPECT_EQ(manager->getNode("/Docs/Report.txt"), notes);
  EXPECT_FALSE(manager->exists("/notes.txt"));
  EXPECT_EQ(manager->getTotalNodes(), 5u);

  manager->deleteNode(notes);
  EXPECT_FALSE(manager->exists(notes->getInodeId()));
  // The caller has to supply the folder. The node comes back under the name it had when deleted,
  // here the one taken over from report.
  manager->undoDeleteNode(docs, notes);
  EXPECT_EQ(manager->getNode("/Docs/Report.txt"), notes);
}

TEST(FileTreeManagerOfOneRoot, CountsTheRoot) {
  CheckableMutex engineMutex;
  // This test does not use the fixture, so it has to hold a lock of its own before it makes the
  // manager.
  CheckableMutexLock engineLock(engineMutex);
  InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
  FileTreeManager manager(std::make_unique<FileTree>(std::make_shared<MacCounterMaintainer>(), nodes));
  EXPECT_EQ(manager.getTotalNodes(), 1u);
  EXPECT_EQ(manager.getFolder(""), manager.getFileTree().getRootFolder());
}

}  // namespace
}  // namespace kiv
