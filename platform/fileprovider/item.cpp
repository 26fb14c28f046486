/*
 * Puts bit sets into words for logs, supplies the fixed byte strings that mark a never-synced
 * version and the two initial pages, and converts dates between the 1970 and 2001 epochs. Both
 * describe functions only hold a table of names and leave the work to describeBits.
 */
#include "platform/fileprovider/item.h"

#include <array>
#include <utility>

namespace kiv::platform::fileprovider {

namespace {

// Seconds from 1970-01-01 to the property-list epoch 2001-01-01, both UTC.
constexpr double kSecondsFrom1970To2001 = 978307200;

// Names come out in table order, not by their place in the value. A bit without a name shows only
// in the leading number: item fields 1025 give "1025: contents|".
template <std::size_t N>
std::string describeBits(std::uint64_t value,
                         const std::array<std::pair<std::uint64_t, const char*>, N>& names) {
  std::string text = std::to_string(value) + ": ";
  for (const auto& [bit, name] : names) {
    if ((value & bit) != 0) {
      text += name;
      text += '|';
    }
  }
  return text;
}

}  // namespace

std::string describeItemFields(ItemFields fields) {
  static constexpr std::array<std::pair<std::uint64_t, const char*>, 10> kNames = {{
      {field::kContents, "contents"},
      {field::kFilename, "filename"},
      {field::kParentItemIdentifier, "parentItemIdentifier"},
      {field::kLastUsedDate, "lastUsedDate"},
      {field::kTagData, "tagData"},
      {field::kFavoriteRank, "favoriteRank"},
      {field::kCreationDate, "creationDate"},
      {field::kContentModificationDate, "contentModificationDate"},
      {field::kFileSystemFlags, "fileSystemFlags"},
      {field::kExtendedAttributes, "extendedAttributes"},
  }};
  return describeBits(fields, kNames);
}

std::string describeCreateItemOptions(CreateItemOptions options) {
  static constexpr std::array<std::pair<std::uint64_t, const char*>, 2> kNames = {{
      {createoption::kMayAlreadyExist, "mayAlreadyExist"},
      {createoption::kDeletionConflicted, "deletionConflicted"},
  }};
  return describeBits(options, kNames);
}

// The length 29 counts the zero byte and the 28 characters after it; read as a plain C string, the
// literal would be empty.
const std::string& beforeFirstSyncComponent() {
  // Neither decimal text nor the compact record an extension writes starts with a zero byte.
  static const std::string kComponent("\0kiv.beforeFirstSyncComponent", 29);
  return kComponent;
}

const Page& initialPageSortedByDate() {
  static const Page kPage = "kiv.fileprovider.initialPage.sortedByDate";
  return kPage;
}

const Page& initialPageSortedByName() {
  static const Page kPage = "kiv.fileprovider.initialPage.sortedByName";
  return kPage;
}

// 1700000000 becomes 721692800, and moments before 2001 come out negative.
Date dateFromSecondsSince1970(std::int64_t seconds) {
  return Date{static_cast<double>(seconds) - kSecondsFrom1970To2001};
}

// The inverse of dateFromSecondsSince1970, except that it also keeps fractions of a second.
double secondsSince1970(const Date& date) {
  return date.secondsSinceReferenceDate + kSecondsFrom1970To2001;
}

}  // namespace kiv::platform::fileprovider
