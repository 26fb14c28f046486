// The content fetcher's list of active downloads for the sync application, and the engine lookups
// that learn each download's display name.
#include <utility>

#include "FileProviderExt/Services/contentfetcher.h"
#include "FileProviderExt/engineipc.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/localizedtext.h"
#include "FileProviderExt/tarnelipc.h"

namespace kiv::extension {

// The static is filled on the first call only, so the text is looked up once and the returned
// reference stays valid for later callers. An empty localization falls back to the English
// literal, so a row never shows a blank name.
const std::string& downloadPlaceholderName() {
  static const std::string name = [] {
    const std::string localized =
        localizedText("Downloading…", "Placeholder name for a download row before the file name is known");
    return localized.empty() ? std::string("Downloading…") : localized;
  }();
  return name;
}

// Reads the map without any synchronization of its own, so it has to run on the fetches' queue, as
// activeDownloads() arranges. The rows are copies and can be used off the queue afterwards.
std::vector<ActiveDownloadRecord> ContentFetcher::snapshot(const Fetches& fetches) {
  std::vector<ActiveDownloadRecord> rows;
  rows.reserve(fetches.contentFetches.size());
  for (const auto& [inodeId, info] : fetches.contentFetches) {
    ActiveDownloadRecord row;
    row.inodeId = inodeId;
    row.name = info.name && !info.name->empty() ? *info.name : downloadPlaceholderName();
    if (info.hasRealByteTotal) {
      // Before the engine's first total the counts are abstract units, not bytes.
      row.size = info.totalUnitCount;
      row.bytesCompleted = info.completedUnitCount;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ActiveDownloadRecord> ContentFetcher::activeDownloads() {
  return fetches_->queue->syncValue([this] { return snapshot(*fetches_); });
}

// Works only on the copied rows, so it needs no access to the fetches. The client is obtained on
// the IPC manager's queue, but the report itself is sent outside it, so a slow call does not hold
// that queue up. A failure is logged and the report is dropped.
void ContentFetcher::sendActiveDownloads(IPCManager& ipcManager, const std::string& sourceId,
                                         const std::vector<ActiveDownloadRecord>& rows) {
  std::vector<ActiveTransfer> downloads;
  downloads.reserve(rows.size());
  for (const ActiveDownloadRecord& row : rows) {
    ActiveTransfer transfer;
    transfer.__set_name(row.name);
    transfer.__set_size(row.size);
    transfer.__set_bytesCompleted(row.bytesCompleted);
    transfer.__set_inodeId(static_cast<std::int64_t>(row.inodeId));
    downloads.push_back(std::move(transfer));
  }
  try {
    auto engine = ipcManager.queue().syncValue([&] { return ipcManager.getFpeToEngineClient(); });
    engine->reportActiveDownloads(downloads, sourceId);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to report active downloads: " << e.what();
  }
}

void ContentFetcher::startNameLookup(std::uint64_t inodeId, const std::shared_ptr<TarnelIPC>& tarnelIpc) {
  // The check and the increment share one queue task. With one attempt left, two simultaneous
  // callers cannot both take it: the first raises the count to kMaxNameLookups and the second gets
  // false.
  const bool claimed = fetches_->queue->syncValue([&] {
    const auto it = fetches_->contentFetches.find(inodeId);
    if (it == fetches_->contentFetches.end() || (it->second.name && !it->second.name->empty()) ||
        it->second.nameLookupAttempts >= kMaxNameLookups) {
      return false;
    }
    // Counted when the lookup is claimed, not when it ends, so a lookup that fails or finds an
    // empty name uses up an attempt too.
    ++it->second.nameLookupAttempts;
    return true;
  });
  if (!claimed) {
    return;
  }
  std::weak_ptr<ContentFetcher> weakSelf = weak_from_this();
  nameLookupQueue_->async([weakSelf, inodeId, tarnelIpc] {
    if (auto self = weakSelf.lock()) {
      self->resolveFetchName(inodeId, tarnelIpc);
    }
  });
}

// A first check that claims nothing; it spares getting a client when the name is known or the
// attempts are used up. startNameLookup() decides again, because the entry can change between the
// two queue tasks.
void ContentFetcher::resolveFetchNameAfterProgress(std::uint64_t inodeId) {
  const bool wanted = fetches_->queue->syncValue([&] {
    const auto it = fetches_->contentFetches.find(inodeId);
    return it != fetches_->contentFetches.end() && !(it->second.name && !it->second.name->empty()) &&
           it->second.nameLookupAttempts < kMaxNameLookups;
  });
  if (!wanted) {
    return;
  }
  std::shared_ptr<TarnelIPC> tarnelIpc;
  try {
    tarnelIpc = tarnelClient();
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to resolve download name for inode " << inodeId << ": " << e.what();
    return;
  }
  startNameLookup(inodeId, tarnelIpc);
}

void ContentFetcher::resolveFetchName(std::uint64_t inodeId, const std::shared_ptr<TarnelIPC>& tarnelIpc) {
  // The download may have ended while the lookup waited its turn; then the engine need not be
  // asked.
  if (!hasEntry(inodeId)) {
    return;
  }
  TarnelToFpeNodeMetadata record;
  try {
    record = tarnelIpc->getItem(static_cast<std::int64_t>(inodeId));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to resolve download name for inode " << inodeId << ": " << e.what();
    return;
  }
  if (record.tarnelNodeMetadata.name.empty()) {
    return;
  }
  std::weak_ptr<Fetches> weakFetches = fetches_;
  fetches_->queue->async([weakFetches, inodeId, name = record.tarnelNodeMetadata.name] {
    if (const auto fetches = weakFetches.lock()) {
      // Looked up again because the fetch can end during getItem(). Using find() rather than
      // operator[] keeps a late name from bringing a removed download back into the list.
      if (const auto it = fetches->contentFetches.find(inodeId); it != fetches->contentFetches.end()) {
        it->second.name = name;
      }
    }
  });
}

}  // namespace kiv::extension
