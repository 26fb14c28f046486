// The extension's client of the main sync application (ShellToSync on the pipe "s"); within the
// extension "engine" names the sync application. Each operation runs the generated call on the
// client's thread; its failure reaches the caller unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileProviderExt/clientipc.h"
#include "ShellToSync.h"
#include "shared/IPC/groupsocketpath.h"

namespace kiv::extension {

class EngineIPC : public ClientIPC<ShellToSyncClient>, public ShellToSyncIf {
 public:
  // The pipe of the sync application's server: "s", or "." + display name + "_s" when the
  // group defaults name the product (groupDefaultsNameTheProduct()).
  static constexpr const char* kPipeName = ipc::kShellToSyncPipeName;
  EngineIPC(std::weak_ptr<ClientIPCDelegate> delegate, const std::string& domainDisplayName);
  static bool groupDefaultsNameTheProduct();

  // One metric from the source file `file` (its name without extension is the module); never
  // throws: a failure is logged and dropped.
  virtual void sendMetric(const std::string& metricName,
                          const std::map<std::string, std::string>& keyValuePairs, const char* file);

  int32_t overlayForSysPath(const std::string& sysPath) override;
  void getContextMenu(ContextMenu& _return, const std::vector<std::string>& selectedPaths) override;
  void invokeCommand(const std::vector<std::string>& selectedPaths, const std::string& actionId) override;
  void syncApplicationSupportDirectory(std::string& _return) override;
  void getThumbnail(ThumbnailResponse& _return, const CollabFileInfo& fileInfo, const int64_t size,
                    const int32_t format) override;
  void scheduleThumbnailRequest(const FileInfo& fileInfo, const int64_t size, const int32_t format,
                                const std::string& requestID) override;
  void cancelPendingThumbnailWork() override;
  int32_t performSearch(const std::string& query, const int64_t maxResults) override;
  int64_t getInodeIdForKivId(const std::string& kivId, const int32_t itemType) override;
  void getItemInfoForKivId(::kiv::ItemInfo& _return, const std::string& kivId,
                           const int32_t itemType) override;
  int64_t ensureItemExistsForSearch(const std::string& kivId, const int32_t itemType,
                                    const std::vector< ::kiv::ItemIdentifier>& ancestorPathIds) override;
  void getFileInfo(std::map<std::string, std::string>& _return, const CollabFileInfo& fileInfo,
                   const bool canConnectToKiv) override;
  void getKivId(std::string& _return, const CollabFileInfo& fileInfo) override;
  void getKivCollaboratorsUrl(std::string& _return, const CollabFileInfo& fileInfo) override;
  int64_t sendRequestToFetchLatestRevision(const CollabFileInfo& fileInfo) override;
  int64_t sendRequestToRefreshSharingState(const CollabFileInfo& fileInfo) override;
  int64_t sendRequestToGetAccessToken(const CollabFileInfo& fileInfo, const std::string& grantType,
                                      const std::string& collabEnv) override;
  int64_t sendRequestToFetchPrivacyState(const CollabFileInfo& fileInfo) override;
  void getResponseForRequestId(CollabResponse& _return, const int64_t requestID) override;
  void notifyDocumentIsInUseWithTimeout(const CollabFileInfo& fileInfo, const double timeout) override;
  int32_t ajaxCheckFile(const int64_t inodeId) override;
  void ajaxMapFile(AjaxMapFileResponse& _return, const int64_t inodeId) override;
  void fpeReady() override;
  void sendMetric(const std::string& moduleName, const std::string& metricName,
                  const std::map<std::string, std::string>& keyValuePairs) override;
  void reportGlobalUploadProgress(const int64_t fileTotalCount, const int64_t fileCompletedCount,
                                  const int64_t byteTotalCount, const int64_t byteCompletedCount) override;
  void reportGlobalDownloadProgress(const int64_t fileTotalCount, const int64_t fileCompletedCount,
                                    const int64_t byteTotalCount, const int64_t byteCompletedCount) override;
  void reportActiveDownloads(const std::vector<ActiveTransfer>& downloads,
                             const std::string& sourceId) override;
  int32_t getApprovalToDeleteFolder(const std::string& folderPath) override;
};

}  // namespace kiv::extension
