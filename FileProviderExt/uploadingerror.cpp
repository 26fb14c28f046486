/*
 * Turns an upload failure reason, an item type and a symbolic-link flag into the error object that
 * Finder displays. The English sentence is picked first, by reason and kind of item; it then
 * serves as the key under which a translation is looked up, and only the localized result has its
 * placeholders filled. The finished sentence goes into an outer error, while the numeric reason
 * and its symbolic name go into an inner error beneath it. The functions keep no state between
 * calls. A reason missing from the switches gets the generic sentence.
 */
#include "FileProviderExt/uploadingerror.h"

#include <memory>

#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/localizedtext.h"
#include "shared/mac/localizedformat.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// One text per kind of item; a null folder text means the item text serves folders.
struct KindTexts {
  const char* package;
  // Null for reasons without folder wording, such as TOO_LARGE or ITEM_LOCKED.
  const char* folder;
  const char* file;
  // Must not be null: it answers for unlisted item types and stands in for a null folder text, and
  // the result ends up in a std::string.
  const char* item;
};

enum class Kind { Package, Folder, File, Item };

// Both package types fold into one kind, so they read alike to the user. The parameter is an int,
// so a value outside the listed types is accepted and lands on Item: 7, for example, gets the
// "item" wording.
Kind kindOf(int itemType) {
  switch (itemType) {
    case ItemType::LEGACY_FUSE_PACKAGE:
    case ItemType::MAC_PACKAGE:
      return Kind::Package;
    case ItemType::FOLDER:
      return Kind::Folder;
    case ItemType::FILE:
      return Kind::File;
    default:
      return Kind::Item;
  }
}

// Chooses among a reason's four texts. Only the folder text has a fallback; a null package or file
// text would be returned as null and break the caller's conversion to std::string, so each table
// must fill those.
const char* pick(const KindTexts& texts, Kind kind) {
  switch (kind) {
    case Kind::Package:
      return texts.package;
    case Kind::Folder:
      // TOO_LARGE on a folder, for example, has no folder text and so reads "Item too large to
      // upload."
      return texts.folder != nullptr ? texts.folder : texts.item;
    case Kind::File:
      return texts.file;
    case Kind::Item:
      break;
  }
  return texts.item;
}

// The one text with numbered placeholders, because it takes two different names.
// makeUploadingError recognises it by content to choose the arguments, so %1$@ must stay the
// product and %2$@ the service.
constexpr char kGenericText[] =
    "Unexpected error. Restart %1$@. If the problem persists, send your logs to %2$@ and contact support.";

// Maps a reason to its English text, worded per kind where the sentence names the item. The
// strings double as translation keys, so changing even one character here cuts a text off from its
// translations until the tables are changed too.
const char* kindText(int reason, Kind kind) {
  switch (reason) {
    case UploadingErrorReason::IGNORED_ITEM:
      return pick({"Cannot sync ignored package file type.", "Cannot sync ignored folder type.",
                   "Cannot sync ignored file type.", "Cannot sync ignored item type."},
                  kind);
    case UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY:
      return pick({"Cannot sync copy of a classified package file.", nullptr,
                   "Cannot sync copy of a classified file.", "Cannot sync copy of a classified item."},
                  kind);
    case UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY:
      return pick({"Cannot sync malicious package file.", nullptr, "Cannot sync malicious file.",
                   "Cannot sync malicious item."},
                  kind);
    case UploadingErrorReason::COPY_FORBIDDEN_BY_UNKNOWN_POLICY:
      return pick(
          {"Cannot sync copy of an access protected package file.", nullptr,
           "Cannot sync copy of an access protected file.", "Cannot sync copy of an access protected item."},
          kind);
    case UploadingErrorReason::INFORMATION_BARRIER_POLICY_CANNOT_COPY_ITEM:
      return pick({"Cannot sync copy of package file due to a security policy.",
                   "Cannot sync copy of folder due to a security policy.",
                   "Cannot sync copy of file due to a security policy.",
                   "Cannot sync copy of item due to a security policy."},
                  kind);
    case UploadingErrorReason::INFORMATION_BARRIER_POLICY_CANNOT_UPLOAD_ITEM:
      return pick(
          {"Cannot sync package file due to a security policy.",
           "Cannot sync folder due to a security policy.", "Cannot sync file due to a security policy.",
           "Cannot sync item due to a security policy."},
          kind);
    case UploadingErrorReason::ITEM_DELETED:
      return pick(
          {"Cannot sync update as the package file was deleted on %@. Fix by copying the package file and "
           "deleting the original.",
           nullptr,
           "Cannot sync update as the file was deleted on %@. Fix by copying the file and deleting the "
           "original.",
           "Cannot sync update as the item was deleted on %@. Fix by copying the item and deleting the "
           "original."},
          kind);
    case UploadingErrorReason::ITEM_LOCKED:
    // Both reasons come down to a locked item for the user, so they share one text; the reason
    // code in the inner error still tells them apart.
    case UploadingErrorReason::VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE:
      return pick({"Cannot sync update as the package file is locked on %@. Unlock the package file on %@.",
                   nullptr, "Cannot sync update as the file is locked on %@. Unlock the file on %@.",
                   "Cannot sync update as the item is locked on %@. Unlock the item on %@."},
                  kind);
    case UploadingErrorReason::PERMISSION_ERROR:
    case UploadingErrorReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM:
      return pick(
          {"Insufficient permissions to upload. Move package file to your own folder or contact owner for "
           "upload access.",
           "Insufficient permissions to upload. Move folder to your own folder or contact owner for upload "
           "access.",
           "Insufficient permissions to upload. Move file to your own folder or contact owner for upload "
           "access.",
           "Insufficient permissions to upload. Move item to your own folder or contact owner for upload "
           "access."},
          kind);
    case UploadingErrorReason::TOO_LARGE:
      return pick(
          {"Package file too large to upload. Contact your administrator or customer support about size "
           "limits.",
           nullptr,
           "File too large to upload. Contact your administrator or customer support about size limits.",
           "Item too large to upload. Contact your administrator or customer support about size limits."},
          kind);
    case UploadingErrorReason::UNSUPPORTED_NAME:
      return pick({"Unsupported name. Rename your package file using only characters supported by %@.",
                   "Unsupported name. Rename your folder using only characters supported by %@.",
                   "Unsupported name. Rename your file using only characters supported by %@.",
                   "Unsupported name. Rename your item using only characters supported by %@."},
                  kind);
    // From here down the texts do not depend on the kind: a folder and a file get the same
    // sentence.
    case UploadingErrorReason::ITEM_NAME_IN_USE:
      return "An item with same name already exists in this folder on %@. Change the name to one not already "
             "in "
             "use.";
    case UploadingErrorReason::NETWORK_ERROR:
      return "Cannot sync due to network error. Check your network.";
    case UploadingErrorReason::LEGACY_FUSE_PACKAGE_NEEDS_CONVERSION:
      return "Cannot upload package file with incompatible format. Fix by saving the file again.";
    case UploadingErrorReason::PARENT_ITEM_DELETED:
      return "Cannot upload as the parent folder is deleted on %@. Move the item to a folder that exists on "
             "%@.";
    case UploadingErrorReason::PERMISSION_ERROR_CANNOT_MOVE_ITEM:
      return "Insufficient permissions to move. Contact folder owner to request access.";
    case UploadingErrorReason::PERMISSION_ERROR_CANNOT_RENAME_ITEM:
      return "Insufficient permissions to rename. Contact folder owner to request access.";
    case UploadingErrorReason::QUOTA_EXCEEDED:
      return "Upload failed as account has run out of space. Contact your administrator or customer support "
             "to "
             "increase storage.";
    case UploadingErrorReason::RETRY_AFTER:
      return "Cannot sync as server is busy. Please wait for retry.";
    case UploadingErrorReason::DEPENDENCY_FAILED:
      return "Failed to upload due to an issue with the parent folder. Resolve parent folder issue.";
    case UploadingErrorReason::USER_CANCELLED:
      return "Upload stopped by user.";
    // Reached by UNKNOWN, by numbers outside the enum such as 99, and by NONE when
    // uploadingErrorUserText is called directly, since makeUploadingError stops NONE earlier.
    default:
      return kGenericText;
  }
}

// What translators are told of each reason's texts: when they are shown and what fills them.
const char* translatorComment(int reason, bool isSymlink) {
  // The cases must match those of kindText: a reason listed there but not here would send
  // translators the note for the generic text along with a different sentence. Reasons may share a
  // note even where their texts differ, as the two INFORMATION_BARRIER_POLICY reasons do.
  switch (reason) {
    case UploadingErrorReason::IGNORED_ITEM:
      return isSymlink ? "Shown in Finder on a symbolic link in the drive, which is never uploaded."
                       : "Shown in Finder on an item in the drive whose type is never uploaded.";
    case UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY:
      return "Shown in Finder on a copy of an item that a classification policy keeps from being uploaded.";
    case UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY:
      return "Shown in Finder on an item that was found to be malicious and is not uploaded.";
    case UploadingErrorReason::COPY_FORBIDDEN_BY_UNKNOWN_POLICY:
      return "Shown in Finder on a copy of an access-protected item, which is not uploaded.";
    case UploadingErrorReason::INFORMATION_BARRIER_POLICY_CANNOT_COPY_ITEM:
    case UploadingErrorReason::INFORMATION_BARRIER_POLICY_CANNOT_UPLOAD_ITEM:
      return "Shown in Finder on an item that an organisation's security policy keeps from being uploaded.";
    case UploadingErrorReason::ITEM_DELETED:
      return "Shown in Finder on an edited item that was deleted in the cloud meanwhile. %@ is the cloud "
             "service's name.";
    case UploadingErrorReason::ITEM_LOCKED:
    case UploadingErrorReason::VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE:
      return "Shown in Finder on an edited item that is locked in the cloud. Both %@ are the cloud service's "
             "name.";
    case UploadingErrorReason::PERMISSION_ERROR:
    case UploadingErrorReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM:
      return "Shown in Finder on an item in a folder where the user may not upload.";
    case UploadingErrorReason::TOO_LARGE:
      return "Shown in Finder on an item larger than the account may upload.";
    case UploadingErrorReason::UNSUPPORTED_NAME:
      return "Shown in Finder on an item whose name the cloud does not accept. %@ is the cloud service's "
             "name.";
    case UploadingErrorReason::ITEM_NAME_IN_USE:
      return "Shown in Finder on an item whose name another item of its folder has in the cloud. %@ is the "
             "cloud service's name.";
    case UploadingErrorReason::NETWORK_ERROR:
      return "Shown in Finder on an item whose upload failed for a network error.";
    case UploadingErrorReason::LEGACY_FUSE_PACKAGE_NEEDS_CONVERSION:
      return "Shown in Finder on a package saved in an old format that must be saved again to upload.";
    case UploadingErrorReason::PARENT_ITEM_DELETED:
      return "Shown in Finder on an item whose folder was deleted in the cloud. Both %@ are the cloud "
             "service's name.";
    case UploadingErrorReason::PERMISSION_ERROR_CANNOT_MOVE_ITEM:
      return "Shown in Finder on an item the user may not move in the cloud.";
    case UploadingErrorReason::PERMISSION_ERROR_CANNOT_RENAME_ITEM:
      return "Shown in Finder on an item the user may not rename in the cloud.";
    case UploadingErrorReason::QUOTA_EXCEEDED:
      return "Shown in Finder on an item that does not fit in the account's remaining storage.";
    case UploadingErrorReason::RETRY_AFTER:
      return "Shown in Finder on an item whose upload waits because the server is busy.";
    case UploadingErrorReason::DEPENDENCY_FAILED:
      return "Shown in Finder on an item whose folder could not be uploaded.";
    case UploadingErrorReason::USER_CANCELLED:
      return "Shown in Finder on an item whose upload the user stopped.";
    default:
      return "Shown in Finder on an item that failed to upload for an unexpected reason. %1$@ is the "
             "product name, %2$@ the cloud service's name.";
  }
}

}  // namespace

// The two special values are answered before the table lookup, because the table would give
// RETRY_AFTER its own name instead of the ".RETRY_ACKED" that the inner error carries.
std::string uploadingFailureReasonText(int reason) {
  if (reason == UploadingErrorReason::RETRY_AFTER) {
    return ".RETRY_ACKED";
  }
  if (reason == UploadingErrorReason::NONE) {
    return ".UNKNOWN";
  }
  // Thrift generates this map from enum number to name. A number it lacks, such as 99 or -4,
  // leaves the iterator at the end, which must not be dereferenced.
  const auto& names = _UploadingErrorReason_VALUES_TO_NAMES;
  const auto it = names.find(reason);
  return it == names.end() ? std::string(".UNKNOWN") : std::string(".") + it->second;
}

std::string uploadingErrorUserText(int reason, int itemType, bool isSymlink) {
  // The link test comes before the item type because a link can arrive typed as a folder, and
  // would then read as an ignored folder. For any other reason the flag leaves the text unchanged.
  if (reason == UploadingErrorReason::IGNORED_ITEM && isSymlink) {
    return "Cannot sync ignored symbolic link type.";
  }
  return kindText(reason, kindOf(itemType));
}

// Runs the whole path: pick the English text, translate it, fill in the names, then nest the two
// errors. NONE is the only input that yields no error; an unlisted number still yields one, with
// the generic text and its own number kept as the inner code.
std::optional<FpeError> makeUploadingError(int reason, int itemType, bool isSymlink) {
  if (reason == UploadingErrorReason::NONE) {
    return std::nullopt;
  }
  // Stays unfilled, since the translation tables are keyed by the text with its placeholders; a
  // filled text would find no entry.
  const std::string english = uploadingErrorUserText(reason, itemType, isSymlink);
  const std::string localized = localizedText(english, translatorComment(reason, isSymlink));
  const bool generic = english == kGenericText;
  // The generic text numbers its placeholders, so the product must come first and the service
  // second. The others hold none, one or two plain %@, all standing for the service; passing the
  // name twice covers the longest case, such as ITEM_LOCKED.
  const std::string text = generic ? formatLocalized(localized, {kProductDisplayName, kServiceDisplayName})
                                   : formatLocalized(localized, {kServiceDisplayName, kServiceDisplayName});

  // The identifier can come back empty, as when a process has no bundle; the error still needs a
  // domain, so the fixed one steps in.
  std::string innerDomain = FpeUtils::mainBundleIdentifier();
  if (innerDomain.empty()) {
    innerDomain = kUploadingErrorFallbackDomain;
  }
  auto inner = std::make_shared<FpeError>(
      std::move(innerDomain), reason,
      std::map<std::string, std::string>{{kFailureReasonErrorKey, uploadingFailureReasonText(reason)}});
  // Failures of all reasons share this one outer code; only the description and the inner error
  // tell them apart.
  FpeError outer(fp::kFileProviderErrorDomain, fp::code::kCannotSynchronize,
                 {{fp::kLocalizedDescriptionKey, text}});
  outer.setUnderlying(std::move(inner));
  return outer;
}

}  // namespace kiv::extension
