// The File Provider form of the record factory, the one the engine makes: the records for the
// extension, the extension's file-type rule, and the conversion of an extension record back
// into the sync application's form.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/fpe/filelevelevent/macflefactory.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class FpeShieldDisabledDownloadsTracker;
class IsMarkedForOffline;
class TarnelNodeMetadata;
class TarnelToFpeNodeMetadata;

// Callers hold the engine-wide mutex, except for setProtectedKnownFolderParent, which any
// thread may call. Every reference must outlive the factory.
class FpeFleFactory : public MacFleFactory {
 public:
  // The system file flag that keeps an item from being removed or renamed.
  static constexpr std::int32_t kNoUnlinkFlag = 0x100000;

  FpeFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                IsMarkedForOffline& isMarkedForOffline, FpeShieldDisabledDownloadsTracker& shieldTracker);

  static TarnelNodeMetadata getTarnelNodeMetadataFromFsNode(const MacFSNode& node);
  static TarnelNodeMetadata getTarnelNodeMetadataFromFsFile(const MacFSFile& file, unsigned long long size);
  static TarnelNodeMetadata getTarnelNodeMetadataFromFsFolder(const MacFSFolder& folder);

  // MAC_PACKAGE for a package file, else FILE.
  static void setFileItemType(const MacFSNode& node, NodeMetadata& metadata);

  // The item as the extension is to see it, with the size the sync application last saw;
  // icon overlay and context menu are left for the caller.
  TarnelToFpeNodeMetadata getTarnelToFpeNodeMetadataAtLastConsistentState(
      const MacFSNode& node, const std::optional<std::string>& systemId) const;

  NodeMetadata convertTarnelToFpeNodeMetadataToNodeMetadata(const TarnelToFpeNodeMetadata& metadata) const;

  // Whether the system may evict the file's contents: not while the file is kept offline, not
  // while its cache holds local changes, never for a symbolic link.
  bool isAllowEvicting(const MacFSFile& file) const;

  // Replaces the folder whose children may not be removed or renamed; returns the previous one.
  std::optional<InodeId> setProtectedKnownFolderParent(std::optional<InodeId> parent);

 private:
  bool isKeptOffline(const MacFSFile& file) const;

  IsMarkedForOffline& isMarkedForOffline_;
  FpeShieldDisabledDownloadsTracker& shieldTracker_;
  std::atomic<std::uint64_t> protectedKnownFolderParent_{0};  // 0: none
};

}  // namespace kiv
