/*
 * Checks what FileProviderItem derives from an engine record, one group of getters per test. Most
 * tests start from tarnelRecord, change the one or two fields under study, build the item through
 * itemOf and compare a getter with a literal value. Where several inputs matter, a table lists
 * them with their expected results, often with numbers outside the enums to pin down the
 * fallbacks. The last test calls make() directly, because itemOf treats a missing item as a
 * failure and refusal is what that test wants to see.
 */
#include "FileProviderExt/fileprovideritem.h"

#include <gtest/gtest.h>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/itemtestsupport.h"
#include "platform/foundation/uti.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
using test::tarnelRecord;

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and so cannot
// stand in a function that returns one.
std::shared_ptr<FileProviderItem> itemOf(const TarnelToFpeNodeMetadata& record,
                                         const std::optional<IWorkSharing>& sharing = std::nullopt) {
  auto item = FileProviderItem::make(record, sharing);
  EXPECT_TRUE(item);
  return item;
}

TEST(FileProviderItemIdentity, ContainersNameThemselves) {
  // Parent 77 and the name "ignored" are there to be disregarded: inode 2 alone must make this the
  // root, with itself as parent and a fixed name.
  const auto root = itemOf(tarnelRecord(2, 77, "ignored", ItemType::FOLDER));
  EXPECT_EQ(root->itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(root->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(root->filename(), "root");
  // 47 is the full set for an unlocked item: 45 for reading, reparenting, renaming and deleting,
  // plus 2 for writing.
  EXPECT_EQ(root->capabilities(), 47u);

  const auto trash = itemOf(tarnelRecord(1, 77, "", ItemType::FOLDER));
  EXPECT_EQ(trash->itemIdentifier(), fp::kTrashContainerItemIdentifier);
  EXPECT_EQ(trash->parentItemIdentifier(), fp::kTrashContainerItemIdentifier);
  EXPECT_EQ(trash->filename(), "trash");

  const auto file = itemOf(tarnelRecord(40, 2, "a.txt"));
  EXPECT_EQ(file->itemIdentifier(), "40");
  // Parent inode 2 must come out as the root container's identifier and not as the text "2", while
  // an ordinary parent such as 40 on the next line becomes plain decimal text.
  EXPECT_EQ(file->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(itemOf(tarnelRecord(41, 40, "b"))->parentItemIdentifier(), "40");
  EXPECT_EQ(file->filename(), "a.txt");
  // The two timestamps lie 100 seconds apart, so swapping creation and modification would be
  // noticed.
  EXPECT_EQ(file->creationDate(), fp::dateFromSecondsSince1970(1700000000));
  EXPECT_EQ(file->contentModificationDate(), fp::dateFromSecondsSince1970(1700000100));
  EXPECT_EQ(file->lastUsedDate(), std::nullopt);
}

TEST(FileProviderItemVersion, ContentAsDecimalTextMetadataAsCompactRecord) {
  auto record = tarnelRecord(40, 2, "a");
  record.__set_metadataVersion(5);
  // A content version of -1 is passed on as text, unlike a negative inode, parent or size, which
  // would refuse the record. The metadata version expected is the same in all three rounds, since
  // the content version is not part of it.
  for (const auto& [content, text] : {std::pair<std::int64_t, std::string>{17, "17"}, {0, "0"}, {-1, "-1"}}) {
    record.__set_contentVersion(content);
    // The length 8 is given explicitly because the expected bytes end in a zero, which a string
    // built from a bare literal would lose.
    EXPECT_EQ(itemOf(record)->itemVersion(),
              (fp::ItemVersion{text, std::string("\x16\x0A\x16\x04\x18\x01\x61\x00", 8)}));
  }
  // A rename or move changes the metadata version though the engine's counter stays.
  const auto before = itemOf(record)->itemVersion()->metadataVersion;
  EXPECT_NE(itemOf(tarnelRecord(40, 2, "b"))->itemVersion()->metadataVersion, before);
}

TEST(FileProviderItemCapabilities, LockNoUnlinkAndReadOnlyCollaboration) {
  struct Case {
    const char* what;
    ItemType::type type;
    bool locked;
    bool noUnlink;
    std::optional<bool> iWorkReadWrite;
    fp::ItemCapabilities expected;
  };
  // The expected values follow from 47: a lock or a read-only document takes away 2, once even if
  // both apply, and the no-unlink flag takes away 32. So a locked file gives 45, a protected
  // folder 15, and a file that is both locked and protected 47 - 2 - 32 = 13.
  const Case cases[] = {
      {"unlocked folder", ItemType::FOLDER, false, false, std::nullopt, 47},
      {"unlocked folder, protected parent", ItemType::FOLDER, false, true, std::nullopt, 15},
      {"locked file", ItemType::FILE, true, false, std::nullopt, 45},
      {"locked file, no-unlink", ItemType::FILE, true, true, std::nullopt, 13},
      {"document the user may not write", ItemType::FILE, false, false, false, 45},
      {"locked document", ItemType::FILE, true, false, false, 45},
      {"document the user may write", ItemType::FILE, false, false, true, 47},
  };
  for (const auto& c : cases) {
    auto record = tarnelRecord(40, 2, "doc.pages", c.type);
    record.tarnelNodeMetadata.__set_isLocked(c.locked);
    // The extra 0x2 is set in each case so that the test fails if make() looked for any nonzero
    // flags, or for flags equal to kNoUnlinkFlag, instead of testing that one bit.
    record.__set_flags(c.noUnlink ? FileProviderItem::kNoUnlinkFlag | 0x2 : 0x2);
    std::optional<IWorkSharing> sharing;
    // An empty optional passes no sharing at all, which must not be mistaken for sharing that
    // denies writing: the first leaves 47, the second gives 45.
    if (c.iWorkReadWrite) {
      sharing = IWorkSharing{.hasReadWritePermissions = *c.iWorkReadWrite};
    }
    EXPECT_EQ(itemOf(record, sharing)->capabilities(), c.expected) << c.what;
  }
}

TEST(FileProviderItemSharing, ComesFromTheDocumentsSharing) {
  // The three records in this test have the same name and differ only in the sharing passed in, so
  // the results cannot come from the ".key" extension.
  const auto owned = itemOf(tarnelRecord(40, 2, "a.key"),
                            IWorkSharing{true, true, true, std::vector<std::string>{"Ada", "King"}});
  EXPECT_TRUE(owned->isShared());
  EXPECT_TRUE(owned->isSharedByCurrentUser());
  EXPECT_EQ(owned->ownerNameComponents(), (std::vector<std::string>{"Ada", "King"}));

  // A document with no owner's name still says so: no components, rather than none at all.
  const auto unnamed = itemOf(tarnelRecord(40, 2, "a.key"), IWorkSharing{});
  EXPECT_FALSE(unnamed->isShared() || unnamed->isSharedByCurrentUser());
  // Compared with an empty list, this fails if the optional holds nothing, which is how the two
  // states are told apart.
  EXPECT_EQ(unnamed->ownerNameComponents(), std::vector<std::string>{});
  const auto plain = itemOf(tarnelRecord(40, 2, "a.key"));
  // The last operand asks whether the optional holds a list, not whether the list has entries.
  EXPECT_FALSE(plain->isShared() || plain->isSharedByCurrentUser() || plain->ownerNameComponents());
}

TEST(FileProviderItemFlags, FiveBitsFromTheRecord) {
  struct Case {
    bool readable, writable, executable, hidden, extensionHidden;
    fp::FileSystemFlags expected;
  };
  // Each flag is first set alone, so two swapped bits would show up; the last row sets them
  // together and expects 1 + 2 + 4 + 8 + 16 = 31.
  const Case cases[] = {
      {false, false, false, false, false, 0}, {true, false, false, false, false, 2},
      {false, true, false, false, false, 4},  {false, false, true, false, false, 1},
      {false, false, false, true, false, 8},  {false, false, false, false, true, 16},
      {true, true, true, true, true, 31},
  };
  for (const auto& c : cases) {
    auto record = tarnelRecord(40, 2, "a");
    FpeFileSystemFlags flags;
    flags.__set_isUserReadable(c.readable);
    flags.__set_isUserWritable(c.writable);
    flags.__set_isUserExecutable(c.executable);
    flags.__set_isFileSystemHidden(c.hidden);
    flags.__set_isExtensionHidden(c.extensionHidden);
    record.__set_fileSystemFlags(flags);
    EXPECT_EQ(itemOf(record)->fileSystemFlags(), c.expected);
  }
}

TEST(FileProviderItemContentType, ByKindThenByName) {
  struct Case {
    ItemType::type type;
    const char* name;
    bool symlink;
    std::string expected;
  };
  // Names and kinds are set against each other on purpose: "photos.pdf" is a folder, "deck.key" a
  // package, and one "report.pdf" a symlink, so the kind has to win. "notes.TXT" shows that the
  // case of the extension does not matter, and kind 9, which the enum does not name, falls back to
  // the item type in spite of its extension.
  const Case cases[] = {
      {ItemType::FILE, "report", false, kp::uti::kItem},
      {ItemType::FILE, "report.pdf", false, kp::uti::kPDF},
      {ItemType::FILE, "notes.TXT", false, kp::uti::kPlainText},
      {ItemType::FILE, "report.pdf", true, kp::uti::kSymbolicLink},
      {ItemType::FILE, "odd.zzq", false, "dyn.public.data.zzq"},
      {ItemType::FOLDER, "photos.pdf", false, kp::uti::kFolder},
      {ItemType::LEGACY_FUSE_PACKAGE, "old.rtfd", false, kp::uti::kFolder},
      {ItemType::MAC_PACKAGE, "deck.key", false, kp::uti::kPackage},
      {static_cast<ItemType::type>(9), "x.pdf", false, kp::uti::kItem},
  };
  for (const auto& c : cases) {
    auto record = tarnelRecord(40, 2, c.name, c.type);
    record.tarnelNodeMetadata.__set_isSymlink(c.symlink);
    EXPECT_EQ(itemOf(record)->contentType(), c.expected) << c.name;
  }
  // An unknown extension still conforms to data; a file without one is only an item.
  EXPECT_TRUE(kp::uti::conformsTo(*itemOf(tarnelRecord(40, 2, "odd.zzq"))->contentType(), kp::uti::kData));
}

TEST(FileProviderItemContentPolicy, EvictOnRemoteUpdateShowsAsLazy) {
  // The first row leaves the field unset and the second sets Inherited explicitly; both must look
  // the same to the framework. The value 7 stands for a number the enum does not name.
  const std::pair<std::optional<ContentPolicy::type>, fp::ContentPolicy> cases[] = {
      {std::nullopt, fp::ContentPolicy::Inherited},
      {ContentPolicy::Inherited, fp::ContentPolicy::Inherited},
      {ContentPolicy::DownloadLazily, fp::ContentPolicy::DownloadLazily},
      {ContentPolicy::DownloadLazilyAndEvictOnRemoteUpdate, fp::ContentPolicy::DownloadLazily},
      {ContentPolicy::DownloadEagerlyAndKeepDownloaded, fp::ContentPolicy::DownloadEagerlyAndKeepDownloaded},
      {static_cast<ContentPolicy::type>(7), fp::ContentPolicy::Inherited},
  };
  for (const auto& [engine, shown] : cases) {
    auto record = tarnelRecord(40, 2, "a");
    // The generated setter also marks the field as present, so it must be skipped, not called with
    // a default, to reach the path for a missing policy.
    if (engine) {
      record.__set_contentPolicyMFO(*engine);
    }
    EXPECT_EQ(itemOf(record)->contentPolicy(), shown);
  }
}

TEST(FileProviderItemDecorations, OneBadgePerOverlayAtMost) {
  // The prefix is asked for in the same way as in the code under test, so the expectations hold
  // under whatever bundle identifier the test runs with.
  const std::string prefix = FpeUtils::mainBundleIdentifier();
  // Overlays are written as plain numbers so that values without a badge, up to the out-of-range
  // 99, can be tried beside the six that have one. Those must give an empty list rather than an
  // empty string in a list.
  const std::pair<int, std::vector<std::string>> cases[] = {
      {0, {}},
      {1, {prefix + ".Pending"}},
      {2, {prefix + ".Problem"}},
      {3, {}},
      {4, {prefix + ".LockedBySelf"}},
      {5, {prefix + ".LockedByOther"}},
      {6, {prefix + ".AvailableOffline"}},
      {7, {prefix + ".LockedByCollab"}},
      {8, {}},
      {18, {}},
      {99, {}},
  };
  for (const auto& [overlay, decorations] : cases) {
    auto record = tarnelRecord(40, 2, "a");
    record.__set_iconOverlay(static_cast<SyncIconOverlay::type>(overlay));
    EXPECT_EQ(itemOf(record)->decorations(), decorations) << overlay;
  }
}

TEST(FileProviderItemUserInfo, TwentySixKeysNamedAfterTheActions) {
  // A record without menu items still yields the full set of keys, each with the value false.
  const auto none = itemOf(tarnelRecord(40, 2, "a"))->userInfo();
  EXPECT_EQ(none.size(), 26u);
  for (const auto& [key, value] : none) {
    EXPECT_FALSE(value) << key;
    // Each key is the name of an action the extension offers; HIDE_CONTENT has none.
    const auto menuItem = FpeUtils::menuItemForAction(FpeUtils::mainBundleIdentifier() + "." + key);
    // Fatal, because the next line dereferences the result. It catches a key whose spelling no
    // longer matches an action name.
    ASSERT_TRUE(menuItem) << key;
    EXPECT_NE(*menuItem, CloudProviderContextMenuItem::HIDE_CONTENT);
  }

  auto record = tarnelRecord(40, 2, "a");
  // Four actions go in but only three can show: HIDE_CONTENT has no key, so it must neither add an
  // entry nor turn another one on.
  record.__set_fpeContextMenuItems(
      {CloudProviderContextMenuItem::VIEW_ON_KIV, CloudProviderContextMenuItem::SHARE,
       CloudProviderContextMenuItem::HIDE_CONTENT, CloudProviderContextMenuItem::OPEN_WITH_CHATGPT});
  const auto some = itemOf(record)->userInfo();
  EXPECT_EQ(some.size(), 26u);
  std::vector<std::string> set;
  for (const auto& [key, value] : some) {
    if (value) {
      set.push_back(key);
    }
  }
  // The order is the map's alphabetical one, not the order in which the record listed the actions.
  EXPECT_EQ(set, (std::vector<std::string>{"OpenWithChatGPT", "Share", "ViewOnKiv"}));
}

TEST(FileProviderItemUploadState, UploadedExactlyWithoutReason) {
  const auto uploaded = itemOf(tarnelRecord(40, 2, "a"));
  EXPECT_TRUE(uploaded->isUploaded());
  EXPECT_FALSE(uploaded->uploadingError());

  auto record = tarnelRecord(40, 2, "a");
  record.__set_uploadingErrorReason(UploadingErrorReason::QUOTA_EXCEEDED);
  const auto failed = itemOf(record);
  EXPECT_FALSE(failed->isUploaded());
  // Fatal, so that the next line does not read the code of an error that is not there. That line
  // asks for the error again, which builds a new one from the stored reason.
  ASSERT_TRUE(failed->uploadingError());
  EXPECT_EQ(failed->uploadingError()->code(), fp::code::kCannotSynchronize);
}

// The engine numbers items with unsigned values; a record that says otherwise makes no item
// rather than one with a wrapped-around inode or size.
TEST(FileProviderItemRefusal, NegativeInodeParentOrSizeBuildsNoItem) {
  // Has to exist before the first make(), since only lines logged during its lifetime are
  // collected.
  test::LogLines logs;
  EXPECT_FALSE(FileProviderItem::make(tarnelRecord(-5, 2, "a"), std::nullopt));
  EXPECT_FALSE(FileProviderItem::make(tarnelRecord(40, -1, "a"), std::nullopt));
  EXPECT_FALSE(FileProviderItem::make(tarnelRecord(40, 2, "a", ItemType::FILE, -1), std::nullopt));
  // Satisfied by a single matching line, so it shows that refusals are logged but not that each of
  // the three was.
  EXPECT_TRUE(logs.startsWith("Failed to create the FileProviderItem"));
  // The counterpart to the refusals: the same record with a size of 4096 does build an item, so it
  // was the negative numbers that stopped the others.
  const auto item = FileProviderItem::make(tarnelRecord(40, 2, "a", ItemType::FILE, 4096), std::nullopt);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->documentSize(), 4096);
}

}  // namespace
}  // namespace kiv::extension
