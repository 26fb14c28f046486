/*
 * Checks how search results become cached entries, records and items. The cache and builder tests
 * use a factory that resolves cloud ids from a table and notes each id asked for, so they can also
 * assert when no lookup was needed. They start from one sample, report.pdf below three folders,
 * and alter single fields of it. The socket tests use the factory's own resolution with a real IPC
 * manager, once with a stub server running and once without, to cover both success and failure.
 */
#include "FileProviderExt/fileprovideritemfactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/itemtestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

// Resolves cloud ids from a table, as the sync application would.
class TableFactory : public FileProviderItemFactory {
 public:
  // The empty manager pointer would make the base class's resolution fail, so ids resolve through
  // the table alone.
  explicit TableFactory(std::shared_ptr<IWorkItems> iWork = nullptr)
      : FileProviderItemFactory(std::move(iWork), std::weak_ptr<IPCManager>()) {}
  std::optional<std::int64_t> resolveKivIdToInodeId(const std::string& kivId, std::int32_t) override {
    // Noted before the lookup, so ids that do not resolve are recorded too.
    asked.push_back(kivId);
    const auto it = inodes.find(kivId);
    return it == inodes.end() ? std::nullopt : std::optional(it->second);
  }
  std::map<std::string, std::int64_t> inodes;
  std::vector<std::string> asked;
};

::kiv::ItemIdentifier cloudId(const std::string& id, ItemType::type type = ItemType::FOLDER) {
  ::kiv::ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(type);
  identifier.__set_fileSystem(1);
  return identifier;
}

// report.pdf in /A/B/C, cloud ids a, b, c for the folders and k for the file.
ItemInfo reportInfo() {
  // The parent is named twice, by parentId and by the last path id, so a test can clear one and
  // see the other used. Times and size are all different, so a mix-up between them would show.
  ItemInfo info;
  info.__set_id(cloudId("k", ItemType::FILE));
  info.__set_name("report.pdf");
  info.__set_parentId("c");
  info.__set_createdAt(100);
  info.__set_modifiedAt(200);
  info.__set_size(300);
  info.__set_path({"A", "B", "C"});
  info.__set_pathIds({cloudId("a"), cloudId("b"), cloudId("c")});
  return info;
}

// The ancestor inodes 10, 11 and 12 stand for folders a, b and c by position, so parent 12 is the
// consistent choice; other values of parent serve the failing cases.
ResolvedSearchResult resolved(std::int64_t inode, std::int64_t parent, const ItemInfo& info = reportInfo()) {
  ResolvedSearchResult result;
  result.__set_itemInfo(info);
  result.__set_inodeId(inode);
  result.__set_parentInodeId(parent);
  result.__set_ancestorInodeIds({10, 11, 12});
  return result;
}

TEST(ItemFactorySearch, ResultMakesItsItemAndCachesItsPath) {
  TableFactory factory;
  const auto item = factory.makeFromResolvedSearchResult(resolved(50, 12));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->itemIdentifier(), "50");
  EXPECT_EQ(item->parentItemIdentifier(), "12");
  EXPECT_EQ(item->filename(), "report.pdf");
  EXPECT_EQ(item->documentSize(), 300);
  EXPECT_EQ(item->capabilities(), 47u);
  EXPECT_EQ(item->fileSystemFlags(), 6u);  // readable and writable

  const auto entry = factory.searchPresentation(50);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kivId, "k");
  EXPECT_EQ(entry->parentKivId, "c");
  // Both forms of the parent are kept: the cloud id from the item info and the inode from the
  // result.
  EXPECT_EQ(entry->parentInodeId, 12);

  // What each cached folder should hold. The topmost one knows its parent by inode, the lower ones
  // by cloud id, never both.
  struct Folder {
    std::int64_t inode;
    const char* kivId;
    std::optional<std::string> parentKivId;
    std::optional<std::int64_t> parentInode;
    std::size_t ancestors;
    const char* name;
  };
  // Folder a has index 0, so its parent is the root folder's inode, 2. The ancestor counts 1, 2
  // and 3 include the folder itself.
  for (const auto& f : {Folder{10, "a", std::nullopt, 2, 1, "A"}, Folder{11, "b", "a", std::nullopt, 2, "B"},
                        Folder{12, "c", "b", std::nullopt, 3, "C"}}) {
    const auto folder = factory.searchPresentation(f.inode);
    ASSERT_TRUE(folder) << f.kivId;
    EXPECT_EQ(folder->kivId, f.kivId);
    EXPECT_EQ(folder->itemType, ItemType::FOLDER);
    EXPECT_EQ(folder->parentKivId, f.parentKivId);
    EXPECT_EQ(folder->parentInodeId, f.parentInode);
    EXPECT_EQ(folder->ancestorPathIds.size(), f.ancestors);
    EXPECT_EQ(folder->ancestorPathIds.back().id, f.kivId);
    EXPECT_EQ(folder->name, f.name);
    // An empty optional would not equal 0, so this also shows that the size was set.
    EXPECT_EQ(folder->size, 0);
    EXPECT_EQ(folder->createdAt, 0);
  }
  EXPECT_TRUE(factory.asked.empty());  // the result named every inode
  const auto ensure = factory.searchEnsureInfo(50);
  ASSERT_TRUE(ensure);
  // A file's ancestors are the three folders only; unlike a cached folder, it is not in its own
  // list.
  EXPECT_EQ(ensure->ancestorPathIds.size(), 3u);
  EXPECT_EQ(factory.searchIdentity(50), (std::pair<std::string, ItemType::type>("k", ItemType::FILE)));
}

TEST(ItemFactorySearch, ResultsThatPresentNothing) {
  test::LogLines logs;
  TableFactory factory;
  // Inodes 0 and -3 are refused before any caching, which is why not even folder 10 exists
  // afterwards.
  EXPECT_FALSE(factory.makeFromResolvedSearchResult(resolved(0, 12)));
  EXPECT_FALSE(factory.makeFromResolvedSearchResult(resolved(-3, 12)));
  EXPECT_FALSE(factory.hasSearchPresentation(0) || factory.hasSearchPresentation(-3) ||
               factory.hasSearchPresentation(10));

  // The inode 51 is valid here, so the missing item info alone causes the null result.
  ResolvedSearchResult bare;
  bare.__set_inodeId(51);
  EXPECT_FALSE(factory.makeFromResolvedSearchResult(bare));
  EXPECT_EQ(logs.count("Resolved search result missing itemInfo"), 1);

  // Parent 0: cached with its path, but no item.
  EXPECT_FALSE(factory.makeFromResolvedSearchResult(resolved(52, 0)));
  // Inode 12 is folder c: the path was cached as well, although the parent check later rejected
  // the item.
  EXPECT_TRUE(factory.hasSearchPresentation(52) && factory.hasSearchPresentation(12));
  EXPECT_EQ(logs.count("Skipping search metadata: invalid parent inode for inode 52"), 1);

  // A name that is no single item name is cached but presents nothing.
  for (const std::string& name :
       std::vector<std::string>{"", "..", "a/b", "bad\xff", std::string(256, 'n')}) {
    auto info = reportInfo();
    info.__set_name(name);
    // The last name is 256 bytes long, one over the limit. Each round stores under inode 53 again,
    // so the entry read back below is the one with the current name.
    EXPECT_FALSE(factory.makeFromResolvedSearchResult(resolved(53, 12, info))) << name;
    EXPECT_TRUE(factory.hasSearchPresentation(53));
    EXPECT_FALSE(factory.buildSearchMetadataFromCache(53, *factory.searchPresentation(53))) << name;
  }
}

// The path becomes a, f, b, c, where f is a file and b has no inode; neither may be cached, yet
// the entries around them must still describe the full path.
TEST(ItemFactorySearch, AncestorsSkipWhatTheyCannotPlaceButKeepTheChain) {
  TableFactory factory;
  factory.inodes = {{"a", 10}, {"c", 12}};  // b cannot be resolved
  auto pathIds = reportInfo().pathIds;
  pathIds.insert(pathIds.begin() + 1, cloudId("f", ItemType::FILE));  // not a folder
  // A name is inserted for f as well, because names and ids are matched by index.
  const std::vector<std::string> path = {"A", "F", "B", "C"};
  factory.cacheSearchAncestors(pathIds, path);
  // No lookup is spent on f, and the failed one for b does not stop the loop before c.
  EXPECT_EQ(factory.asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(factory.hasSearchPresentation(10));
  // The parent id is b although b itself has no entry, since it is read from the path list and not
  // from the cache.
  EXPECT_EQ(factory.searchPresentation(12)->parentKivId, "b");
  // All of a, f, b and c are counted: the ancestor list is copied without filtering.
  EXPECT_EQ(factory.searchPresentation(12)->ancestorPathIds.size(), 4u);
}

TEST(ItemFactorySearch, CachedEntriesBuildRecords) {
  TableFactory factory;
  factory.inodes = {{"c", 12}};
  // Passing no parent inode forces the record builder to resolve the cloud id c.
  factory.cacheSearchPresentation(50, reportInfo(), std::nullopt);

  // The parent comes from the sync application when the entry has no parent inode.
  const auto record = factory.buildSearchMetadataFromCache(50, *factory.searchPresentation(50));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tarnelNodeMetadata.parentId, 12);
  EXPECT_EQ(record->tarnelNodeMetadata.size, 300);
  EXPECT_EQ(record->tarnelNodeMetadata.vpath, "/report.pdf");
  EXPECT_EQ(factory.asked, (std::vector<std::string>{"c"}));

  // A file needs its size and times; a folder does without.
  auto entry = *factory.searchPresentation(50);
  // The entry is a copy, so changing it leaves the cached one as it was.
  entry.size.reset();
  EXPECT_FALSE(factory.buildSearchMetadataFromCache(50, entry));
  // Same data with another type: the missing size that ruled out the file is now replaced by 0.
  entry.itemType = ItemType::FOLDER;
  const auto folder = factory.buildSearchMetadataFromCache(50, entry);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->tarnelNodeMetadata.size, 0);

  // Without a parent inode or a resolvable parent id: nothing.
  entry.parentKivId.reset();
  // The entry has had no parent inode from the start, so clearing the cloud id leaves no way to
  // place it.
  EXPECT_FALSE(factory.buildSearchMetadataFromCache(50, entry));
  entry.parentKivId = "unknown";
  EXPECT_FALSE(factory.buildSearchMetadataFromCache(50, entry));
}

TEST(ItemFactorySearch, ResolvingParentAndItsFallback) {
  test::LogLines logs;
  TableFactory factory;
  // The id "zero" resolves, but to 0, which tests the range check apart from a failed lookup.
  factory.inodes = {{"c", 12}, {"zero", 0}};
  const auto record = factory.buildSearchMetadataResolvingParent(reportInfo(), 50);
  ASSERT_TRUE(record);
  // Built from the item info, the vpath has the folder names, unlike a record built from the
  // cache.
  EXPECT_EQ(record->tarnelNodeMetadata.vpath, "/A/B/C/report.pdf");
  EXPECT_EQ(record->tarnelNodeMetadata.parentId, 12);

  auto info = reportInfo();
  info.__set_parentId("");  // the last path element names the parent then
  EXPECT_TRUE(factory.buildSearchMetadataResolvingParent(info, 50));
  info.__set_parentId("zero");  // 0 is no inode
  EXPECT_FALSE(factory.buildSearchMetadataResolvingParent(info, 50));
  // Exactly one line: the two successful builds before it must not have logged this warning.
  EXPECT_EQ(logs.count("Skipping search-only metadata: missing resolvable parent for inode 50"), 1);
  info.__set_parentId("");
  // With parentId empty and no path ids, both sources of a parent are exhausted.
  info.__set_pathIds({});
  EXPECT_EQ(FileProviderItemFactory::parentKivId(info), std::nullopt);
}

TEST(ItemFactorySearch, RemovingWithAncestorsDropsOnlyTheFoldersOnThePath) {
  TableFactory factory;
  // Leaves four entries: the file at 50 and folders a, b, c at 10, 11 and 12.
  factory.makeFromResolvedSearchResult(resolved(50, 12));
  // Another result whose kivId is one of the folders' but which is a file stays.
  auto sameIdFile = reportInfo();
  // Has the id of folder b but the type of a file, so it survives only if the sweep also compares
  // types.
  sameIdFile.__set_id(cloudId("b", ItemType::FILE));
  factory.cacheSearchPresentation(60, sameIdFile, 12);
  auto elsewhere = reportInfo();
  // A folder whose id is not on the removed path. It lies below a, b and c itself, which must not
  // be enough to drop it.
  elsewhere.__set_id(cloudId("z"));
  factory.cacheSearchPresentation(70, elsewhere, 2);

  // Without the flag the folders stay, though the file that brought them in is gone.
  factory.removeSearchPresentation(50, false);
  EXPECT_FALSE(factory.hasSearchPresentation(50));
  EXPECT_TRUE(factory.hasSearchPresentation(10));

  // Stores the file again, because removing an absent entry returns early and would never reach
  // the folders.
  factory.makeFromResolvedSearchResult(resolved(50, 12));
  factory.removeSearchPresentation(50, true);
  for (std::int64_t gone : {50, 10, 11, 12}) {
    EXPECT_FALSE(factory.hasSearchPresentation(gone)) << gone;
  }
  EXPECT_TRUE(factory.hasSearchPresentation(60));
  EXPECT_TRUE(factory.hasSearchPresentation(70));
  factory.removeSearchPresentation(999, true);  // nothing there: nothing happens
}

// Collaboration documents are recognised by name; no document has collaboration data yet, so
// its item is made as any other.
TEST(ItemFactoryCollaboration, NameTestAndNoDataYet) {
  // The extension must match in lower case and follow a dot; a package counts as a document, while
  // a plain folder with the same name does not.
  const std::pair<TarnelToFpeNodeMetadata, bool> cases[] = {
      {test::tarnelRecord(40, 2, "deck.key"), true},
      {test::tarnelRecord(40, 2, "sheet.numbers", ItemType::MAC_PACKAGE), true},
      {test::tarnelRecord(40, 2, "doc.pages"), true},
      {test::tarnelRecord(40, 2, "doc.PAGES"), false},
      {test::tarnelRecord(40, 2, "pages"), false},
      {test::tarnelRecord(40, 2, "doc.pages", ItemType::FOLDER), false},
      {test::tarnelRecord(40, 2, ""), false},
  };
  for (const auto& [record, expected] : cases) {
    EXPECT_EQ(IWorkItems::isIWorkFile(record), expected) << record.tarnelNodeMetadata.name;
  }
  // The iWork helper is present but has no manager behind it, so makeItem does take the sharing
  // branch and must cope with getting no data.
  TableFactory factory(std::make_shared<IWorkItems>(std::weak_ptr<IPCManager>()));
  const auto item = factory.makeItem(test::tarnelRecord(40, 2, "doc.pages"), true);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->capabilities(), 47u);
  EXPECT_FALSE(item->isShared());
}

// The factory's own resolution: through the IPC manager to a stub sync application on a real
// socket of a temporary group container.
class InodeTableSync : public ShellToSyncNull {
 public:
  // Gives three kinds of answer: 12 for folder c, 0 for other folder ids and -1 for types other
  // than folder. The last two let tests see unusable inodes arrive as ordinary replies rather than
  // as errors.
  int64_t getInodeIdForKivId(const std::string& kivId, const int32_t itemType) override {
    ++calls;
    if (itemType != ItemType::FOLDER) {
      return -1;
    }
    return kivId == "c" ? 12 : 0;
  }
  std::atomic<int> calls{0};
};

// Sets up a real IPC manager over temporary folders but starts no server, so each test decides
// whether anything answers.
class ItemFactoryOverSocketTest : public ::testing::Test {
 protected:
  ItemFactoryOverSocketTest() {
    std::filesystem::create_directories(folders_.path() / "tmp");
    kiv::platform::fileprovider::Domain domain;
    domain.identifier = "kiv";
    domain.displayName = "Kiv Drive";
    auto folders =
        std::make_shared<test::FolderManager>(domain, folders_.path() / "state", folders_.path() / "tmp");
    auto domainManager = std::make_shared<DomainManager>(
        domain, [folders](const kiv::platform::fileprovider::Domain&) { return folders; });
    ipcManager_ = std::make_shared<IPCManager>(domainManager, std::make_shared<FpeIdentifier>("uuid-f"));
    ipcManager_->setEngineToFpeServerDelegate(engineDelegate_);
  }
  ~ItemFactoryOverSocketTest() override {
    // Runs on the manager's own queue and waits for it, so the connections are shut down before
    // the fixture's members are destroyed.
    ipcManager_->queue().sync([&] { ipcManager_->shutdownConnections(true); });
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Members are initialised in the order of declaration, so container_ must stay above this line,
  // which reads its path. The variable is thus set before the constructor body creates the
  // manager.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;
  std::shared_ptr<InodeTableSync> sync_ = std::make_shared<InodeTableSync>();
  std::shared_ptr<test::NullEngineToFpeDelegate> engineDelegate_ =
      std::make_shared<test::NullEngineToFpeDelegate>();
  // Declared last and therefore destroyed first, while the delegate, folders and environment are
  // still there.
  std::shared_ptr<IPCManager> ipcManager_;
};

TEST_F(ItemFactoryOverSocketTest, ResolvesParentsThroughTheSyncApplication) {
  // The stub listens inside the group container, and it must be running before the first lookup,
  // since a failed connection gives no inode.
  test::SyncServer server(container_.path() / "s", sync_);
  FileProviderItemFactory factory(nullptr, ipcManager_);
  EXPECT_EQ(factory.resolveKivIdToInodeId("c", ItemType::FOLDER), 12);
  EXPECT_EQ(factory.resolveKivIdToInodeId("c", ItemType::FILE), -1);  // handed on whatever its sign

  // The optional is dereferenced directly, which relies on the stub resolving the sample's parent
  // c to 12.
  const auto item = factory.makeItem(*factory.buildSearchMetadataResolvingParent(reportInfo(), 50), false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->parentItemIdentifier(), "12");

  auto info = reportInfo();
  info.__set_parentId("nowhere");  // 0: no inode
  EXPECT_FALSE(factory.buildSearchMetadataResolvingParent(info, 50));
}

TEST_F(ItemFactoryOverSocketTest, WithoutTheSyncApplicationOrTheManagerNothingResolves) {
  test::LogLines logs;
  // The manager exists but nothing listens, so the lookup throws and the factory turns that into
  // an empty result.
  FileProviderItemFactory factory(nullptr, ipcManager_);
  EXPECT_EQ(factory.resolveKivIdToInodeId("c", ItemType::FOLDER), std::nullopt);
  // Only the start is compared, because the rest of the line is the text of the exception.
  EXPECT_TRUE(logs.startsWith("Failed to resolve Kiv ID to inode c: "));

  // A pointer that was never bound locks to null, just as one does whose manager has been
  // destroyed.
  FileProviderItemFactory orphan(nullptr, std::weak_ptr<IPCManager>());
  EXPECT_EQ(orphan.resolveKivIdToInodeId("c", ItemType::FOLDER), std::nullopt);
  EXPECT_EQ(logs.count("ipcManager is nil when resolving kivId: c"), 1);
  // Cached entries that know their parent still build.
  orphan.cacheSearchPresentation(50, reportInfo(), 12);
  // The entry carries parent inode 12, so the build needs no lookup and works without a manager.
  EXPECT_TRUE(orphan.buildSearchMetadataFromCache(50, *orphan.searchPresentation(50)));
}

}  // namespace
}  // namespace kiv::extension
