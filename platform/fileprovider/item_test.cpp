/*
 * Pins down the log text of field and option sets, the shift between the two date epochs, and what
 * sets the special pages and version component apart from ordinary ones.
 */
#include "platform/fileprovider/item.h"

#include <gtest/gtest.h>

namespace {

namespace fp = kiv::platform::fileprovider;

TEST(ItemVocabulary, FieldSetsAndOptionsAreLoggedByName) {
  using namespace fp::field;
  const fp::ItemFields supported = kContents | kFilename | kParentItemIdentifier | kCreationDate |
                                   kContentModificationDate | kFileSystemFlags;
  // 1+2+4+64+128+256 makes 455, the number that opens the log text expected below.
  EXPECT_EQ(supported, 455u);
  EXPECT_EQ(kFilename | kParentItemIdentifier | kFileSystemFlags, 0x106u);
  EXPECT_EQ(
      fp::describeItemFields(supported),
      "455: contents|filename|parentItemIdentifier|creationDate|contentModificationDate|fileSystemFlags|");
  // An empty set still prints its number, with no names after it.
  EXPECT_EQ(fp::describeItemFields(0), "0: ");
  EXPECT_EQ(fp::describeItemFields(kLastUsedDate | kTagData), "24: lastUsedDate|tagData|");
  EXPECT_EQ(fp::describeCreateItemOptions(3), "3: mayAlreadyExist|deletionConflicted|");
}

TEST(ItemVocabulary, DatesCountFrom1970) {
  // The 2001 epoch itself is the zero point of a Date.
  EXPECT_EQ(fp::dateFromSecondsSince1970(978307200).secondsSinceReferenceDate, 0);
  // A moment before 1970 has to survive the round trip too.
  EXPECT_EQ(fp::secondsSince1970(fp::dateFromSecondsSince1970(-5)), -5);
  EXPECT_EQ(fp::secondsSince1970(fp::dateFromSecondsSince1970(1700000000)), 1700000000);
}

TEST(ItemVocabulary, SpecialPagesAndComponentsNeverLookLikeOrdinaryOnes) {
  EXPECT_NE(fp::initialPageSortedByDate(), fp::initialPageSortedByName());
  // An extension's own pages may be 8 bytes long, so a different length rules out a clash.
  EXPECT_NE(fp::initialPageSortedByDate().size(), 8u);
  EXPECT_NE(fp::initialPageSortedByName().size(), 8u);
  EXPECT_EQ(fp::beforeFirstSyncComponent().front(), '\0');
}

}  // namespace
