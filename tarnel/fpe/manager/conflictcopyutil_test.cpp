// Conflict-copy names over a real file tree: the name's parts, the suffix and number that get
// appended, and the count-up past siblings that already hold a candidate (ignoring case).
#include "tarnel/fpe/manager/conflictcopyutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {
namespace {

constexpr const char* kSuffix = "S";

class ConflictCopyUtilTest : public ::testing::Test {
 protected:
  ConflictCopyUtilTest() {
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    manager = std::make_unique<FileTreeManager>(
        std::make_unique<FileTree>(std::make_shared<MacCounterMaintainer>(), nodes));
    root = manager->getFileTree().getRootFolder();
    folder = manager->addFolder(root, "Work", {});
  }

  // Makes the named siblings (files) in `folder`.
  void siblings(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      manager->addFile(folder, name, {});
    }
  }

  ConflictCopyUtil::NameAndSuffixNo choose(const std::string& name, bool isFile,
                                           const ConflictCopyUtil::AcceptExisting& accept = {}) {
    return ConflictCopyUtil::getConflictNodeNameAndSuffixNo(name, *folder, isFile, kSuffix, accept);
  }

  CheckableMutex engineMutex;
  CheckableMutexLock engineLock{engineMutex};
  std::unique_ptr<FileTreeManager> manager;
  FSFolderPtr root;
  FSFolderPtr folder;
};

struct NameCase {
  std::string name;
  bool isFile;
  std::vector<std::string> siblings;
  std::string expected;
  std::optional<std::uint64_t> number;
};

TEST_F(ConflictCopyUtilTest, NamesFollowTheTableAndCountUpPastTakenSiblings) {
  const std::vector<NameCase> cases = {
      {"report.docx", true, {}, "report (S).docx", std::nullopt},
      {"report.docx", true, {"report (S).docx"}, "report (S 2).docx", 2},
      {"report.docx", true, {"report (S).docx", "report (S 2).docx"}, "report (S 3).docx", 3},
      // Comparison ignores case.
      {"report.docx", true, {"REPORT (s).DOCX"}, "report (S 2).docx", 2},
      // A name that already carries the marker counts on from its own number.
      {"report (S).docx", true, {}, "report (S 2).docx", 2},
      {"report (S 7).docx", true, {}, "report (S 8).docx", 8},
      {"report (S 7).docx", true, {"report (S 8).docx"}, "report (S 9).docx", 9},
      // Folders keep their dots.
      {"Photos.2024", false, {}, "Photos.2024 (S)", std::nullopt},
      {"Photos (S 2)", false, {}, "Photos (S 3)", 3},
      // The extension starts at the rightmost dot; a leading dot alone is all extension.
      {"archive.tar.gz", true, {}, "archive.tar (S).gz", std::nullopt},
      {".profile", true, {}, " (S).profile", std::nullopt},
      {"notes", true, {}, "notes (S)", std::nullopt},
      // The marker without its closing parenthesis: the rest is the extension, no number.
      {"x (S.txt", true, {}, "x (S 2).txt", 2},
      // A middle that is not a number counts as none: the next copy is 2, never a failure.
      {"x (S abc).txt", true, {}, "x (S 2).txt", 2},
      {"x (S 99999999999999999999999).txt", true, {}, "x (S 2).txt", 2},
      {"x (S ).txt", true, {}, "x (S 2).txt", 2},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager->deleteNode(folder);
    folder = manager->addFolder(root, "Work", {});
    siblings(c.siblings);
    const auto [name, number] = choose(c.name, c.isFile);
    EXPECT_EQ(name.string(), c.expected);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(ConflictCopyUtilTest, DecomposeAndComposeAreInverse) {
  using Path = boost::filesystem::path;
  EXPECT_EQ(ConflictCopyUtil::decomposeName("a.tar.gz", true, kSuffix),
            (ConflictName{"a.tar", Path(".gz"), false, std::nullopt}));
  EXPECT_EQ(ConflictCopyUtil::decomposeName("a (S 4) tail.txt", true, kSuffix),
            (ConflictName{"a", Path(" tail.txt"), true, 4}));
  EXPECT_EQ(ConflictCopyUtil::decomposeName("Dir.d", false, kSuffix),
            (ConflictName{"Dir.d", std::nullopt, false, std::nullopt}));
  // The last marker counts.
  EXPECT_EQ(ConflictCopyUtil::decomposeName("a (S 1) (S 3)", false, kSuffix),
            (ConflictName{"a (S 1)", Path(""), true, 3}));

  EXPECT_EQ(ConflictCopyUtil::composeConflictName("a", std::nullopt, kSuffix, std::nullopt), "a (S)");
  EXPECT_EQ(ConflictCopyUtil::composeConflictName("a", Path(".txt"), kSuffix, std::nullopt), "a (S).txt");
  EXPECT_EQ(ConflictCopyUtil::composeConflictName("a", std::nullopt, kSuffix, 12), "a (S 12)");
  EXPECT_EQ(ConflictCopyUtil::composeConflictName("a", Path(".txt"), kSuffix, 12), "a (S 12).txt");
}

TEST_F(ConflictCopyUtilTest, AnAcceptedHolderKeepsItsNameAndNodesGiveTheirOwnParts) {
  siblings({"doc (S).txt", "doc (S 2).txt"});
  const FSNodePtr second = folder->getChild("doc (S 2).txt");
  const auto acceptSecond = [&](const MacFSNode& node) { return &node == second.get(); };
  EXPECT_EQ(choose("doc.txt", true, acceptSecond), (ConflictCopyUtil::NameAndSuffixNo{"doc (S 2).txt", 2}));

  // The node forms take the name, folder and kind from the node.
  const FSFilePtr file = manager->addFile(folder, "doc.txt", {});
  EXPECT_EQ(ConflictCopyUtil::getConflictNodeName(*file, kSuffix, {}).string(), "doc (S 3).txt");
  const FSFolderPtr sub = manager->addFolder(folder, "pics.old", {});
  EXPECT_EQ(ConflictCopyUtil::getConflictNodeName(*sub, kSuffix, {}).string(), "pics.old (S)");
  EXPECT_THROW(ConflictCopyUtil::getConflictNodeName(*root, kSuffix, {}), NodeNotFoundException);
}

TEST_F(ConflictCopyUtilTest, ASuffixThatWouldNameAnotherItemIsRefused) {
  for (const std::string& suffix : {std::string("a/b"), std::string("../x"), std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(suffix);
    EXPECT_THROW(ConflictCopyUtil::getConflictNodeName("doc.txt", *folder, true, suffix, {}),
                 InvalidNodeNameException);
  }
  EXPECT_EQ(ConflictCopyUtil::getConflictNodeName("doc.txt", *folder, true, "a@b.com", {}).string(),
            "doc (a@b.com).txt");
}

}  // namespace
}  // namespace kiv
