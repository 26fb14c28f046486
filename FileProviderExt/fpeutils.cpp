/*
 * Translates between the framework's identifiers, pages, version bytes and action names and the
 * engine's inodes, markers, version records and menu items. Each conversion stands alone and
 * reports unusable input as an empty optional, apart from pages, where every byte string gives a
 * marker. The action lookups share two maps that are built on first use from one constant table,
 * keyed by the main bundle's identifier plus a suffix. The version encoder and decoder catch
 * standard exceptions, log them and return nothing.
 */
#include "FileProviderExt/fpeutils.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>

#include "FileProviderExt/fpelog.h"
#include "platform/foundation/bundle.h"
#include "shared/mac/localizedformat.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// The service's web-site name in the "View on" title: a product setting.
constexpr char kServiceWebSiteName[] = "Kiv.com";

// One custom action. The suffix is appended to the bundle identifier to form the map key, and
// titleKey serves both as the lookup key for the translation and as the fallback text.
struct ActionRow {
  const char* suffix;
  CloudProviderContextMenuItem::type menuItem;
  const char* titleKey;
  const char* titleArgument;  // null: the title is the key alone
};

// The array size must match the number of rows. With fewer rows the remaining entries would be
// zero-filled, and actionTables() would then append a null suffix. Each suffix and each menu item
// occurs once, which keeps the lookups in both directions unambiguous.
constexpr std::array<ActionRow, 27> kActions = {{
    {".ViewOnKiv", CloudProviderContextMenuItem::VIEW_ON_KIV, "View on %@", kServiceWebSiteName},
    {".CopySharedLink", CloudProviderContextMenuItem::COPY_SHARED_LINK, "Copy Shared Link", nullptr},
    {".EmailSharedLink", CloudProviderContextMenuItem::EMAIL_SHARED_LINK, "Email Shared Link", nullptr},
    {".Lock", CloudProviderContextMenuItem::LOCK, "Lock File", nullptr},
    {".Unlock", CloudProviderContextMenuItem::UNLOCK, "Unlock File", nullptr},
    {".CreateKivnote", CloudProviderContextMenuItem::CREATE_KIVNOTE, "Create a %@", "Kiv Note"},
    {".CreateKivcanvas", CloudProviderContextMenuItem::CREATE_KIVCANVAS, "Create a %@", "Kiv Riradi"},
    {".ManageCollaborators", CloudProviderContextMenuItem::MANAGE_COLLABORATORS, "Manage Collaborators",
     nullptr},
    {".MarkForOffline", CloudProviderContextMenuItem::MARK_FOR_OFFLINE, "Make Available Offline", nullptr},
    {".UnmarkForOffline", CloudProviderContextMenuItem::UNMARK_FOR_OFFLINE, "Make Available Online Only",
     nullptr},
    {".SearchInFolder", CloudProviderContextMenuItem::SEARCH_IN_FOLDER, "Search in this Folder", nullptr},
    {".IgnoredItemMessage", CloudProviderContextMenuItem::IGNORED_ITEM_MESSAGE, "Cannot Sync (Ignored Item)",
     nullptr},
    {".ManualRefreshFile", CloudProviderContextMenuItem::MANUAL_REFRESH_FILE, "Refresh File", nullptr},
    {".ManualRefreshFolder", CloudProviderContextMenuItem::MANUAL_REFRESH_FOLDER, "Refresh Folder", nullptr},
    {".SendToKivSign", CloudProviderContextMenuItem::SEND_TO_KIV_SIGN, "Send to Kiv Sign", nullptr},
    {".Preferences", CloudProviderContextMenuItem::PREFERENCES, "Preferences", nullptr},
    {".HideFile", CloudProviderContextMenuItem::HIDE_FILE, "Hide this File", nullptr},
    {".HideFolder", CloudProviderContextMenuItem::HIDE_FOLDER, "Hide this Folder", nullptr},
    {".AskKivAI", CloudProviderContextMenuItem::ASK_KIV_AI, "Ask Kiv AI", nullptr},
    {".HideContent", CloudProviderContextMenuItem::HIDE_CONTENT, "Hide this Content", nullptr},
    {".Share", CloudProviderContextMenuItem::SHARE, "Share", nullptr},
    {".SummarizeWithKivAI", CloudProviderContextMenuItem::SUMMARIZE_WITH_KIV_AI, "Summarize with Kiv AI",
     nullptr},
    {".OpenWithClaudeCode", CloudProviderContextMenuItem::OPEN_WITH_CLAUDE_CODE, "Open with %@",
     "Claude Code"},
    {".OpenWithClaudeCowork", CloudProviderContextMenuItem::OPEN_WITH_CLAUDE_COWORK, "Open with %@",
     "Claude Cowork"},
    {".OpenWithCursor", CloudProviderContextMenuItem::OPEN_WITH_CURSOR, "Open with %@", "Cursor"},
    {".OpenWithCodex", CloudProviderContextMenuItem::OPEN_WITH_CODEX, "Open with %@", "Codex"},
    {".OpenWithChatGPT", CloudProviderContextMenuItem::OPEN_WITH_CHATGPT, "Open with %@", "ChatGPT"},
}};

struct ActionTables {
  std::map<std::string, CloudProviderContextMenuItem::type> menuItems;  // table A
  std::map<std::string, std::string> titles;                            // table B
};

const ActionTables& actionTables() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // maps are const afterwards, so readers need no lock. Titles keep the language they had at first
  // use.
  static const ActionTables tables = [] {
    ActionTables built;
    // Without a main bundle the prefix is empty and the keys are the bare suffixes, such as
    // ".Lock".
    const std::string prefix = FpeUtils::mainBundleIdentifier();
    const auto bundle = kp::Bundle::main();
    for (const auto& row : kActions) {
      const std::string identifier = prefix + row.suffix;
      built.menuItems.emplace(identifier, row.menuItem);
      std::string title = bundle ? bundle->localizedString(row.titleKey, row.titleKey, "") : row.titleKey;
      if (row.titleArgument != nullptr) {
        // The argument is inserted after localization, so the translation is looked up with its
        // placeholder and may put it elsewhere in the sentence. "Open with %@" with "Cursor"
        // becomes "Open with Cursor".
        title = formatLocalized(title, {row.titleArgument});
      }
      built.titles.emplace(identifier, std::move(title));
    }
    return built;
  }();
  return tables;
}

// Digits only, an optional leading "+", "-" only before a value of zero; no overflow.
std::optional<std::uint64_t> parseUnsignedDecimal(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Refuses the empty string and a lone sign, which would otherwise leave the loop unentered and
  // read as 0.
  if (i == text.size()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 a next digit of 5 passes and gives 2^64 - 1; with 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  // "-0" is accepted as 0 here, and it is the caller's lower bound that turns it away; "-5" is
  // refused at this point.
  if (negative && value != 0) {
    return std::nullopt;
  }
  return value;
}

std::string describe(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "nil";
}

std::string describe(const std::optional<std::string>& value) {
  return value ? *value : "nil";
}

// Lower-case hex in groups of four bytes for the log: the five bytes 16 0a 16 04 18 give
// "<160a1604 18>", and no bytes give "<>".
std::string hexBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "<";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) {
      text += ' ';
    }
    // char may be signed, and a negative value shifted right would give a negative index into
    // kDigits.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text + ">";
}

}  // namespace

std::string FpeUtils::mainBundleIdentifier() {
  const auto bundle = kp::Bundle::main();
  return bundle ? bundle->identifier() : std::string();
}

std::optional<std::uint64_t> FpeUtils::convertItemIdtoInodeId(const fp::ItemIdentifier& itemId) {
  // The working set has no inode by design, so it returns before the error log below; an
  // identifier that fails to parse is logged.
  if (itemId == fp::kWorkingSetContainerItemIdentifier) {
    return std::nullopt;
  }
  if (itemId == fp::kTrashContainerItemIdentifier) {
    return kTrashFolderInodeId;
  }
  if (itemId == fp::kRootContainerItemIdentifier) {
    return kRootFolderInodeId;
  }
  // Zero parses as a number but lies below the lowest inode, so "0" falls through to the error log
  // like "abc" does.
  if (auto inode = parseUnsignedDecimal(itemId); inode && *inode >= kTrashFolderInodeId) {
    return inode;
  }
  KIVFP_LOG_ERROR << "Invalid itemId: " << itemId;
  return std::nullopt;
}

std::int64_t FpeUtils::convertPageToPageMarker(const std::string& page) {
  // The initial pages are compared before any decoding, because their bytes are framework
  // constants rather than an encoded marker and would otherwise be read as an arbitrary number.
  if (page == fp::initialPageSortedByDate() || page == fp::initialPageSortedByName()) {
    return 0;
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < page.size() && i < sizeof(bits); ++i) {
    // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the
    // higher bits, and widening to 64 bits comes before a shift of up to 56. Bytes 01 02 followed
    // by zeros give 0x0201, which is 513.
    bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(page[i])) << (8 * i);
  }
  return static_cast<std::int64_t>(bits);
}

std::string FpeUtils::convertPageMarkerToPage(std::int64_t pageMarker) {
  // The inverse of convertPageToPageMarker(). Working on the unsigned form makes the shifts well
  // defined for negative markers: -3 becomes FD followed by seven FF bytes, and reads back as -3.
  const auto bits = static_cast<std::uint64_t>(pageMarker);
  std::string page(sizeof(bits), '\0');
  for (std::size_t i = 0; i < sizeof(bits); ++i) {
    page[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  return page;
}

std::optional<std::string> FpeUtils::encodeTarnelToSystemMetadataVersion(
    std::int64_t tarnelMetadataVersion, std::optional<std::int64_t> tarnelParentId,
    const std::optional<std::string>& tarnelName) {
  KIVFP_LOG_DEBUG << "Tarnel metadata version: " << tarnelMetadataVersion
                  << ", parent ID: " << describe(tarnelParentId) << ", name: " << describe(tarnelName);
  MetadataVersionInfo info;
  // The setters also mark an optional field as present; with a plain assignment Thrift would leave
  // such a field out of the bytes.
  info.__set_versionNumber(tarnelMetadataVersion);
  info.__set_parentId(tarnelParentId.value_or(0));
  info.__set_name(tarnelName.value_or(std::string()));
  try {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    info.write(&protocol);
    std::string bytes = buffer->getBufferAsString();
    KIVFP_LOG_DEBUG << "Encoded to system metadata version: " << hexBytes(bytes);
    return bytes;
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to encode metadata version info: " << e.what();
    return std::nullopt;
  }
}

std::optional<MetadataVersionInfo> FpeUtils::decodeSystemMetadataVersion(
    const std::string& baseMetadataVersion) {
  try {
    // The buffer takes a 32-bit length, so a longer input would be cut by the cast below. This
    // exception and the ones thrown further down end in the catch of this function, which gives
    // all refusals one log line and an empty result.
    if (baseMetadataVersion.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("metadata version too long");
    }
    // The buffer only reads; OBSERVE keeps it from copying or freeing the bytes.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(baseMetadataVersion.data())),
        static_cast<std::uint32_t>(baseMetadataVersion.size()),
        apache::thrift::transport::TMemoryBuffer::OBSERVE);
    // No string or container can be longer than the bytes themselves; without the limits the
    // reader sizes its buffer from a length prefix before it looks for the bytes.
    const auto limit =
        static_cast<std::int32_t>(std::min<std::size_t>(baseMetadataVersion.size(), INT32_MAX));
    // For a 12-byte input both limits are 12, so a length prefix claiming 2147483647 bytes is
    // refused before any allocation. Empty input fails at the first read, since there is no field
    // byte to take.
    apache::thrift::protocol::TCompactProtocol protocol(buffer, limit, limit);
    MetadataVersionInfo info;
    info.read(&protocol);
    // A lone stop byte reads as a valid record with no fields, so the presence of the version has
    // to be checked separately. Parent and name may be missing and keep their defaults.
    if (!info.__isset.versionNumber) {
      throw std::invalid_argument("no version number");
    }
    // read() returns at the record's stop byte and does not look further, so trailing bytes have
    // to be detected here.
    if (buffer->available_read() != 0) {
      throw std::invalid_argument("bytes after the record");
    }
    return info;
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to decode system metadata version: " << e.what();
    return std::nullopt;
  }
}

std::optional<CloudProviderContextMenuItem::type> FpeUtils::menuItemForAction(
    const std::string& actionIdentifier) {
  const auto& table = actionTables().menuItems;
  const auto it = table.find(actionIdentifier);
  return it == table.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> FpeUtils::titleForAction(const std::string& actionIdentifier) {
  const auto& table = actionTables().titles;
  const auto it = table.find(actionIdentifier);
  return it == table.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> FpeUtils::actionIdentifierForMenuItem(
    CloudProviderContextMenuItem::type menuItem) {
  // A linear search over the identifier map, which is small. Were two actions to share a menu
  // item, the identifier that sorts first would win.
  for (const auto& [identifier, item] : actionTables().menuItems) {
    if (item == menuItem) {
      return identifier;
    }
  }
  return std::nullopt;
}

}  // namespace kiv::extension
