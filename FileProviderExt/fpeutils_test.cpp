/*
 * Exercises the conversions of FpeUtils with literal inputs and expected results. The
 * metadata-version tests fix the exact encoded bytes as well as the round trip, so a change of
 * field order, type or default shows up even when encoder and decoder still agree with each other.
 * Some tests also read the log, to tell an expected empty result from a reported failure.
 */
#include "FileProviderExt/fpeutils.h"

#include <gtest/gtest.h>

#include <string>

#include "FileProviderExt/extensiontestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

TEST(FpeUtilsIdentifiers, ConvertsContainersAndDecimalInodes) {
  struct Case {
    std::string identifier;
    std::optional<std::uint64_t> inode;
  };
  // The pair around 2^64 pins the overflow check on both sides. "-0" and "0" parse as zero and
  // fail the lower bound, while " 12" and "12a" show that neither leading spaces nor trailing text
  // is skipped.
  const Case cases[] = {
      {fp::kRootContainerItemIdentifier, 2},
      {fp::kTrashContainerItemIdentifier, 1},
      {fp::kWorkingSetContainerItemIdentifier, std::nullopt},
      {"1", 1},
      {"2", 2},
      {"+17", 17},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FpeUtils::convertItemIdtoInodeId(c.identifier), c.inode) << "'" << c.identifier << "'";
  }
}

TEST(FpeUtilsIdentifiers, OnlyRealFailuresAreLogged) {
  test::LogLines logs;
  // The working set also converts to nothing, but it is a legitimate identifier and must leave no
  // error in the log.
  FpeUtils::convertItemIdtoInodeId(fp::kWorkingSetContainerItemIdentifier);
  EXPECT_FALSE(logs.startsWith("Invalid itemId: "));
  FpeUtils::convertItemIdtoInodeId("abc");
  EXPECT_EQ(logs.count("Invalid itemId: abc"), 1);
}

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

TEST(FpeUtilsMetadataVersion, EncodesAllThreeFieldsInCompactForm) {
  // Each integer is zigzag-coded, so version 5 is 0x0A and parent 2 is 0x04. The bytes 0x16 and
  // 0x18 are field headers: one field further on, with type 6 for a 64-bit integer or 8 for a
  // string. The name follows its length, and 0x00 ends the record.
  EXPECT_EQ(FpeUtils::encodeTarnelToSystemMetadataVersion(5, 2, std::string("a")),
            bytes({0x16, 0x0A, 0x16, 0x04, 0x18, 0x01, 0x61, 0x00}));
  // Zigzag maps -1 to 1. The length counts bytes, not characters, so the one letter takes length 2
  // in UTF-8.
  EXPECT_EQ(FpeUtils::encodeTarnelToSystemMetadataVersion(-1, -1, std::string("é")),
            bytes({0x16, 0x01, 0x16, 0x01, 0x18, 0x02, 0xC3, 0xA9, 0x00}));
}

// One encoder rule: an absent name is written as an empty name (never left out), so a name that
// the engine leaves empty and one that is absent give one metadata version. The shorter form,
// with the name left out, still decodes.
TEST(FpeUtilsMetadataVersion, AbsentNameIsWrittenEmptyAndBothFormsDecode) {
  const auto written = FpeUtils::encodeTarnelToSystemMetadataVersion(5, std::nullopt, std::nullopt);
  EXPECT_EQ(written, bytes({0x16, 0x0A, 0x16, 0x00, 0x18, 0x00, 0x00}));
  EXPECT_EQ(written, FpeUtils::encodeTarnelToSystemMetadataVersion(5, 0, std::string()));

  // The second form stops after the parent. It must decode to the same three values as the full
  // form, with the name falling back to empty.
  for (const auto& form : {*written, bytes({0x16, 0x0A, 0x16, 0x00, 0x00})}) {
    const auto decoded = FpeUtils::decodeSystemMetadataVersion(form);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->versionNumber, 5);
    EXPECT_EQ(decoded->parentId, 0);
    EXPECT_EQ(decoded->name, "");
  }
}

TEST(FpeUtilsMetadataVersion, RoundTripsAndRefusesWhatItNeverWrote) {
  // The 64-bit extremes need the longest integer encoding, and 300 characters need a length prefix
  // of two bytes, since one byte holds at most 127.
  for (const auto& [version, parent, name] :
       {std::tuple<std::int64_t, std::int64_t, std::string>{0, 2, "root"},
        {INT64_MAX, INT64_MIN, std::string(300, 'x')},
        {-7, 99, "a/b"}}) {
    const auto decoded = FpeUtils::decodeSystemMetadataVersion(
        *FpeUtils::encodeTarnelToSystemMetadataVersion(version, parent, name));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->versionNumber, version);
    EXPECT_EQ(decoded->parentId, parent);
    EXPECT_EQ(decoded->name, name);
  }
  test::LogLines logs;
  // In order: no bytes at all, a record without a version, a field header without its value, a
  // string that claims 5 bytes where 2 remain, plain text, and a complete record followed by one
  // extra byte.
  for (const auto& bad :
       {std::string(), bytes({0x00}), bytes({0x16}), bytes({0x16, 0x0A, 0x18, 0x05, 0x61, 0x00}),
        std::string("17"), bytes({0x16, 0x0A, 0x00, 0x00})}) {
    EXPECT_FALSE(FpeUtils::decodeSystemMetadataVersion(bad)) << testing::PrintToString(bad);
  }
  EXPECT_TRUE(logs.startsWith("Failed to decode system metadata version: "));
}

// A length prefix is checked against the bytes there are before anything is sized by it.
TEST(FpeUtilsMetadataVersion, LengthPrefixBeyondTheBytesIsRefusedByTheLimit) {
  test::LogLines logs;
  // FF FF FF FF 07 is the length 2147483647, while the whole input has 12 bytes. The exact message
  // matters: it shows that the size limit refused the input, rather than a later failure to find
  // the bytes.
  const auto twoGiBName = bytes({0x16, 0x0A, 0x16, 0x04, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x61, 0x00});
  EXPECT_FALSE(FpeUtils::decodeSystemMetadataVersion(twoGiBName));
  EXPECT_EQ(logs.count("Failed to decode system metadata version: TProtocolException: Exceeded size limit"),
            1);
}

TEST(FpeUtilsPages, InitialPagesAreZeroAndOthersLittleEndian) {
  EXPECT_EQ(FpeUtils::convertPageToPageMarker(fp::initialPageSortedByDate()), 0);
  EXPECT_EQ(FpeUtils::convertPageToPageMarker(fp::initialPageSortedByName()), 0);
  EXPECT_EQ(FpeUtils::convertPageToPageMarker(bytes({0x01, 0x02, 0, 0, 0, 0, 0, 0})), 0x0201);
  // All bits set is -1 in the signed marker; this would also come out wrong if bytes above 0x7F
  // were handled carelessly at their position.
  EXPECT_EQ(FpeUtils::convertPageToPageMarker(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), -1);
  // A one-byte page is accepted, with the missing seven bytes counting as zero.
  EXPECT_EQ(FpeUtils::convertPageToPageMarker(bytes({0x05})), 5);
  // Marker 0 encodes to eight zero bytes, not to an initial page, and still reads back as 0.
  for (std::int64_t marker : {std::int64_t{0}, std::int64_t{42}, INT64_MAX, std::int64_t{-3}}) {
    EXPECT_EQ(FpeUtils::convertPageToPageMarker(FpeUtils::convertPageMarkerToPage(marker)), marker);
  }
}

TEST(FpeUtilsActions, TablesKeyOnTheBundlePrefix) {
  // The prefix is read at run time, so the test holds whatever the test binary's bundle identifier
  // is, including an empty one.
  const std::string prefix = FpeUtils::mainBundleIdentifier();
  EXPECT_EQ(FpeUtils::menuItemForAction(prefix + ".ViewOnKiv"), CloudProviderContextMenuItem::VIEW_ON_KIV);
  EXPECT_EQ(FpeUtils::menuItemForAction(prefix + ".OpenWithChatGPT"),
            CloudProviderContextMenuItem::OPEN_WITH_CHATGPT);
  // Covers a title with an inserted argument; the "Lock File" check below covers one that is the
  // key alone.
  EXPECT_EQ(FpeUtils::titleForAction(prefix + ".OpenWithCursor"), "Open with Cursor");
  EXPECT_EQ(FpeUtils::titleForAction(prefix + ".CreateKivcanvas"), "Create a Kiv Riradi");
  EXPECT_EQ(FpeUtils::titleForAction(prefix + ".Lock"), "Lock File");
  EXPECT_EQ(FpeUtils::actionIdentifierForMenuItem(CloudProviderContextMenuItem::HIDE_CONTENT),
            prefix + ".HideContent");

  // A known suffix under a foreign prefix must not match, because the lookup compares the whole
  // identifier.
  EXPECT_FALSE(FpeUtils::menuItemForAction("com.other.app.Lock"));
  EXPECT_FALSE(FpeUtils::titleForAction("com.other.app.Lock"));
  EXPECT_FALSE(FpeUtils::menuItemForAction(prefix + ".Unknown"));
}

}  // namespace
}  // namespace kiv::extension
