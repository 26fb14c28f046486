// A test double of FpeSender that drops every call, for doubles that keep only what their test
// looks at.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/ports/fpesender.h"

namespace kiv::test {

// Every call does nothing; the connection counts as open and a reset as successful.
class NullFpeSender : public FpeSender {
 public:
  // Parameters stay unnamed because no body reads them. With override, a changed signature in the
  // generated interface breaks the build instead of leaving an unrelated method behind.
  void reportOperationCompleted(const TarnelToFpeNodeMetadata&, const bool, const std::string&) override {}
  void reportFetchItemContentsError(const int64_t, const FetchItemContentsError::type) override {}
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata&, const std::string&) override {}
  void reportFetchItemContentsProgress(const int64_t, const int64_t, const int64_t) override {}
  void reportOperationCompletedForItemNotFoundUsingInodeId(const int64_t, const std::string&) override {}
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string&, const std::string&) override {
  }
  void zipFolderContentsResponse(const int64_t, const ZipUnzipErrorReason::type,
                                 const std::string&) override {}
  void unzipPackageResponse(const int64_t, const ZipUnzipErrorReason::type) override {}
  void reportFolderEnumerationResponse(const EnumerationResponse&) override {}
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse&) override {}
  void reportWorkingSetEnumerationResponse(const EnumerationResponse&) override {}
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse&) override {}
  void reportFolderEnumerationError(const EnumerationRequest&, const EnumerationError::type) override {}
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest&) override {}
  void reportWorkingSetEnumerationError(const EnumerationRequest&, const EnumerationError::type) override {}
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest&) override {}
  void setFPEBlockedProcesses(const std::vector<std::string>&) override {}
  void reportUploadProgress(const UploadProgressNodeMetadata&, const int64_t) override {}
  void setSpotlightSearchIntegrationEnabled(const bool) override {}
  void setMacKnownFolderRedirectionEnabled(const bool) override {}
  // Leaves the inherited pendingKnownFolderClaim and its parent inode untouched, so a test finds
  // in them only what the code under test stored.
  void claimKnownFolders(const int64_t) override {}
  void releaseKnownFolders() override {}
  // Stays true even after a reset or with no client added. A test of the disconnected path has to
  // override this in its own double.
  bool getIsConnected() override { return true; }
  // The empty braces give a result with no transport error type and otherError false, which
  // callers read as success or as no attempt made.
  FpeConnectResult reset() override { return {}; }
  // Both pointers are dropped on return, so this double never keeps a client or transport alive
  // and never calls one.
  void addClientAndThriftSender(std::shared_ptr<TarnelToFileProviderExtensionIf>,
                                std::shared_ptr<apache::thrift::transport::TTransport>) override {}
};

}  // namespace kiv::test
