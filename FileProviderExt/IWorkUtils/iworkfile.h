// One iWork document's collaboration data (owner, sharing, write permission, cloud id and a cached
// collaboration token) and the collaboration calls an iWork application makes on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/IWorkUtils/iworkengineproxy.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/iworkitems.h"
#include "platform/foundation/progress.h"
#include "shared/threads/mutex.h"
#include "shell_types.h"

namespace kiv::extension {

// The file-info map's readers. Each logs what it cannot use and gives none (false for booleans,
// which are "1" or "0").
using CollabDictionary = std::map<std::string, std::string>;
std::optional<std::string> getStringValueFromDictionaryKey(const CollabDictionary& dictionary,
                                                           const std::string& key);
bool getBoolValueFromDictionaryKey(const CollabDictionary& dictionary, const std::string& key);
// A decimal number, whole or not, with an optional sign.
std::optional<double> getNSNumberValueFromDictionaryKey(const CollabDictionary& dictionary,
                                                        const std::string& key);
// A non-empty string that is a well-formed URL reference.
std::optional<std::string> getURLFromDictionaryKey(const CollabDictionary& dictionary,
                                                   const std::string& key);
bool isValidURLString(const std::string& text);

// The fields set at creation never change; those that answers update (cloud id, token, expiry,
// sharing flags) are guarded by one lock, as answers arrive on the proxy's queue while
// connections and the item factory read them on their own threads. Made with std::make_shared
// only. A pending request holds its document weakly (the proxy's requests must not keep the
// documents, and through them the proxy, alive): an answer for a document that is gone is only
// handed on.
class IWorkFile : public std::enable_shared_from_this<IWorkFile> {
 public:
  enum class SharedItemRole { Owner, Participant };
  using Clock = std::chrono::system_clock;

  static constexpr std::uint64_t kProtocolVersion = 1;
  static constexpr std::uint64_t kCapabilities = 62;
  static constexpr char kGrantType[] = "urn:kiv:params:oauth:grant-type:iwork-token-exchange";
  static constexpr std::chrono::seconds kDefaultTokenLifetime{3500};
  static constexpr std::chrono::seconds kTokenRefreshMargin{900};

  // The proxy may be null only where no collaboration call is made (the item factory's tests).
  IWorkFile(CollabFileInfo fileInfo, const CollabDictionary& fileInfoDict,
            std::shared_ptr<IWorkEngineProxy> iWorkEngineProxy);
  IWorkFile(const IWorkFile&) = delete;
  IWorkFile& operator=(const IWorkFile&) = delete;

  const CollabFileInfo& fileInfo() const { return fileInfo_; }
  bool hasCompleteFileInfo() const { return hasCompleteFileInfo_; }
  const std::optional<std::string>& sha1() const { return sha1_; }
  const std::optional<std::string>& ownerId() const { return ownerId_; }
  const std::optional<std::string>& ownerName() const { return ownerName_; }
  const std::optional<std::string>& userId() const { return userId_; }
  std::optional<std::string> fileProviderIdentifier() const;
  std::optional<std::string> documentIdentifier() const;
  bool isShared() const;
  bool hasReadWritePermissions() const;
  bool isAccessibleViaSharedLink() const;
  std::string collabEnv() const;
  std::optional<Clock::time_point> documentIsInUseUntil() const;
  std::optional<Clock::time_point> expirationDate() const;
  bool hasAccessToken() const;

  // The given name and then the family name, as far as the owner's name has them.
  std::vector<std::string> ownerNameComponents() const;
  SharedItemRole currentUserRole() const;
  // All of the above that the document's item shows, read at once.
  IWorkSharing sharing() const;

  // The collaboration calls; every handler runs exactly once.
  using ErrorHandler = std::function<void(std::optional<FpeError>)>;
  using TokenHandler = std::function<void(
      std::optional<std::string> fileProviderIdentifier, std::optional<std::string> documentIdentifier,
      std::optional<std::string> accessToken, std::optional<Clock::time_point> expirationDate,
      std::optional<FpeError>)>;
  using PrivacyHandler =
      std::function<void(bool ownerAllowed, bool userAllowed, std::optional<std::string> privacySettingsURL,
                         std::optional<FpeError>)>;
  using StringHandler = std::function<void(std::optional<std::string>, std::optional<FpeError>)>;

  void fetchVersionAndCapabilities(const std::function<void(std::uint64_t version, std::uint64_t capabilities,
                                                            std::optional<FpeError>)>& handler);
  void setEnvironmentType(std::uint64_t environmentType);
  std::shared_ptr<kp::Progress> fetchCollaborationToken(TokenHandler completionHandler);
  std::shared_ptr<kp::Progress> fetchLatestRevision(ErrorHandler completionHandler);
  std::shared_ptr<kp::Progress> refreshSharingState(ErrorHandler completionHandler);
  std::shared_ptr<kp::Progress> fetchPrivacyState(PrivacyHandler completionHandler);
  void documentIsInUse(double timeout);
  void fetchFileProviderIdentifier(const StringHandler& completionHandler);
  // The URL as text; none when the sync application's string is not a URL.
  void fetchURLForSharingFile(const StringHandler& completionHandler);

  // For the log: the record and the collaboration flags, never the token.
  std::string description() const;

 private:
  struct TokenState {
    std::optional<std::string> documentIdentifier;
    std::optional<std::string> accessToken;
    std::optional<Clock::time_point> expirationDate;
  };
  Clock::time_point now() const;
  void applyTokenAnswer(const std::optional<CollabDictionary>& data, const std::optional<FpeError>& error,
                        std::optional<FpeError>& reported);

  const std::shared_ptr<IWorkEngineProxy> iWorkEngineProxy_;
  const CollabFileInfo fileInfo_;
  const std::optional<std::string> fileProviderIdentifier_ = "com.kiv.drive";
  bool hasCompleteFileInfo_ = false;
  std::optional<std::string> sha1_;
  std::optional<std::string> ownerId_;
  std::optional<std::string> ownerName_;
  std::optional<std::string> userId_;

  mutable Mutex mutex_;
  TokenState token_ KIV_GUARDED_BY(mutex_);
  bool isShared_ KIV_GUARDED_BY(mutex_) = false;
  bool hasReadWritePermissions_ KIV_GUARDED_BY(mutex_) = false;
  bool isAccessibleViaSharedLink_ KIV_GUARDED_BY(mutex_) = false;
  std::string collabEnv_ KIV_GUARDED_BY(mutex_) = "prod";
  std::optional<Clock::time_point> documentIsInUseUntil_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv::extension
