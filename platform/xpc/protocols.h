// The typed protocols of the services the File Provider extension offers for its items, written by
// hand over this layer's messages: for each, the interface a service object implements, the
// exported object that decodes messages into calls on it, and the proxy a caller sends through.
//
// Exported objects check every argument that the peer sends; a message whose arguments do not fit
// is answered with kCoderReadCorrupt where its reply has an error, and otherwise dropped. Proxies
// call each completion exactly once, on the connection's queue; a failed connection reaches the
// completion as its error (with the other values absent, false or zero).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/progress.h"
#include "platform/xpc/xpc.h"

namespace kiv::platform::xpc {

// The enumeration service of the extension's control tool and of the outside test client.
inline constexpr char kMarmoServiceName[] = "com.kiv.desktop.kivfileproviderMarmoService";

class MarmoServiceProtocol {
 public:
  static constexpr char kEnumerateItems[] = "enumerateItemsForContainerWithItemIdentifier:completionHandler:";
  // The listing as UTF-8 JSON bytes, or the error; exactly one of them.
  using EnumerationCompletion =
      std::function<void(std::optional<std::string> data, std::optional<Error> error)>;

  static const Interface& interface();

  virtual ~MarmoServiceProtocol() = default;
  virtual void enumerateItemsForContainer(const std::string& itemIdentifier,
                                          EnumerationCompletion completion) = 0;
};

std::shared_ptr<ExportedObject> exportMarmoService(std::shared_ptr<MarmoServiceProtocol> service);

class MarmoServiceProxy final : public MarmoServiceProtocol {
 public:
  // `connection` has the protocol's remote interface and is resumed.
  explicit MarmoServiceProxy(ConnectionPtr connection) : connection_(std::move(connection)) {}
  void enumerateItemsForContainer(const std::string& itemIdentifier,
                                  EnumerationCompletion completion) override;

  // The control tool's call: connects to the endpoint, asks once for the container's listing and
  // waits for the answer, then closes the connection. Exactly one of data and error is set.
  struct Answer {
    std::optional<std::string> data;
    std::optional<Error> error;
  };
  static Answer enumerate(const Endpoint& endpoint, const std::string& itemIdentifier);

 private:
  ConnectionPtr connection_;
};

// The office suites' co-authoring service.
inline constexpr char kOfficeServiceName[] = "com.microsoft.office.CoauthoringService.v1";

class OfficeServiceProtocol {
 public:
  static constexpr char kRetrieveProperties[] = "retrievePropertiesAtItem:reply:";
  // The co-authoring properties: texts and byte strings (Data) by key.
  using PropertiesReply = std::function<void(Dict properties)>;

  static const Interface& interface();

  virtual ~OfficeServiceProtocol() = default;
  // `url` is the file URL the suite names, when it names one.
  virtual void retrievePropertiesAtItem(const std::optional<std::string>& url, PropertiesReply reply) = 0;
};

std::shared_ptr<ExportedObject> exportOfficeService(std::shared_ptr<OfficeServiceProtocol> service);

class OfficeServiceProxy {
 public:
  explicit OfficeServiceProxy(ConnectionPtr connection) : connection_(std::move(connection)) {}
  // The properties, or the connection's error.
  void retrievePropertiesAtItem(const std::optional<std::string>& url,
                                std::function<void(std::optional<Dict>, std::optional<Error>)> completion);

 private:
  ConnectionPtr connection_;
};

// The iWork applications' collaboration service, one document per connection.
inline constexpr char kIWorkCollaborationServiceName[] = "com.apple.iWorkCollaboration";

class collaborationProtocol {
 public:
  using Date = std::chrono::system_clock::time_point;
  using ErrorCompletion = std::function<void(std::optional<Error>)>;
  using VersionCompletion =
      std::function<void(std::uint64_t version, std::uint64_t capabilities, std::optional<Error>)>;
  using TokenCompletion = std::function<void(
      std::optional<std::string> fileProviderIdentifier, std::optional<std::string> documentIdentifier,
      std::optional<std::string> accessToken, std::optional<Date> expirationDate, std::optional<Error>)>;
  using PrivacyCompletion =
      std::function<void(bool ownerAllowed, bool userAllowed, std::optional<std::string> privacySettingsURL,
                         std::optional<Error>)>;
  using TextCompletion = std::function<void(std::optional<std::string>, std::optional<Error>)>;

  static constexpr char kFetchVersionAndCapabilities[] = "fetchVersionAndCapabilitiesWithCompletionHandler:";
  static constexpr char kSetEnvironmentType[] = "setEnvironmentType:";
  static constexpr char kFetchCollaborationToken[] = "fetchCollaborationTokenWithCompletionHandler:";
  static constexpr char kFetchLatestRevision[] = "fetchLatestRevisionWithCompletionHandler:";
  static constexpr char kRefreshSharingState[] = "refreshSharingStateWithCompletionHandler:";
  static constexpr char kFetchPrivacyState[] = "fetchPrivacyStateWithCompletionHandler:";
  static constexpr char kDocumentIsInUse[] = "documentIsInUseWithTimeout:";
  static constexpr char kFetchFileProviderIdentifier[] = "fetchFileProviderIdentifierWithCompletionHandler:";
  static constexpr char kFetchURLForSharingFile[] = "fetchURLForSharingFileWithCompletionHandler:";

  static const Interface& interface();

  virtual ~collaborationProtocol() = default;
  virtual void fetchVersionAndCapabilities(VersionCompletion completionHandler) = 0;
  virtual void setEnvironmentType(std::uint64_t environmentType) = 0;
  // The progresses stay on the side that made them; the peer only hears the completion.
  virtual std::shared_ptr<Progress> fetchCollaborationToken(TokenCompletion completionHandler) = 0;
  virtual std::shared_ptr<Progress> fetchLatestRevision(ErrorCompletion completionHandler) = 0;
  virtual std::shared_ptr<Progress> refreshSharingState(ErrorCompletion completionHandler) = 0;
  virtual std::shared_ptr<Progress> fetchPrivacyState(PrivacyCompletion completionHandler) = 0;
  // `timeout` in seconds; the exported object passes on only finite values of zero or more.
  virtual void documentIsInUse(double timeout) = 0;
  virtual void fetchFileProviderIdentifier(TextCompletion completionHandler) = 0;
  virtual void fetchURLForSharingFile(TextCompletion completionHandler) = 0;
};

std::shared_ptr<ExportedObject> exportCollaboration(std::shared_ptr<collaborationProtocol> document);

// The caller's side. Its progresses count one unit, completed when the answer arrives.
class collaborationProtocolProxy final : public collaborationProtocol {
 public:
  explicit collaborationProtocolProxy(ConnectionPtr connection) : connection_(std::move(connection)) {}
  void fetchVersionAndCapabilities(VersionCompletion completionHandler) override;
  void setEnvironmentType(std::uint64_t environmentType) override;
  std::shared_ptr<Progress> fetchCollaborationToken(TokenCompletion completionHandler) override;
  std::shared_ptr<Progress> fetchLatestRevision(ErrorCompletion completionHandler) override;
  std::shared_ptr<Progress> refreshSharingState(ErrorCompletion completionHandler) override;
  std::shared_ptr<Progress> fetchPrivacyState(PrivacyCompletion completionHandler) override;
  void documentIsInUse(double timeout) override;
  void fetchFileProviderIdentifier(TextCompletion completionHandler) override;
  void fetchURLForSharingFile(TextCompletion completionHandler) override;

 private:
  ConnectionPtr connection_;
};

}  // namespace kiv::platform::xpc
