/*
 * Finds which required field a record lacks, and supplies the root identifier, a key hash, name
 * extensions and a withheld log text. Each lastMissingRequiredField overload passes its record's
 * set flags through one checker; validate in the header throws on the name that comes back.
 */
#include "ui/IPC/kivipc.h"

#include <functional>
#include <utility>

namespace kiv::ui {

namespace {

// Keeps the last name whose field is unset.
class LastMissing {
 public:
  LastMissing& check(bool isSet, const char* name) {
    if (!isSet) {
      // Later calls overwrite earlier names, so the order of the check calls decides the result:
      // an identifier with only its id set gives "fileSystem", not "itemType".
      last_ = name;
    }
    return *this;
  }
  std::optional<std::string> result() const { return last_; }

 private:
  std::optional<std::string> last_;
};

}  // namespace

MissingRequiredField::MissingRequiredField(std::string fieldName)
    : TProtocolException(UNKNOWN, "Required field '" + fieldName + "' is unset!"),
      fieldName_(std::move(fieldName)) {}

std::optional<std::string> lastMissingRequiredField(const ItemIdentifier& r) {
  return LastMissing()
      .check(r.__isset.id, "id")
      .check(r.__isset.itemType, "itemType")
      .check(r.__isset.fileSystem, "fileSystem")
      .result();
}

std::optional<std::string> lastMissingRequiredField(const ResolvedSearchResult& r) {
  return LastMissing()
      .check(r.__isset.itemInfo, "itemInfo")
      .check(r.__isset.inodeId, "inodeId")
      .check(r.__isset.parentInodeId, "parentInodeId")
      .check(r.__isset.ancestorInodeIds, "ancestorInodeIds")
      .result();
}

std::optional<std::string> lastMissingRequiredField(const ResolvedSearchResults& r) {
  return LastMissing()
      .check(r.__isset.code, "code")
      .check(r.__isset.results, "results")
      .check(r.__isset.hasMore, "hasMore")
      .result();
}

std::optional<std::string> lastMissingRequiredField(const uiipc::KnownFolderRedirectionResult& r) {
  return LastMissing().check(r.__isset.success, "success").result();
}

ItemIdentifier rootFolderIdentifier() {
  ItemIdentifier root;
  // The setters also raise the __isset flags; a plain assignment would leave the field unset and
  // unwritten.
  root.__set_id("0");
  root.__set_itemType(uiipc::ItemType::FOLDER);
  root.__set_fileSystem(uiipc::FileSystem::DRIVE);
  return root;
}

std::size_t ItemIdentifierHash::operator()(const ItemIdentifier& id) const {
  return static_cast<std::size_t>(recordHash(id));
}

std::optional<std::string> filenameExtension(const ItemInfo& item) {
  if (!item.__isset.name) {
    return std::nullopt;
  }
  const auto dot = item.name.rfind('.');
  // "a.tar.gz" gives "gz", "README" gives "README", and "a." gives an empty string rather than
  // nothing.
  return dot == std::string::npos ? item.name : item.name.substr(dot + 1);
}

// As a non-template overload this wins over the header's logText template for an exact
// PromptResponse.
std::string logText(const uiipc::PromptResponse&) {
  return "KivIPCPromptResponse(<hidden>)";
}

}  // namespace kiv::ui
