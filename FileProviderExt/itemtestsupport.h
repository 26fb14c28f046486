// Engine records for the extension's tests: a complete record of one item, as the engine sends it.
#pragma once

#include <cstdint>
#include <string>

#include "fpenodemetadata_types.h"

namespace kiv::extension::test {

// A readable, writable, unlocked item without badge or menu items, uploaded, version 1 of both.
inline TarnelToFpeNodeMetadata tarnelRecord(std::int64_t inodeId, std::int64_t parentId,
                                            const std::string& name, ItemType::type type = ItemType::FILE,
                                            std::int64_t size = 0) {
  TarnelNodeMetadata inner;
  inner.__set_name(name);
  inner.__set_vpath("/" + name);
  inner.__set_type(type);
  inner.__set_inodeId(inodeId);
  inner.__set_parentId(parentId);
  inner.__set_size(size);
  inner.__set_createdAtTimestamp(1700000000);
  inner.__set_modifiedAtTimestamp(1700000100);
  inner.__set_isLocked(false);

  FpeFileSystemFlags flags;
  flags.__set_isUserReadable(true);
  flags.__set_isUserWritable(true);
  flags.__set_isUserExecutable(false);
  flags.__set_isFileSystemHidden(false);
  flags.__set_isExtensionHidden(false);

  TarnelToFpeNodeMetadata record;
  record.__set_tarnelNodeMetadata(inner);
  record.__set_contentVersion(1);
  record.__set_metadataVersion(1);
  record.__set_flags(0);
  record.__set_fpeContextMenuItems({});
  record.__set_fileSystemFlags(flags);
  record.__set_uploadingErrorReason(UploadingErrorReason::NONE);
  return record;
}

}  // namespace kiv::extension::test
