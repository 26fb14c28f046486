// The binding conventions of the menu-bar channels beside the generated records (sync_ui_types.h,
// item_types.h): every field is optional on the wire, so a record reads whatever arrives and
// writes only what is set. The fields a complete record needs are checked here, on request only:
// nothing on the wire calls it. Log texts of records that carry the user's answers or secrets
// come from here too, never from the generated printers.
#pragma once

#include <thrift/TToString.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>

#include <optional>
#include <string>

#include "item_records.h"
#include "item_types.h"
#include "shared/logging/logvalue.h"
#include "sync_ui_records.h"
#include "sync_ui_types.h"

namespace kiv::ui {

// The protocol's "missing required field" detail that a failed validation carries.
inline constexpr int kMissingRequiredFieldCode = 1001;

// A record without one of its required fields; names the last one missing in field order.
class MissingRequiredField : public apache::thrift::protocol::TProtocolException {
 public:
  explicit MissingRequiredField(std::string fieldName);
  const std::string& fieldName() const { return fieldName_; }
  int extendedCode() const { return kMissingRequiredFieldCode; }

 private:
  std::string fieldName_;
};

// The last required field (in field order) that the record leaves unset, or nothing when it is
// complete. Records without required fields are always complete.
std::optional<std::string> lastMissingRequiredField(const ItemIdentifier& record);
std::optional<std::string> lastMissingRequiredField(const ResolvedSearchResult& record);
std::optional<std::string> lastMissingRequiredField(const ResolvedSearchResults& record);
std::optional<std::string> lastMissingRequiredField(const uiipc::KnownFolderRedirectionResult& record);
template <class Record>
std::optional<std::string> lastMissingRequiredField(const Record&) {
  return std::nullopt;
}

// Throws MissingRequiredField naming the last missing required field.
template <class Record>
void validate(const Record& record) {
  if (auto missing = lastMissingRequiredField(record)) {
    throw MissingRequiredField(*missing);
  }
}

// The root folder of the drive: id "0", a folder, of the drive's file system.
ItemIdentifier rootFolderIdentifier();

// Identifiers as keys of hashed maps: the record hash, so equal identifiers (same set fields, equal
// values) hash alike.
struct ItemIdentifierHash {
  std::size_t operator()(const ItemIdentifier& id) const;
};

// The part of the item's name after its last "."; the whole name when it holds none; nothing
// without a name.
std::optional<std::string> filenameExtension(const ItemInfo& item);

// A record's text for the log: its description ("KivIPCRecord(field:value,...)"), bounded and
// escaped as one value, except for records whose contents must not reach a log (a prompt's answer
// may be a sign-in code), which show their class alone.
template <class Record>
std::string logText(const Record& record) {
  return kiv::logging::logValue(recordDescription(record));
}
std::string logText(const uiipc::PromptResponse& record);

}  // namespace kiv::ui
