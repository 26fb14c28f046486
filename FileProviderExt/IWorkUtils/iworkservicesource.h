// The iWork collaboration service of a document: the source the framework asks for an endpoint,
// and, on each connection to it, the document's IWorkFile answering collaborationProtocol.
#pragma once

#include <memory>
#include <string>

#include "FileProviderExt/IWorkUtils/iworkfile.h"
#include "platform/fileprovider/extension.h"
#include "platform/xpc/protocols.h"
#include "platform/xpc/xpc.h"
#include "shell_types.h"

namespace kiv::extension {

class IWorkManager;

// collaborationProtocol as an iWork application speaks it, answered by one document's IWorkFile;
// our errors cross the connection as their domain, code and user info.
class CollaborationService final : public kp::xpc::collaborationProtocol {
 public:
  explicit CollaborationService(std::shared_ptr<IWorkFile> file) : file_(std::move(file)) {}

  void fetchVersionAndCapabilities(VersionCompletion completionHandler) override;
  void setEnvironmentType(std::uint64_t environmentType) override;
  std::shared_ptr<kp::Progress> fetchCollaborationToken(TokenCompletion completionHandler) override;
  std::shared_ptr<kp::Progress> fetchLatestRevision(ErrorCompletion completionHandler) override;
  std::shared_ptr<kp::Progress> refreshSharingState(ErrorCompletion completionHandler) override;
  std::shared_ptr<kp::Progress> fetchPrivacyState(PrivacyCompletion completionHandler) override;
  void documentIsInUse(double timeout) override;
  void fetchFileProviderIdentifier(TextCompletion completionHandler) override;
  void fetchURLForSharingFile(TextCompletion completionHandler) override;

  const std::shared_ptr<IWorkFile>& file() const { return file_; }

 private:
  const std::shared_ptr<IWorkFile> file_;
};

// Made by IWorkManager::serviceSource(); the framework keeps it as long as it needs it. Each
// endpoint serves one document; every connection that reaches it is of the same user (the
// connection layer admits no other).
class IWorkServiceSource : public kp::fileprovider::ServiceSource,
                           public std::enable_shared_from_this<IWorkServiceSource> {
 public:
  static constexpr char kServiceName[] = "com.apple.iWorkCollaboration";

  IWorkServiceSource(FileInfo fileInfo, std::shared_ptr<IWorkManager> iWorkManager)
      : fileInfo_(std::move(fileInfo)), iWorkManager_(std::move(iWorkManager)) {}

  std::string serviceName() const override { return kServiceName; }
  // The endpoint's text; none with the error (-1004 when the internet or the sync application
  // cannot be reached, the sync application's error otherwise).
  std::optional<std::string> makeListenerEndpoint(std::optional<kp::fileprovider::Error>& error) override;
  // The same, throwing FpeError.
  kp::xpc::Endpoint makeListenerEndpoint();
  kp::xpc::Endpoint makeCollabServiceListenerEndpoint(const CollabFileInfo& fileInfo);
  bool shouldAcceptNewConnection(const std::shared_ptr<kp::xpc::Listener>& listener,
                                 const kp::xpc::ConnectionPtr& connection);

  const FileInfo& fileInfo() const { return fileInfo_; }

 private:
  const FileInfo fileInfo_;
  const std::shared_ptr<IWorkManager> iWorkManager_;
};

}  // namespace kiv::extension
