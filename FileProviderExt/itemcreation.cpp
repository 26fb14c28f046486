// Creations and modifications: the framework's item becomes the engine's change record, new
// contents move into the domain's temporary folder, and the request goes to the package manager
// (packages) or straight to the engine.
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <utility>

#include "FileProviderExt/contentstaging.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/itemmanager.h"
#include "FileProviderExt/metrics.h"
#include "FileProviderExt/packagemanager.h"
#include "platform/foundation/uti.h"
#include "tarnel_constants.h"

namespace kiv::extension {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

namespace {

constexpr std::int64_t kFileReadUnknown = 256;

// The answer when a request lacks its required fields, or when the contents it needs are absent or
// cannot be staged.
FpeError fileReadUnknown() {
  return FpeError(fp::kCocoaErrorDomain, kFileReadUnknown);
}

// Seconds since 1970 truncated toward zero, when the field is asked for and the date is there.
std::int64_t timestampOf(ItemFields fields, ItemFields field, const std::optional<kp::Date>& date,
                         const char* missingMessage) {
  // A field that was not asked for and a missing date both give 0, so a caller cannot tell either
  // from 1970 itself. Truncation drops the fraction on both sides of zero: 1.9 gives 1 and -1.9
  // gives -1.
  if ((fields & field) && date) {
    const double seconds = std::trunc(kp::fileprovider::secondsSince1970(*date));
    // Dates beyond the 64-bit range of seconds cannot come from the framework; they count as none.
    if (std::isfinite(seconds) && seconds >= -9.2e18 && seconds <= 9.2e18) {
      // The bounds sit just inside the 64-bit limit of about 9.223e18, because converting a double
      // outside the integer's range is undefined behaviour. NaN and the infinities are stopped by
      // isfinite.
      return static_cast<std::int64_t>(seconds);
    }
  }
  KIVFP_LOG_INFO << missingMessage;
  return 0;
}

// The base content version: decimal text of a signed 64-bit number, an optional sign first.
std::optional<std::int64_t> parseContentVersion(const std::string& bytes) {
  // The sign is taken off by hand because from_chars accepts a leading minus but no leading plus.
  // So "+12" gives 12 and "-5" gives -5, while an empty text, a lone sign, "12a" and a number too
  // large for 64 bits give nothing.
  std::string_view text(bytes);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses a second sign. Without this, "+-5" would lose its plus and then parse as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  // Parsed with the sign in front so that the most negative value fits.
  const std::string digits = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position must be compared too; that is what rejects "12a".
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// An item without a content type conforms to nothing, so it ends up as a plain file and not as a
// symbolic link.
bool conforms(const std::optional<std::string>& type, const char* other) {
  return type && kp::uti::conformsTo(*type, other);
}

}  // namespace

// Judges by the declared content type alone. The package test comes first, so a type that conforms
// to both package and folder counts as a package. Staging may still change the result to
// MAC_PACKAGE when the contents turn out to be a directory.
ItemType::type ItemManager::itemType(const kp::fileprovider::Item& item) {
  const auto contentType = item.contentType();
  if (conforms(contentType, kp::uti::kPackage)) {
    return ItemType::MAC_PACKAGE;
  }
  if (conforms(contentType, kp::uti::kFolder)) {
    return ItemType::FOLDER;
  }
  return ItemType::FILE;
}

// The field stays unset when the flags were not asked for or the item has none, so the receiver
// can tell "not given" from "all flags off".
void ItemManager::setFileSystemFlags(FpeNodeMetadata& metadata, const kp::fileprovider::Item& item,
                                     ItemFields fields) {
  if (!(fields & kp::fileprovider::field::kFileSystemFlags)) {
    return;
  }
  const auto flags = item.fileSystemFlags();
  if (!flags) {
    return;
  }
  // Each flag is one bit, counted from the lowest. A value of 6 has bits 1 and 2 set and so means
  // readable and writable, but neither executable nor hidden.
  FpeFileSystemFlags out;
  out.isUserExecutable = (*flags & (1u << 0)) != 0;
  out.isUserReadable = (*flags & (1u << 1)) != 0;
  out.isUserWritable = (*flags & (1u << 2)) != 0;
  out.isFileSystemHidden = (*flags & (1u << 3)) != 0;
  out.isExtensionHidden = (*flags & (1u << 4)) != 0;
  metadata.__set_fileSystemFlags(out);
}

// Moves the file, so the path passed in must not be used afterwards; only the returned one is
// valid. Failures are logged here and thrown on, and the callers turn them into the answer to the
// request.
fs::path ItemManager::moveFileToTempFolderAndGetNewPath(const fs::path& url) {
  // Only the lookup of the folder runs on the domain manager's queue. The move comes after it, so
  // a slow move does not hold the queue.
  const auto tempDir = domainManager_->queue().syncValue([&] { return domainManager_->domainTempDir(); });
  if (!tempDir) {
    KIVFP_LOG_ERROR << "Temp folder path from the System does not exist";
    throw FpeError::serverUnreachable();
  }
  try {
    return moveFileToTempFolder(url, *tempDir);
  } catch (const FpeError& e) {
    // The localized description is preferred for the log; what() serves when the error carries
    // none.
    const auto description = e.userInfo().find("NSLocalizedDescription");
    KIVFP_LOG_ERROR << "Failed to move file to the System's temp folder: Error "
                    << (description != e.userInfo().end() ? description->second : e.what());
    throw;
  }
}

// Fills in size, path and, for a directory, the type. The metadata is touched only after the move
// and the reading of the facts have succeeded, so a failure in either leaves it as it was.
void ItemManager::stageContentsFileForTarnel(const fs::path& contents, const kp::fileprovider::Item& item,
                                             FpeNodeMetadata& metadata) {
  const fs::path staged = moveFileToTempFolderAndGetNewPath(contents);
  KIVFP_LOG_INFO << "Item Identifier: " << item.itemIdentifier() << "; File Name: " << item.filename()
                 << "; File Path In Shared Folder: " << staged.string();
  // Read from the staged path, as the contents are no longer at the original one.
  const ContentFacts facts = readContentFacts(staged);
  const bool folder = facts.directory;
  // A directory has no size of its own to report yet. Once it is zipped, reportPackageZipSucceeded
  // replaces the 0 with the size of the archive.
  const std::int64_t size = folder ? 0 : facts.size;
  if (folder) {
    KIVFP_LOG_INFO << "Contents points to a folder, assuming package";
  }
  metadata.__set_size(size);
  metadata.__set_contentPath(staged.string());
  // What lies on disk overrides the declared type: an item declared as a plain file whose contents
  // are a directory is handled as a package from here on, and its callers zip it.
  if (folder) {
    metadata.__set_type(ItemType::MAC_PACKAGE);
  }
}

// The progress object is returned in every case, also when the request has already failed. The
// completion may therefore run before this method returns, and callers must be ready for that.
std::shared_ptr<kp::Progress> ItemManager::createItem(const ItemHandle& itemTemplate, ItemFields fields,
                                                      const std::optional<fs::path>& contents,
                                                      kp::fileprovider::CreateItemOptions options,
                                                      ItemOperationCompletion completion) {
  const bool mayAlreadyExist = (options & kp::fileprovider::createoption::kMayAlreadyExist) != 0;
  const bool deletionConflicted = (options & kp::fileprovider::createoption::kDeletionConflicted) != 0;
  const auto contentType = itemTemplate->contentType();
  KIVFP_LOG_INFO << "Create item template=" << itemTemplate->itemIdentifier()
                 << " fields=" << kp::fileprovider::describeItemFields(fields)
                 << " contents=" << (contents ? contents->string() : "nil")
                 << " options=" << kp::fileprovider::describeCreateItemOptions(options)
                 << " mayAlreadyExist=" << (mayAlreadyExist ? "true" : "false")
                 << " deletionConflicted=" << (deletionConflicted ? "true" : "false")
                 << " UTI=" << contentType.value_or("nil");
  auto progress = std::make_shared<kp::Progress>(100);
  createItemHelper(itemTemplate, fields, contents, mayAlreadyExist, deletionConflicted, progress, completion);
  return progress;
}

// Every path either calls the completion once or hands it on once, to the zip request or to the
// dispatch. The checks on fields, client and parent come before staging, so a request refused by
// them leaves the contents where they were.
void ItemManager::createItemHelper(const ItemHandle& itemTemplate, ItemFields fields,
                                   const std::optional<fs::path>& contents, bool mayAlreadyExist,
                                   bool deletionConflicted, const std::shared_ptr<kp::Progress>& progress,
                                   const ItemOperationCompletion& completion) {
  if ((fields & kp::fileprovider::field::kFilename) == 0 ||
      (fields & kp::fileprovider::field::kParentItemIdentifier) == 0) {
    KIVFP_LOG_ERROR << "Cannot create item as there are missing fields filename and/or parentItemIdentifier. "
                       "We should never hit this case.";
    // Outside the framework's contract, but the request still gets its one answer.
    completion(nullptr, 0, false, fileReadUnknown());
    return;
  }
  const kp::fileprovider::Item& item = *itemTemplate;
  FpeNodeMetadata metadata;
  metadata.__set_type(itemType(item));
  metadata.__set_name(item.filename());
  metadata.__set_systemId(item.itemIdentifier());
  // A new item has no inode yet. Until the engine assigns one, the request is known by its system
  // identifier, which is also the key under which dispatch parks it.
  metadata.inodeId = g_tarnel_constants.UNSPECIFIED_INODE;
  metadata.__set_beforeFirstSyncComponentMetaDataConflict(false);
  metadata.__set_beforeFirstSyncComponentContentConflict(false);
  // Kept apart from the type, since itemType has no value for links. The flag is what later lets a
  // link through without contents.
  metadata.__set_isSymlink(conforms(item.contentType(), kp::uti::kSymbolicLink));

  // Fetched before the parent is checked because the metric for a bad parent is sent through this
  // client.
  std::shared_ptr<TarnelIPC> tarnelIpc;
  try {
    tarnelIpc = tarnelClient();
  } catch (...) {
    const FpeError error = FpeError::from(std::current_exception());
    KIVFP_LOG_ERROR << "Error getting ipc: " << error.what();
    completion(nullptr, 0, false, error);
    return;
  }
  const std::string parent = item.parentItemIdentifier();
  const auto parentId = FpeUtils::convertItemIdtoInodeId(parent);
  if (!parentId) {
    KIVFP_LOG_ERROR << "Invalid parent item identifier: " << parent
                    << ". Calling completion handler with noSuchItem error";
    const auto module = moduleName(
        "createItemHelper(basedOn:fields:contents:mayAlreadyExist:deletionConflicted:progress:"
        "completionHandler:)");
    Metrics::sendNoSuchItemMetricWithFailureReason(*tarnelIpc, "INVALID_PARENT_ITEM_IDENTIFIER", module);
    completion(nullptr, 0, false, makeNoSuchItemError(parent, "INVALID_PARENT_ITEM_IDENTIFIER", module));
    return;
  }
  metadata.__set_parentId(static_cast<std::int64_t>(*parentId));
  metadata.__set_createdAtTimestamp(timestampOf(fields, kp::fileprovider::field::kCreationDate,
                                                item.creationDate(),
                                                "No valid creationDate provided, using 0"));
  metadata.__set_modifiedAtTimestamp(timestampOf(fields, kp::fileprovider::field::kContentModificationDate,
                                                 item.contentModificationDate(),
                                                 "No valid contentModificationDate provided, using 0"));
  bool needsZip = false;
  // Contents given for a plain folder are ignored; only files and packages are staged.
  if (metadata.type != ItemType::FOLDER && contents) {
    try {
      stageContentsFileForTarnel(*contents, item, metadata);
    } catch (const std::exception& e) {
      KIVFP_LOG_ERROR << "Failed to stage contents file for tarnel: " << e.what();
      completion(nullptr, 0, false, fileReadUnknown());
      return;
    }
    // Read after staging, which may have turned a file into a package. A package that comes
    // without contents is never zipped, as there is nothing to pack.
    needsZip = metadata.type == ItemType::MAC_PACKAGE;
  } else if (metadata.type != ItemType::FOLDER && !metadata.isSymlink && !mayAlreadyExist) {
    // A link, or an item that may already exist, can go to the engine without contents. A plain
    // new file or package cannot, for the engine would have nothing to store.
    KIVFP_LOG_ERROR
        << "Received a file or a package with nil url, mayAlreadyExist or deletionConflicted option not set";
    completion(nullptr, 0, false, fileReadUnknown());
    return;
  }
  // A new item has no earlier state, so both versions and the old parent are 0 and the old name is
  // empty. In modifyItem the same fields carry the state the change was based on.
  metadata.__set_contentVersion(0);
  metadata.__set_metadataVersion(0);
  metadata.__set_oldParentId(0);
  metadata.__set_oldName("");
  metadata.__set_mayAlreadyExist(mayAlreadyExist);
  metadata.__set_deletionConflicted(deletionConflicted);
  setFileSystemFlags(metadata, item, fields);
  KIVFP_LOG_INFO << "Name: " << metadata.name << " type: " << static_cast<int>(metadata.type)
                 << " parentInodeId: " << metadata.parentId << " size: " << metadata.size
                 << " createdAtTimestamp: " << metadata.createdAtTimestamp
                 << " modifiedAtTimestamp: " << metadata.modifiedAtTimestamp
                 << " contentPath: " << metadata.contentPath
                 << " mayAlreadyExist: " << (mayAlreadyExist ? "true" : "false");
  // The zip request gets a copy of the metadata and no client, because packing may take a while.
  // The direct call goes out at once and can use the client already at hand.
  if (needsZip) {
    sendZipRequest(OperationType::CREATE, metadata, itemTemplate, fields, progress, completion);
  } else {
    // The client just fetched goes along: one trip less to the IPC manager's queue per creation.
    sendOperationIpcAndAddAsyncOperation(OperationType::CREATE, std::move(metadata), itemTemplate, fields,
                                         completion, progress, tarnelIpc, false, false);
  }
}

// The request is not yet in the registry of parked operations while it waits here. It gets there
// only when reportPackageZipSucceeded sends it on, so until then the continuations alone hold its
// completion.
void ItemManager::sendZipRequest(OperationType::type completionOperation, const FpeNodeMetadata& metadata,
                                 const ItemHandle& itemTemplate, ItemFields fields,
                                 const std::shared_ptr<kp::Progress>& progress,
                                 const ItemOperationCompletion& completion) {
  if (!packageManager_) {
    KIVFP_LOG_WARNING << "packageManager not initialized";
    completion(nullptr, 0, false, FpeError::serverUnreachable());
    return;
  }
  // The request waits with the package manager; exactly one continuation runs, once.
  std::weak_ptr<ItemManager> weakSelf = weak_from_this();
  // Weak, so that a pending zip does not keep the manager alive. If the manager is gone when the
  // zip ends, the continuation answers with serverUnreachable itself, and the request is not left
  // hanging.
  ZipContinuation continuation;
  // A failed zip hands the given item back along with the error, whether or not the manager still
  // exists.
  continuation.failed = [weakSelf, itemTemplate, completion](const std::shared_ptr<FpeNodeMetadata>& zipped) {
    if (auto self = weakSelf.lock()) {
      self->reportPackageZipFailed(*zipped, itemTemplate, completion);
    } else {
      completion(itemTemplate, 0, false, FpeError::serverUnreachable());
    }
  };
  continuation.succeeded = [weakSelf, itemTemplate, fields, progress, completion](
                               OperationType::type operation, const std::shared_ptr<FpeNodeMetadata>& zipped,
                               const std::string& contentHash) {
    if (auto self = weakSelf.lock()) {
      self->reportPackageZipSucceeded(operation, *zipped, itemTemplate, fields, progress, completion,
                                      contentHash);
    } else {
      completion(nullptr, 0, false, FpeError::serverUnreachable());
    }
  };
  // The metadata is copied into a shared object of its own, since the caller's copy is gone by the
  // time a continuation runs. The continuations work with the metadata they are given, not with
  // the one passed in here.
  packageManager_->zipFolderContents(completionOperation, std::make_shared<FpeNodeMetadata>(metadata),
                                     std::move(continuation));
}

// A change ends in one of three ways: answered at once from the engine's current item, sent
// through the zip step, or sent straight to the engine. Errors found before that are answered here
// and the progress is still returned.
std::shared_ptr<kp::Progress> ItemManager::modifyItem(const ItemHandle& itemHandle,
                                                      const kp::fileprovider::ItemVersion& baseVersion,
                                                      ItemFields changedFields,
                                                      const std::optional<fs::path>& newContents,
                                                      ItemOperationCompletion completion) {
  const kp::fileprovider::Item& item = *itemHandle;
  KIVFP_LOG_INFO << "Item changed item=" << item.itemIdentifier()
                 << " baseVersion=" << describeVersion(baseVersion)
                 << " fields=" << kp::fileprovider::describeItemFields(changedFields)
                 << " newContents=" << (newContents ? newContents->string() : "nil")
                 << " options=0: request= ";
  auto progress = std::make_shared<kp::Progress>(100);
  const auto modifyModule =
      moduleName("modifyItem(_:baseVersion:changedFields:contents:options:request:completionHandler:)");

  std::shared_ptr<TarnelIPC> tarnelIpc;
  try {
    tarnelIpc = tarnelClient();
  } catch (...) {
    const FpeError error = FpeError::from(std::current_exception());
    KIVFP_LOG_ERROR << "Error getting ipc: " << error.what();
    completion(nullptr, 0, false, error);
    return progress;
  }
  const std::string identifier = item.itemIdentifier();
  const auto inodeId = FpeUtils::convertItemIdtoInodeId(identifier);
  // Captures by reference, so it may only be called while this method runs and must not be stored.
  // The client has to be fetched before it, as the metric goes through it.
  const auto failNoSuchItem = [&](const std::string& which, const char* reason) {
    Metrics::sendNoSuchItemMetricWithFailureReason(*tarnelIpc, reason, modifyModule);
    completion(nullptr, 0, false, makeNoSuchItemError(which, reason, modifyModule));
  };
  if (!inodeId) {
    KIVFP_LOG_ERROR << "Invalid item identifier: " << identifier;
    failNoSuchItem(identifier, "INVALID_ITEM_IDENTIFIER");
    return progress;
  }

  // Only what the engine keeps is worth telling it; the rest is answered from its current item.
  if (!newContents && (changedFields & kEngineMetadataFields) == 0) {
    try {
      // The engine is only read here, nothing is changed, and the request is never parked because
      // the answer is given right away.
      const auto current = tarnelIpc->getItem(static_cast<std::int64_t>(*inodeId));
      auto built = makeItem(current);
      if (built) {
        // None of the changed fields was applied, so all of them are returned as still pending.
        completion(std::move(built), changedFields, false, std::nullopt);
      } else {
        KIVFP_LOG_ERROR << "modifyItem: no item can be built for inode " << *inodeId;
        failNoSuchItem(identifier, "INVALID_ITEM_METADATA");
      }
    } catch (...) {
      const FpeError error = FpeError::from(std::current_exception());
      KIVFP_LOG_ERROR << "modifyItem: Error " << error.what();
      Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, error);
      completion(nullptr, 0, false, error);
    }
    return progress;
  }

  // Fields left unset here tell the engine that they did not change. The inode set next is also
  // the key under which dispatch parks the edit.
  FpeNodeMetadata metadata;
  metadata.inodeId = static_cast<std::int64_t>(*inodeId);
  // The marker is not a number, so it must be compared before parsing. Content and metadata
  // versions are checked separately: one can be the marker while the other holds a real version.
  if (baseVersion.contentVersion == kp::fileprovider::beforeFirstSyncComponent()) {
    KIVFP_LOG_INFO << "modifyItem: Before first sync component conflict signaled through content version";
    metadata.__set_beforeFirstSyncComponentContentConflict(true);
    metadata.__set_contentVersion(-1);
  } else {
    // A base version of "17" gives 17. Text that is no number ends the request here, before any
    // contents are moved.
    const auto version = parseContentVersion(baseVersion.contentVersion);
    if (!version) {
      KIVFP_LOG_ERROR << "modifyItem: bad contentVersion";
      failNoSuchItem(identifier, "BAD_CONTENT_VERSION");
      return progress;
    }
    metadata.__set_contentVersion(*version);
  }
  if (baseVersion.metadataVersion == kp::fileprovider::beforeFirstSyncComponent()) {
    KIVFP_LOG_INFO << "modifyItem: Before first sync component conflict signaled through metadata version";
    metadata.__set_beforeFirstSyncComponentMetaDataConflict(true);
    metadata.__set_metadataVersion(-1);
    // With no base version there is no known former place, so the old parent gets -1 and the old
    // name stays empty.
    metadata.__set_oldParentId(-1);
    metadata.__set_oldName("");
  } else {
    // The metadata version packs a version number, a parent and a name. It is the only source of
    // the old parent and old name here, since the item itself already holds the new ones.
    const auto decoded = FpeUtils::decodeSystemMetadataVersion(baseVersion.metadataVersion);
    if (!decoded) {
      KIVFP_LOG_ERROR << "modifyItem: bad metadataVersion";
      failNoSuchItem(identifier, "BAD_METADATA_VERSION");
      return progress;
    }
    metadata.__set_metadataVersion(decoded->versionNumber);
    metadata.__set_oldParentId(decoded->parentId);
    metadata.__set_oldName(decoded->name);
  }
  // Must come before staging, which may change the type to MAC_PACKAGE; setting it afterwards
  // would undo that and the package would not be zipped.
  metadata.__set_type(itemType(item));
  metadata.__set_isSymlink(conforms(item.contentType(), kp::uti::kSymbolicLink));

  bool packageChange = false;
  if (newContents) {
    try {
      stageContentsFileForTarnel(*newContents, item, metadata);
    } catch (const std::exception& e) {
      KIVFP_LOG_ERROR << "Failed to stage contents file for tarnel: " << e.what();
      completion(nullptr, 0, false, fileReadUnknown());
      return progress;
    }
    // Stays false for a package that is only renamed or moved: without new contents there is
    // nothing to pack.
    packageChange = metadata.type == ItemType::MAC_PACKAGE;
  }
  // The name is set only when it changed. For a rename from "a" to "b" the engine gets "b" here
  // and "a" as the old name from the base version; for any other change the name stays unset.
  if (changedFields & kp::fileprovider::field::kFilename) {
    metadata.__set_name(item.filename());
  }
  if (changedFields & kp::fileprovider::field::kParentItemIdentifier) {
    const std::string parent = item.parentItemIdentifier();
    const auto parentId = FpeUtils::convertItemIdtoInodeId(parent);
    if (!parentId) {
      KIVFP_LOG_ERROR << "Invalid parent item identifier: " << parent;
      failNoSuchItem(parent, "INVALID_PARENT_ITEM_IDENTIFIER");
      return progress;
    }
    metadata.__set_parentId(static_cast<std::int64_t>(*parentId));
  }
  // Unlike name and parent, both dates are set in every case, so a date that did not change goes
  // out as 0.
  metadata.__set_createdAtTimestamp(timestampOf(changedFields, kp::fileprovider::field::kCreationDate,
                                                item.creationDate(),
                                                "No valid creationDate provided, using 0"));
  metadata.__set_modifiedAtTimestamp(
      timestampOf(changedFields, kp::fileprovider::field::kContentModificationDate,
                  item.contentModificationDate(), "No valid contentModificationDate provided, using 0"));
  setFileSystemFlags(metadata, item, changedFields);
  const bool contentsChanged = (changedFields & kp::fileprovider::field::kContents) != 0;
  // Both conditions are needed. New contents without the contents flag are staged but sent as a
  // direct edit, and a changed plain file needs no zip.
  if (contentsChanged && packageChange) {
    sendZipRequest(OperationType::EDIT, metadata, itemHandle, changedFields, progress, completion);
  } else {
    // The first flag is true when no contents changed. If the engine no longer knows the item, a
    // mere rename then ends with the system dropping it, while an edit with new contents gets the
    // error, so that those contents are not discarded along with the item.
    sendOperationIpcAndAddAsyncOperation(OperationType::EDIT, std::move(metadata), itemHandle, changedFields,
                                         completion, progress, tarnelIpc, !contentsChanged, false);
  }
  return progress;
}

}  // namespace kiv::extension
