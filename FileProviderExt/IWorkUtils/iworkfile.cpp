/*
 * Keeps one document's collaboration state and turns calls on it into requests to the engine
 * proxy, whose answers come back through callbacks. The constructor fills the fields from a string
 * map through the dictionary readers, which log unusable entries and fall back instead of failing.
 * A token call first asks the proxy for the current cloud id, then either answers from the cached
 * token or sends a request, whose result is folded into the cache before the caller's handler
 * runs. Sharing answers overwrite the three sharing flags in the same manner. No handler is called
 * while mutex_ is held, so a handler may call the getters, which take that lock themselves.
 */
#include "FileProviderExt/IWorkUtils/iworkfile.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <utility>

#include "FileProviderExt/IWorkUtils/collablogtext.h"
#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

namespace {

// The constructor compares the map with this list by size and by name to decide
// hasCompleteFileInfo_, but reads each field by its own literal. A new key therefore has to be
// added here and read there.
constexpr std::array<const char*, 8> kFileInfoKeys = {"kivId",
                                                      "isShared",
                                                      "checksum",
                                                      "ownerId",
                                                      "ownerName",
                                                      "userId",
                                                      "hasReadWritePermissions",
                                                      "isAccessibleViaSharedLink"};

std::string text(const std::optional<std::string>& value) {
  return value ? *value : "nil";
}

// The printed +0000 is fixed text and is right only because gmtime_r splits the time in UTC. With
// a four-digit year the result is 25 characters, which fits the buffer with its terminator.
std::string describeDate(const std::optional<IWorkFile::Clock::time_point>& date) {
  if (!date) {
    return "nil";
  }
  const std::time_t seconds = IWorkFile::Clock::to_time_t(*date);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buffer;
}

std::string describeError(const std::optional<FpeError>& error) {
  return error ? error->what() : "nil";
}

// The percent sign is left out of the list because isValidURLString handles escapes itself. The
// parameter is unsigned because isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool isURLCharacter(unsigned char c) {
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=";
  return std::isalnum(c) != 0 || kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Checks characters and escapes only, not the structure of a URL: "abc" passes as a relative
// reference, while a space or a bad escape fails.
bool isValidURLString(const std::string& candidate) {
  if (candidate.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    const auto c = static_cast<unsigned char>(candidate[i]);
    if (c == '%') {
      // An escape needs two more characters in the string. For "a%2" the sign is at 1 and 1 + 2
      // reaches the size 3, so it is refused before anything is read past the end.
      if (i + 2 >= candidate.size() || std::isxdigit(static_cast<unsigned char>(candidate[i + 1])) == 0 ||
          std::isxdigit(static_cast<unsigned char>(candidate[i + 2])) == 0) {
        return false;
      }
      // Skips the two hex digits; the loop's own increment then steps over the last of them.
      i += 2;
    } else if (!isURLCharacter(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> getStringValueFromDictionaryKey(const CollabDictionary& dictionary,
                                                           const std::string& key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) {
    KIVFP_LOG_WARNING << "Cannot get object at " << key;
    return std::nullopt;
  }
  return found->second;
}

// A missing key, "0" and malformed text all give false, so the result alone cannot tell them
// apart. They differ only in the log: a warning for a missing key, an error for text such as
// "true", nothing for "0".
bool getBoolValueFromDictionaryKey(const CollabDictionary& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) {
    KIVFP_LOG_WARNING << "Cannot get object at " << key;
    return false;
  }
  if (found->second == "1") {
    return true;
  }
  if (found->second != "0") {
    KIVFP_LOG_ERROR << "Object at " << key << " is not a stringified boolean";
  }
  return false;
}

// Scans the whole text by hand before converting, because strtod alone would also take leading
// blanks, exponents, hex and "inf", and would stop silently at trailing characters. At least one
// digit is required, so "-" and "." fail.
std::optional<double> getNSNumberValueFromDictionaryKey(const CollabDictionary& dictionary,
                                                        const std::string& key) {
  const auto found = dictionary.find(key);
  bool parses = found != dictionary.end();
  if (parses) {
    const std::string& value = found->second;
    std::size_t i = value.empty() || (value[0] != '-' && value[0] != '+') ? 0 : 1;
    std::size_t digits = 0;
    bool point = false;
    for (; i < value.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(value[i])) != 0) {
        ++digits;
      } else if (value[i] == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    // For "12x" the scan stops at index 2 with two digits counted, but the size is 3, so the text
    // is refused.
    parses = digits > 0 && i == value.size();
  }
  if (!parses) {
    KIVFP_LOG_WARNING << "Cannot convert object at " << key << " to NSNumber";
    return std::nullopt;
  }
  // Reached only when the key was found and its text passed the scan, so the iterator can be
  // dereferenced here.
  return std::strtod(found->second.c_str(), nullptr);
}

std::optional<std::string> getURLFromDictionaryKey(const CollabDictionary& dictionary,
                                                   const std::string& key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end() || !isValidURLString(found->second)) {
    KIVFP_LOG_WARNING << "Cannot get object at " << key;
    return std::nullopt;
  }
  return found->second;
}

// Writes the guarded members without taking mutex_, as no other thread can reach the object before
// construction ends. An incomplete map is not an error: each missing entry leaves its field at
// none or false.
IWorkFile::IWorkFile(CollabFileInfo fileInfo, const CollabDictionary& fileInfoDict,
                     std::shared_ptr<IWorkEngineProxy> iWorkEngineProxy)
    : iWorkEngineProxy_(std::move(iWorkEngineProxy)), fileInfo_(std::move(fileInfo)) {
  if (fileInfoDict.empty()) {
    KIVFP_LOG_INFO << "fileInfoDict has zero entries";
  }
  // Equal size plus the presence of each listed key means exactly this set. The eight keys and one
  // extra give size 9, so such a map counts as incomplete, just like one that lacks a key.
  bool allKeys = fileInfoDict.size() == kFileInfoKeys.size();
  for (const char* key : kFileInfoKeys) {
    allKeys = allKeys && fileInfoDict.count(key) == 1;
  }
  hasCompleteFileInfo_ = allKeys;
  token_.documentIdentifier = getStringValueFromDictionaryKey(fileInfoDict, "kivId");
  isShared_ = getBoolValueFromDictionaryKey(fileInfoDict, "isShared");
  sha1_ = getStringValueFromDictionaryKey(fileInfoDict, "checksum");
  ownerId_ = getStringValueFromDictionaryKey(fileInfoDict, "ownerId");
  ownerName_ = getStringValueFromDictionaryKey(fileInfoDict, "ownerName");
  userId_ = getStringValueFromDictionaryKey(fileInfoDict, "userId");
  hasReadWritePermissions_ = getBoolValueFromDictionaryKey(fileInfoDict, "hasReadWritePermissions");
  isAccessibleViaSharedLink_ = getBoolValueFromDictionaryKey(fileInfoDict, "isAccessibleViaSharedLink");
  // The owner and user ids go through maskedForLog so that the raw ids stay out of the log; a new
  // field that identifies a person needs the same treatment.
  KIVFP_LOG_INFO << "documentIdentifier: " << text(token_.documentIdentifier)
                 << ", isShared: " << describeFlag(isShared_) << ", sha1: " << text(sha1_)
                 << ", ownerId: " << (ownerId_ ? maskedForLog(*ownerId_) : "nil")
                 << ", ownerName: " << text(ownerName_)
                 << ", userId: " << (userId_ ? maskedForLog(*userId_) : "nil")
                 << ", isAccessibleViaSharedLink: " << describeFlag(isAccessibleViaSharedLink_)
                 << ", hasReadWritePermissions: " << describeFlag(hasReadWritePermissions_)
                 << ", hasCompleteFileInfo: " << describeFlag(hasCompleteFileInfo_);
}

// Needs no lock because the member is const.
std::optional<std::string> IWorkFile::fileProviderIdentifier() const {
  return fileProviderIdentifier_;
}

// Returns a copy, as do the other locked getters, so the caller's value stays intact when an
// answer replaces the member later.
std::optional<std::string> IWorkFile::documentIdentifier() const {
  MutexLock lock(mutex_);
  return token_.documentIdentifier;
}

bool IWorkFile::isShared() const {
  MutexLock lock(mutex_);
  return isShared_;
}

bool IWorkFile::hasReadWritePermissions() const {
  MutexLock lock(mutex_);
  return hasReadWritePermissions_;
}

bool IWorkFile::isAccessibleViaSharedLink() const {
  MutexLock lock(mutex_);
  return isAccessibleViaSharedLink_;
}

std::string IWorkFile::collabEnv() const {
  MutexLock lock(mutex_);
  return collabEnv_;
}

std::optional<IWorkFile::Clock::time_point> IWorkFile::documentIsInUseUntil() const {
  MutexLock lock(mutex_);
  return documentIsInUseUntil_;
}

std::optional<IWorkFile::Clock::time_point> IWorkFile::expirationDate() const {
  MutexLock lock(mutex_);
  return token_.expirationDate;
}

// Tells only whether a token is stored; whether it is still fresh is decided in
// fetchCollaborationToken.
bool IWorkFile::hasAccessToken() const {
  MutexLock lock(mutex_);
  return token_.accessToken.has_value();
}

// Splits at spaces and tabs, takes the first word as one component and joins the rest with single
// spaces as the other: "Ada  Byron King" gives "Ada" and "Byron King". A missing or blank name
// gives an empty list. No lock is needed, as ownerName_ is written only in the constructor.
std::vector<std::string> IWorkFile::ownerNameComponents() const {
  if (!ownerName_) {
    KIVFP_LOG_INFO << "Owner name is nil or unknown, returning default values";
    return {};
  }
  std::vector<std::string> parts;
  std::string part;
  // The added blank ends the last word, so it is stored inside the loop like the others. Runs of
  // blanks add nothing because empty parts are skipped.
  for (const char c : *ownerName_ + " ") {
    if (c == ' ' || c == '\t') {
      if (!part.empty()) {
        parts.push_back(std::move(part));
        part.clear();
      }
    } else {
      part += c;
    }
  }
  if (parts.size() == 1) {
    return {*ownerName_};
  }
  if (parts.empty()) {
    return {};
  }
  std::string family = parts[1];
  for (std::size_t i = 2; i < parts.size(); ++i) {
    family += " " + parts[i];
  }
  return {parts[0], family};
}

// An unknown owner or user counts as Participant, so two missing ids are never taken for a match.
IWorkFile::SharedItemRole IWorkFile::currentUserRole() const {
  return ownerId_ && userId_ && *ownerId_ == *userId_ ? SharedItemRole::Owner : SharedItemRole::Participant;
}

// The role and the name parts depend only on fields fixed at creation and are worked out before
// locking. The two flags that answers can change are read under one lock, so they come from the
// same refresh.
IWorkSharing IWorkFile::sharing() const {
  IWorkSharing sharing;
  sharing.isSharedByCurrentUser = currentUserRole() == SharedItemRole::Owner;
  sharing.ownerNameComponents = ownerNameComponents();
  MutexLock lock(mutex_);
  sharing.isShared = isShared_;
  sharing.hasReadWritePermissions = hasReadWritePermissions_;
  return sharing;
}

// Reads the members directly instead of through the getters, which would try to take mutex_ a
// second time.
std::string IWorkFile::description() const {
  MutexLock lock(mutex_);
  return "IWorkFile(" + describeCollabFileInfo(fileInfo_) +
         ", documentIdentifier=" + text(token_.documentIdentifier) + ", isShared=" + describeFlag(isShared_) +
         ", hasCompleteFileInfo=" + describeFlag(hasCompleteFileInfo_) + ")";
}

// Expiry times are both set and compared with this clock. Taking it from the proxy keeps the two
// consistent and lets tests move time; the system clock serves when there is no proxy.
IWorkFile::Clock::time_point IWorkFile::now() const {
  return iWorkEngineProxy_ ? iWorkEngineProxy_->now() : Clock::now();
}

void IWorkFile::fetchVersionAndCapabilities(
    const std::function<void(std::uint64_t, std::uint64_t, std::optional<FpeError>)>& handler) {
  KIVFP_LOG_INFO << "fetchVersionAndCapabilitiesWithCompletionHandler";
  handler(kProtocolVersion, kCapabilities, std::nullopt);
}

// 0 selects "prod" and any other number "dev". The value is used when a token request is sent;
// nothing is requested here.
void IWorkFile::setEnvironmentType(std::uint64_t environmentType) {
  KIVFP_LOG_INFO << "setEnvironmentType for: " << environmentType;
  MutexLock lock(mutex_);
  collabEnv_ = environmentType == 0 ? "prod" : "dev";
}

void IWorkFile::fetchFileProviderIdentifier(const StringHandler& completionHandler) {
  KIVFP_LOG_INFO << "fetchFileProviderIdentifierWithCompletionHandler";
  completionHandler(fileProviderIdentifier_, std::nullopt);
}

// The end time is worked out once and stored before the proxy is told, and the lock is released
// before that call. A timeout of 30 gives now plus 30 seconds, and fractions of a second are kept
// as far as the clock's resolution allows. Requires a proxy.
void IWorkFile::documentIsInUse(double timeout) {
  const auto until =
      now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  {
    MutexLock lock(mutex_);
    documentIsInUseUntil_ = until;
  }
  KIVFP_LOG_INFO << "documentIsInUseWithTimeout: " << timeout << " seconds, document will be in use until "
                 << describeDate(until);
  iWorkEngineProxy_->notifyDocumentIsInUseWithTimeout(fileInfo_, timeout);
}

// Passes on only the error and drops the answer's data. The callback touches no member, so it does
// not need the weak pointer that refreshSharingState uses.
std::shared_ptr<kp::Progress> IWorkFile::fetchLatestRevision(ErrorHandler completionHandler) {
  KIVFP_LOG_INFO << "fetchLatestRevisionWithCompletionHandler for: " << describeCollabFileInfo(fileInfo_);
  return iWorkEngineProxy_->fetchLatestRevision(
      fileInfo_,
      [handler = std::move(completionHandler)](const std::optional<CollabDictionary>&,
                                               std::optional<FpeError> error) { handler(std::move(error)); });
}

std::shared_ptr<kp::Progress> IWorkFile::refreshSharingState(ErrorHandler completionHandler) {
  KIVFP_LOG_INFO << "refreshSharingStateWithCompletionHandler for: " << describeCollabFileInfo(fileInfo_);
  return iWorkEngineProxy_->refreshSharingState(
      fileInfo_, [weak = weak_from_this(), handler = std::move(completionHandler)](
                     const std::optional<CollabDictionary>& data, std::optional<FpeError> error) {
        // If the document is gone, or the answer has an error or no data, the flags stay as they
        // were and the handler still gets the error.
        const auto self = weak.lock();
        if (self && !error && data) {
          // The flags are parsed before locking and stored together, so a reader holding the lock
          // never sees half an update. A key missing from the answer sets its flag to false; it
          // does not keep the old value.
          const bool shared = getBoolValueFromDictionaryKey(*data, "isShared");
          const bool readWrite = getBoolValueFromDictionaryKey(*data, "hasReadWritePermissions");
          const bool viaLink = getBoolValueFromDictionaryKey(*data, "isAccessibleViaSharedLink");
          MutexLock lock(self->mutex_);
          self->isShared_ = shared;
          self->hasReadWritePermissions_ = readWrite;
          self->isAccessibleViaSharedLink_ = viaLink;
        }
        // Runs after the lock's scope has closed, so the handler can read the new flags through
        // the getters.
        handler(std::move(error));
      });
}

std::shared_ptr<kp::Progress> IWorkFile::fetchPrivacyState(PrivacyHandler completionHandler) {
  KIVFP_LOG_INFO << "fetchPrivacyStateWithCompletionHandler: " << describeCollabFileInfo(fileInfo_);
  return iWorkEngineProxy_->fetchPrivacyState(fileInfo_, [handler = std::move(completionHandler)](
                                                             const std::optional<CollabDictionary>& data,
                                                             std::optional<FpeError> error) {
    KIVFP_LOG_INFO << "fetchPrivacyStateWithCompletionHandler received response from engine";
    bool ownerAllowed = false;
    bool userAllowed = false;
    std::optional<std::string> url;
    // Without data both permissions are reported as false and there is no URL. With data, a
    // malformed URL drops only the URL, and the two flags are still delivered. Nothing is stored
    // in the document.
    if (data) {
      ownerAllowed = getBoolValueFromDictionaryKey(*data, "ownerAllowed");
      userAllowed = getBoolValueFromDictionaryKey(*data, "userAllowed");
      url = getURLFromDictionaryKey(*data, "privacySettingsURL");
    }
    KIVFP_LOG_INFO << "ownerAllowed: " << describeFlag(ownerAllowed)
                   << ", userAllowed: " << describeFlag(userAllowed) << ", privacySettingsURL: " << text(url);
    handler(ownerAllowed, userAllowed, std::move(url), std::move(error));
  });
}

// The callback captures completionHandler by reference, so getCollaboratorsUrl has to run it
// before returning; a deferred call would use a reference that may have ended.
void IWorkFile::fetchURLForSharingFile(const StringHandler& completionHandler) {
  KIVFP_LOG_INFO << "fetchURLForSharingFileWithCompletionHandler";
  iWorkEngineProxy_->getCollaboratorsUrl(
      fileInfo_, [&](std::optional<std::string> url, std::optional<FpeError> error) {
        if (error) {
          completionHandler(std::nullopt, std::move(error));
          return;
        }
        if (url) {
          // Text that is not a URL ends as no URL and no error, unlike a missing URL, which is
          // reported below as a file that does not exist.
          std::optional<std::string> valid = isValidURLString(*url) ? std::move(url) : std::nullopt;
          KIVFP_LOG_INFO << "Calling completion handler with URL " << text(valid);
          completionHandler(std::move(valid), std::nullopt);
          return;
        }
        const FpeError missing(kURLErrorDomain, kURLErrorFileDoesNotExist);
        KIVFP_LOG_INFO << "Calling completion handler with error " << missing.what();
        completionHandler(std::nullopt, missing);
      });
}

// Answers from the cache or asks the proxy for a new token. On the cached path and when the id
// lookup throws, the handler runs before this method returns, so a caller must not count on having
// the progress object first.
std::shared_ptr<kp::Progress> IWorkFile::fetchCollaborationToken(TokenHandler completionHandler) {
  // Works on a copy so that the lock is not held during the id lookup or while a handler runs.
  TokenState cached;
  {
    MutexLock lock(mutex_);
    cached = token_;
  }
  KIVFP_LOG_INFO << "fetchCollaborationTokenWithCompletionHandler for: " << describeCollabFileInfo(fileInfo_)
                 << " (" << text(cached.documentIdentifier);
  std::optional<std::string> cloudId;
  try {
    cloudId = iWorkEngineProxy_->getKivId(fileInfo_);
  } catch (const FpeError& error) {
    // When the id lookup fails, the caller gets the error along with whatever is cached, even if
    // that has expired, and a progress without units. No token request is sent.
    completionHandler(fileProviderIdentifier_, cached.documentIdentifier, cached.accessToken,
                      cached.expirationDate, error);
    return std::make_shared<kp::Progress>();
  }
  // With 901 seconds left the cached token is still used; with 900 a new one is fetched. The
  // default lifetime of 3500 seconds thus allows reuse for just under 2600. The separate test for
  // a missing id matters because two empty optionals compare equal and would pass as a match.
  const bool needsNewToken = !cached.expirationDate ||
                             *cached.expirationDate - now() <= kTokenRefreshMargin ||
                             !cached.documentIdentifier || cached.documentIdentifier != cloudId;
  if (!needsNewToken) {
    auto progress = std::make_shared<kp::Progress>(1);
    progress->setCompletedUnitCount(1);
    KIVFP_LOG_INFO << "Calling completion handler with cached token for " << text(cached.documentIdentifier)
                   << ": " << describeDate(cached.expirationDate);
    completionHandler(fileProviderIdentifier_, cached.documentIdentifier, cached.accessToken,
                      cached.expirationDate, std::nullopt);
    return progress;
  }
  // collabEnv() takes the lock itself, so mutex_ must not be held here. The weak pointer relies on
  // the object being owned by a shared_ptr.
  return iWorkEngineProxy_->getCollabAccessToken(
      fileInfo_, kGrantType, collabEnv(),
      [weak = weak_from_this(), handler = std::move(completionHandler)](
          const std::optional<CollabDictionary>& data, const std::optional<FpeError>& error) {
        const auto self = weak.lock();
        if (!self) {
          // The document is gone (its cache with it): nothing to keep, the caller still hears.
          handler(std::nullopt, std::nullopt, std::nullopt, std::nullopt, error);
          return;
        }
        std::optional<FpeError> reported;
        self->applyTokenAnswer(data, error, reported);
        // The handler gets the state as it stands after the answer was applied, not the raw
        // answer, so cleared or defaulted values reach the caller too.
        TokenState current;
        {
          MutexLock lock(self->mutex_);
          current = self->token_;
        }
        KIVFP_LOG_INFO << "Calling completion handler for " << text(current.documentIdentifier) << ": "
                       << describeDate(current.expirationDate) << " " << describeError(reported);
        handler(self->fileProviderIdentifier_, current.documentIdentifier, current.accessToken,
                current.expirationDate, std::move(reported));
      });
}

// Folds one answer into token_ and sets reported only for errors the caller should see. An answer
// with neither error nor data leaves the cache as it was.
void IWorkFile::applyTokenAnswer(const std::optional<CollabDictionary>& data,
                                 const std::optional<FpeError>& error, std::optional<FpeError>& reported) {
  if (error && error->domain() == kURLErrorDomain && error->code() == kURLErrorFileDoesNotExist) {
    KIVFP_LOG_INFO
        << "Setting document ID, expiration date, and access token to nil because file does not exist";
    MutexLock lock(mutex_);
    // Forgets the id too, and leaves reported empty: the caller sees no error, just a document
    // without id, token or expiry.
    token_ = TokenState{};
    return;
  }
  if (error) {
    KIVFP_LOG_INFO << "Unknown error occurred, setting expiration date and access token to nil";
    reported = error;
    MutexLock lock(mutex_);
    // The document id survives this kind of failure. With the expiry gone, the next call asks for
    // a token again.
    token_.accessToken.reset();
    token_.expirationDate.reset();
    return;
  }
  if (!data) {
    return;
  }
  std::chrono::seconds lifetime = kDefaultTokenLifetime;
  // The count check keeps an absent, optional expiresIn from logging a conversion warning.
  if (data->count("expiresIn") == 1) {
    const auto expiresIn = getNSNumberValueFromDictionaryKey(*data, "expiresIn");
    // Truncating first sends "0.5" to the default instead of a lifetime of zero seconds. The upper
    // bound also rejects infinity, which a very long digit string can yield, and keeps the cast to
    // a 64-bit integer defined.
    if (expiresIn && std::trunc(*expiresIn) > 0 && *expiresIn < 1e12) {
      lifetime = std::chrono::seconds(static_cast<std::int64_t>(*expiresIn));
    }
  }
  // Built before locking, since the readers log and now() calls the proxy. The whole state is
  // replaced: if the answer has no documentIdentifier, the stored id becomes none and the next
  // call requests a token again.
  TokenState answered{getStringValueFromDictionaryKey(*data, "documentIdentifier"),
                      getStringValueFromDictionaryKey(*data, "accessToken"), now() + lifetime};
  MutexLock lock(mutex_);
  token_ = std::move(answered);
}

}  // namespace kiv::extension
