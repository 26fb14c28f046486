/*
 * Tests the path rules, the index and the comparison of index and disk, on real files in temporary
 * folders where the disk matters. The diff tests follow one pattern: scan a folder, fill an index
 * from the scan, change the files, then compare a second scan with the index. Expected changes are
 * listed in their exact order, because callers may apply them one after another. Index entries are
 * written as positional initializers, so reordering the fields of Entry would change what these
 * tests store.
 */
#include "testing/syncpeer/cloudmodel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudpackages.h"

namespace kiv::peers::cloud {
namespace {

namespace fs = std::filesystem;

// Makes missing parent folders and replaces earlier content. The stream is a temporary that closes
// at the end of the statement, so the content can be read back as soon as this returns.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(CloudModel, PathsStayInsideTheCloud) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the text; a plain literal converted to a string would stop
  // at it and test only "a".
  const struct {
    std::string relative;
    std::optional<std::string> expected;
  } relativeCases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a/./b", "a/b"},
      {"a//b/", "a/b"},
      {"..", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a\0b"s, std::nullopt},
      {"", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const auto& c : relativeCases) {
    EXPECT_EQ(normalizeCloudPath(c.relative), c.expected) << c.relative;
  }
  // A drive path starts at the drive's root: "/etc/passwd" names the drive's own folder "etc".
  const struct {
    std::string vpath;
    std::optional<std::string> expected;
  } vpathCases[] = {
      {"/docs/a.txt", "docs/a.txt"}, {"/etc/passwd", "etc/passwd"}, {"//etc/passwd", std::nullopt},
      {"/../escape", std::nullopt},  {"docs/a.txt", std::nullopt},  {"/", std::nullopt},
      {"/a\0b"s, std::nullopt},
  };
  for (const auto& c : vpathCases) {
    EXPECT_EQ(cloudPathOfVpath(c.vpath), c.expected) << c.vpath;
  }
}

TEST(CloudModel, OnDiskRefusesLinksOnTheWay) {
  kiv::test::TempDir root;
  kiv::test::TempDir outside;
  fs::create_directories(root / "docs");
  fs::create_directory_symlink(outside.path(), root / "link");
  writeFile(root / "file", "x");

  // Only "docs" exists here. The walk stops at the missing "new" and the full path is still
  // returned.
  EXPECT_EQ(onDisk(root.path(), "docs/new/a.txt"), root / "docs/new/a.txt");
  EXPECT_THROW(onDisk(root.path(), "link/a.txt"), std::runtime_error);
  // A link is refused as the item itself too, not only as a folder on the way.
  EXPECT_THROW(onDisk(root.path(), "link"), std::runtime_error);
  EXPECT_THROW(onDisk(root.path(), "file/a.txt"), std::runtime_error);
  EXPECT_THROW(onDisk(root.path(), "../a.txt"), std::runtime_error);
}

TEST(CloudModel, IndexKeepsIdsAcrossSavesAndNeverReusesThem) {
  kiv::test::TempDir dir;
  const auto file = dir / "cloud.index.json";
  CloudIndex index = CloudIndex::load(file);  // none yet: empty
  EXPECT_TRUE(index.entries().empty());
  // The values are id, path, folder, version, checksum, size, modified and inode, with the hidden
  // state as an optional ninth. The empty id asks put for a new one.
  const auto folderId = index.put({"", "docs", true, 1, "", 0, 10, 5}).kivId;
  const auto fileId = index.put({"", "docs/a.txt", false, 3, "00000000000000ff", 12, 11, 6, 2}).kivId;
  index.setRootHiddenState(1);
  // Names the index must escape, or write as the UTF-8 they are.
  const std::string odd = "docs/say \"hi\" \\ now.txt";
  const std::string accented = "docs/caf\u00e9.txt";
  const auto oddId = index.put({"", odd, false, 2, "00000000000000aa", 3, 4, 7}).kivId;
  index.put({"", accented, false, 1, "00000000000000bb", 1, 4, 8});
  const auto goneId = index.put({"", "b.txt", false, 1, "0000000000000001", 1, 1, 0}).kivId;
  EXPECT_EQ(std::set<std::string>({folderId, fileId, oddId, goneId}).size(), 4u);
  // Removed before saving, so the file holds its id nowhere. The puts handed out id:1 to id:5 and
  // this entry had id:5; the highest id left in the file is id:4.
  index.remove("b.txt");
  index.save(file);

  CloudIndex again = CloudIndex::load(file);
  ASSERT_EQ(again.entries().size(), 4u);
  ASSERT_TRUE(again.byPath(odd));
  // Dereferenced without a check of its own: a null here would crash the test instead of failing
  // it.
  EXPECT_EQ(again.byInode(8)->path, accented);
  EXPECT_EQ(again.byPath(odd)->kivId, oddId);
  EXPECT_EQ(again.byInode(7)->path, odd);
  const auto* a = again.byPath("docs/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kivId, fileId);
  EXPECT_EQ(a->version, 3);
  EXPECT_EQ(a->checksum, "00000000000000ff");
  EXPECT_EQ(a->size, 12);
  EXPECT_EQ(a->inode, 6);
  EXPECT_EQ(a->hiddenState, 2);  // the hidden states the menu-bar application wrote stay
  EXPECT_EQ(again.byPath("docs")->hiddenState, 0);
  EXPECT_EQ(again.rootHiddenState(), 1);
  EXPECT_EQ(again.byInode(5)->kivId, folderId);
  // The saved counter is 6, so this becomes id:6. Counting on from the ids still in the file would
  // give id:5 again, the id of the removed entry.
  const auto newId = again.put({"", "c.txt", false, 1, "", 0, 0, 0}).kivId;
  EXPECT_NE(newId, goneId);
  EXPECT_NE(newId, fileId);

  // Moving a folder takes what is inside along, ids unchanged.
  again.move("docs", "papers");
  EXPECT_EQ(again.byPath("papers/a.txt")->kivId, fileId);
  EXPECT_EQ(again.byPath("papers/a.txt")->hiddenState, 2);
  EXPECT_EQ(again.byPath("docs/a.txt"), nullptr);

  // An index that names a place outside the cloud is refused whole.
  writeFile(file, R"({"nextId": 3, "items": [{"kivId": "id:1", "path": "../x", "type": "file"}]})");
  // The exception leaves no index behind, not even one with the valid entries.
  EXPECT_THROW(CloudIndex::load(file), std::runtime_error);
  writeFile(file, "not json");
  EXPECT_THROW(CloudIndex::load(file), std::runtime_error);
}

// The look-ups by inode and cloud id and the children of a folder follow every change, with
// names that sort around the separator ("a b" < "a.txt" < "a/..." < "a0").
TEST(CloudModel, IndexLookUpsFollowEveryChange) {
  CloudIndex index;
  // Returns a copy of the id rather than a reference to the entry, so it can be used after the
  // entry has moved.
  const auto put = [&](const std::string& path, bool folder, int64_t inode) {
    return index.put({"", path, folder, 1, "", 0, 0, inode}).kivId;
  };
  put("a", true, 10);
  put("a b", false, 11);
  put("a.txt", false, 12);
  // Stored before its parent "a/b": the index does not ask for parents first, and the order of
  // insertion must not affect the look-ups.
  const auto deepId = put("a/b/c", false, 13);
  put("a/b", true, 14);
  put("a/b.txt", false, 15);
  put("a/x", false, 16);
  put("a0", false, 17);
  const auto names = [&](const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto* e : index.children(folder)) {
      paths.push_back(e->path);
    }
    return paths;
  };
  // After "a.txt" comes "a/b", which lies deeper, so the search jumps to "a0". That key is itself
  // a top-level item and must not be skipped along with the folder.
  EXPECT_EQ(names(""), (std::vector<std::string>{"a", "a b", "a.txt", "a0"}));
  // "a/b.txt" sorts between "a/b" and "a/b/c", so the child folder and its contents are not
  // adjacent.
  EXPECT_EQ(names("a"), (std::vector<std::string>{"a/b", "a/b.txt", "a/x"}));
  EXPECT_EQ(names("a/b"), (std::vector<std::string>{"a/b/c"}));
  EXPECT_TRUE(names("a.txt").empty());
  EXPECT_EQ(index.byInode(13)->path, "a/b/c");
  EXPECT_EQ(index.byKivId(deepId)->path, "a/b/c");

  index.move("a", "z");
  EXPECT_EQ(index.byInode(13)->path, "z/b/c");
  EXPECT_EQ(index.byKivId(deepId)->path, "z/b/c");
  EXPECT_EQ(index.byPath("a/b/c"), nullptr);
  EXPECT_EQ(index.byPath("a b")->inode, 11);  // a neighbour by name stays
  EXPECT_EQ(names(""), (std::vector<std::string>{"a b", "a.txt", "a0", "z"}));

  index.setInode("z/b/c", 20);
  EXPECT_EQ(index.byInode(13), nullptr);
  EXPECT_EQ(index.byInode(20)->path, "z/b/c");
  // Passing the known id keeps it, while the inode changes from 20 to 21. The old inode must stop
  // leading to this path.
  index.put({deepId, "z/b/c", false, 2, "", 0, 0, 21});  // replaced in place
  EXPECT_EQ(index.byInode(20), nullptr);
  EXPECT_EQ(index.byInode(21)->version, 2);

  index.remove("z");
  // These are the inodes last held by the entries under "z"; 13 and 20 were already given up
  // before the removal.
  for (const int64_t inode : {10, 14, 15, 16, 21}) {
    EXPECT_EQ(index.byInode(inode), nullptr) << inode;
  }
  EXPECT_EQ(index.byKivId(deepId), nullptr);
  // What remains is "a b", "a.txt" and "a0", the neighbours that only look as if they belonged to
  // the folder by name.
  EXPECT_EQ(index.entries().size(), 3u);
  EXPECT_EQ(index.byInode(17)->path, "a0");
  EXPECT_EQ(index.byInode(0), nullptr);
}

TEST(CloudModel, DiffFindsCreationsMovesEditsAndDeletions) {
  kiv::test::TempDir root;
  writeFile(root / "docs/a.txt", "alpha");
  writeFile(root / "docs/b.txt", "bravo");
  writeFile(root / "old/c.txt", "charlie");
  writeFile(root / "gone.txt", "gone");
  writeFile(root / "twin1.txt", "same");
  writeFile(root / "swap", "a file that becomes a folder");

  CloudIndex index;
  const auto before = scanCloud(root.path());
  for (const auto& [path, item] : before) {
    // Filling the index from the scan makes both sides agree, so the comparison right after must
    // be empty and later changes come only from the steps below.
    index.put({"", path, item.folder, 1, item.checksum, item.size, item.modified, 0});
  }
  EXPECT_TRUE(diffCloud(index, before).empty());

  writeFile(root / "docs/a.txt", "alpha, edited");
  fs::create_directory(root / "new");
  // The content stays the same and turns up at one new path, so this is the one case here that
  // counts as a move.
  fs::rename(root / "docs/b.txt", root / "new/b.txt");  // into a new folder
  fs::remove(root / "gone.txt");
  fs::remove_all(root / "old");
  writeFile(root / "new/d.txt", "delta");
  // Two new copies of one vanished content: no move can be told, so a deletion and creations.
  fs::remove(root / "twin1.txt");
  writeFile(root / "twin2.txt", "same");
  writeFile(root / "twin3.txt", "same");
  fs::remove(root / "swap");
  writeFile(root / "swap/inner.txt", "now a folder");

  // Creations come by depth and then by path, so the four at the top level precede "new/d.txt" and
  // "swap/inner.txt". "swap" appears twice, deleted as a file before it is created as a folder.
  // The later deletions run the other way, with "old/c.txt" ahead of "old".
  const std::vector<Change> expected = {
      {ChangeKind::Delete, "swap", ""},           {ChangeKind::Create, "new", ""},
      {ChangeKind::Create, "swap", ""},           {ChangeKind::Create, "twin2.txt", ""},
      {ChangeKind::Create, "twin3.txt", ""},      {ChangeKind::Create, "new/d.txt", ""},
      {ChangeKind::Create, "swap/inner.txt", ""}, {ChangeKind::Move, "new/b.txt", "docs/b.txt"},
      {ChangeKind::Edit, "docs/a.txt", ""},       {ChangeKind::Delete, "old/c.txt", ""},
      {ChangeKind::Delete, "gone.txt", ""},       {ChangeKind::Delete, "old", ""},
      {ChangeKind::Delete, "twin1.txt", ""},
  };
  const auto changes = diffCloud(index, scanCloud(root.path()));
  // Stops the test on a different count, so the loop below cannot index past the end of changes.
  ASSERT_EQ(changes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changes[i], expected[i]) << i << ": " << nameOf(changes[i].kind) << " " << changes[i].path;
  }
}

TEST(CloudModel, APackageIsOneItemWhoseEditsAreItsOwn) {
  kiv::test::TempDir root;
  writeFile(root / "Deck.key/index.xml", "<deck/>");
  writeFile(root / "Deck.key/Data/slide.bin", "slide");
  writeFile(root / "Folder.d/inside.txt", "a plain folder");  // no package type claims the name
  // A package that cannot be archived is no item, and what it holds none either.
  writeFile(root / "Linked.key/index.xml", "<deck/>");
  // The link is what keeps this package from being archived. It is only created, and the test
  // expects its package to be missing from the scan.
  fs::create_symlink("/etc/passwd", root / "Linked.key" / "link");

  const auto disk = scanCloud(root.path());
  ASSERT_TRUE(disk.count("Deck.key"));
  const DiskItem& deck = disk.at("Deck.key");
  EXPECT_TRUE(deck.package);
  EXPECT_FALSE(deck.folder);
  EXPECT_EQ(deck.checksum, archiveOfPackage(root / "Deck.key").checksum);
  EXPECT_GT(deck.size, 0);
  EXPECT_FALSE(disk.count("Deck.key/index.xml")) << "what a package holds is no item of its own";
  EXPECT_TRUE(disk.at("Folder.d").folder);
  EXPECT_TRUE(disk.count("Folder.d/inside.txt"));
  EXPECT_FALSE(disk.count("Linked.key"));
  EXPECT_FALSE(disk.count("Linked.key/index.xml"));

  CloudIndex index;
  for (const auto& [path, item] : disk) {
    Entry e{"", path, item.folder, 1, item.checksum, item.size, item.modified, 0};
    // Set by name because package is the last field of Entry, behind the hidden state that the
    // initializer leaves out.
    e.package = item.package;
    index.put(e);
  }
  // The index file goes beside the root and not into it, where the second scan would report it as
  // a new item.
  index.save(root.path().parent_path() / (root.path().filename().string() + ".index"));
  auto loaded = CloudIndex::load(root.path().parent_path() / (root.path().filename().string() + ".index"));
  fs::remove(root.path().parent_path() / (root.path().filename().string() + ".index"));
  ASSERT_NE(loaded.byPath("Deck.key"), nullptr);
  EXPECT_TRUE(loaded.byPath("Deck.key")->package);
  EXPECT_TRUE(diffCloud(loaded, disk).empty());

  // The changed file lies two levels inside the package, yet the only change expected is an edit
  // of the package, found through its archive's checksum.
  writeFile(root / "Deck.key/Data/slide.bin", "slide, edited");
  const std::vector<Change> edited = {{ChangeKind::Edit, "Deck.key", ""}};
  EXPECT_EQ(diffCloud(loaded, scanCloud(root.path())), edited);
}

TEST(CloudModel, ConflictCopiesGetFreeNames) {
  std::set<std::string> taken;
  // Captures the set by reference, so the names assigned to it further down are seen by the same
  // function.
  const auto isTaken = [&](const std::string& p) { return taken.count(p) != 0; };
  EXPECT_EQ(conflictCopyPath("docs/report.txt", isTaken), "docs/report (conflict).txt");
  EXPECT_EQ(conflictCopyPath("Makefile", isTaken), "Makefile (conflict)");
  EXPECT_EQ(conflictCopyPath(".profile", isTaken), ".profile (conflict)");
  EXPECT_EQ(conflictCopyPath("a.tar.gz", isTaken), "a.tar (conflict).gz");
  taken = {"docs/report (conflict).txt"};
  // The first candidate is taken, so the count goes on to 2; there is no "(conflict 1)".
  EXPECT_EQ(conflictCopyPath("docs/report.txt", isTaken), "docs/report (conflict 2).txt");
}

TEST(CloudModel, ChecksumIsOfTheBytes) {
  kiv::test::TempDir dir;
  // The length is given because the content holds a NUL, at which a plain C string would end. It
  // shows that both checksum functions go by length.
  writeFile(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(checksumOfFile(dir / "f"), checksumOfBytes(std::string("a\0b", 3)));
  EXPECT_EQ(checksumOfBytes(""), "cbf29ce484222325");  // FNV-1a's offset basis
  // The multiplication after each byte makes the result depend on the order of the bytes, unlike a
  // plain sum.
  EXPECT_NE(checksumOfBytes("ab"), checksumOfBytes("ba"));
  EXPECT_THROW(checksumOfFile(dir / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace kiv::peers::cloud
