/*
 * Answers a test client's questions about thumbnails, uploading state and problem overlays by
 * posting a notification whose name is the verdict. A request is checked as it arrives, then
 * notifyDelegate moves it to the global queue, where handler and delegate are locked, and the step
 * puts the delegate call on the handler's serial queue. Thumbnail requests make that trip twice,
 * first to fetch and then, once the dispatch group is left, to compare. The observer slots are
 * shared between threads and guarded by the mutex; startListening fills them and stopListening
 * empties them.
 */
#include "FileProviderExt/marmoipchandler.h"

#include <unistd.h>

#include <charconv>
#include <sstream>

#include "FileProviderExt/fileprovideritem.h"
#include "FileProviderExt/fpelog.h"
#include "shared_types.h"
#if KIV_MARMO_IPC
#include "platform/distnotify/distnotify.h"
#endif

namespace kiv::extension {

namespace fp = kp::fileprovider;

namespace {

// An uploadingError with this exact text gets the request refused as failed, so it is never
// compared with an item's description.
constexpr char kUnreadUploadingError[] = "Unable to read userInfo from Marmo";

// Null when the key is missing. The pointer leads into `dict`, so it holds only while that
// dictionary lives unchanged; callers that defer work copy the value first.
const kp::Value* find(const kp::Dict& dict, std::string_view key) {
  const auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

// A list of texts, or empty when the value is anything else (one element that is no text included).
std::vector<std::string> texts(const kp::Value* value) {
  std::vector<std::string> result;
  const kp::Array* array = value ? value->get<kp::Array>() : nullptr;
  if (!array) {
    return result;
  }
  for (const kp::Value& item : *array) {
    const std::string* text = item.get<std::string>();
    if (!text) {
      return {};
    }
    result.push_back(*text);
  }
  return result;
}

// A map from text to bytes, or empty when the value is anything else.
kp::Dict dataByText(const kp::Value* value) {
  const kp::Dict* dict = value ? value->get<kp::Dict>() : nullptr;
  if (!dict) {
    return {};
  }
  // One value that is not bytes voids the whole map. getThumbnailResponse relies on this: it
  // dereferences the bytes of an entry without checking their type.
  for (const auto& [key, item] : *dict) {
    if (!item.get<kp::Data>()) {
      return {};
    }
  }
  return *dict;
}

// Decimal digits after an optional sign; "+" always allowed, "-" only when `allowMinus`.
template <class Integer>
std::optional<Integer> parseDecimal(std::string_view text, bool allowMinus) {
  // std::from_chars accepts no leading plus, so the sign is taken off here. "+4" goes on as "4",
  // while "+-4" and a lone "+" are refused, since a second sign would otherwise be read as part of
  // the number.
  if (!text.empty() && (text.front() == '+' || (allowMinus && text.front() == '-'))) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') {
      return std::nullopt;
    }
    // The minus goes back on before parsing, because the magnitude of a signed type's lowest value
    // would overflow by itself. The second call has allowMinus false, which skips the sign branch
    // and so cannot recurse again.
    if (negative) {
      std::string withSign = "-" + std::string(text);
      return parseDecimal<Integer>(withSign, false);
    }
  }
  if (text.empty() || (text.front() == '-' && text.size() == 1)) {
    return std::nullopt;
  }
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Needs the whole text used up: "12a" stops at the letter and fails, and so does a number out of
  // range. An unsigned Integer refuses "-20" here too, since from_chars takes a minus for signed
  // types only.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// For " ab\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. White
// space alone gives an empty result before substr could throw.
std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Prefers the localized description in the error's user info and falls back to what() when that
// key is missing.
std::string localizedDescription(const FpeError& error) {
  const auto it = error.userInfo().find(fp::kLocalizedDescriptionKey);
  return it != error.userInfo().end() ? it->second : error.what();
}

// Builds a list for the log, such as ["12", "12a"]; an empty list gives [].
std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", \"" : "\"") + items[i] + "\"";
  }
  return out + "]";
}

}  // namespace

// Nothing is observed until startListening runs. The delegate is held weakly, so its owner decides
// how long it lives.
MarmoIPCHandler::MarmoIPCHandler(std::weak_ptr<MarmoToFpeDelegate> delegate, kp::distnotify::Center* center)
    : delegate_(std::move(delegate)),
      center_(center),
      queue_(kp::dispatch::Queue::serial("com.kiv.desktop.marmo_ipc_handler")) {}

#if KIV_MARMO_IPC

// Each observer is registered by itself, so one failure does not keep the others from being tried.
void MarmoIPCHandler::startListening() {
  KIVFP_LOG_INFO << "Setting up Distributed Notification listeners";
  auto& center = center_ ? *center_ : kp::distnotify::Center::defaultCenter();
  using Receive = void (MarmoIPCHandler::*)(const std::optional<kp::Dict>&);
  const struct {
    std::optional<std::uint64_t>& slot;
    const char* name;
    Receive receive;
  } observers[] = {
      {marmoThumbnailObserver_, kFetchThumbnail, &MarmoIPCHandler::receiveFetchThumbnail},
      {marmoUploadingStatusObserver_, kGetItemUploadingStatus,
       &MarmoIPCHandler::receiveGetFileProviderItemUploadingStatus},
      {marmoItemHasProblemIconOverlayObserver_, kGetItemHasProblemIconOverlay,
       &MarmoIPCHandler::receiveGetItemHasProblemIconOverlay},
  };
  MutexLock lock(mutex_);
  for (const auto& o : observers) {
    // A second start would otherwise answer every request twice.
    if (o.slot) {
      center.removeObserver(*o.slot);
    }
    // Cleared before the attempt: if addObserver throws, the slot must not keep the number of a
    // registration already removed.
    o.slot.reset();
    try {
      // The block keeps the handler alive while it is registered.
      o.slot = center.addObserver(
          o.name, nullptr,
          [self = shared_from_this(), receive = o.receive](const kp::distnotify::Notification& n) {
            KIVFP_LOG_INFO << "Received " << n.name;
            if (n.senderUid != ::geteuid()) {
              KIVFP_LOG_WARNING << "Ignoring " << n.name << " of uid " << n.senderUid
                                << ": only our own user's requests are taken";
              return;
            }
            ((*self).*receive)(n.userInfo);
          });
    } catch (const std::exception& e) {
      // Test instrumentation only: the extension goes on without it.
      KIVFP_LOG_ERROR << "Could not observe " << o.name << ": " << e.what();
    }
  }
}

// Can be called repeatedly, as an empty slot is only logged. Requests already taken go on after it
// and may still be answered.
void MarmoIPCHandler::stopListening() {
  auto& center = center_ ? *center_ : kp::distnotify::Center::defaultCenter();
  MutexLock lock(mutex_);
  const struct {
    std::optional<std::uint64_t>& slot;
    const char* unset;
  } slots[] = {
      {marmoThumbnailObserver_, "Thumbnail Observer not set, doing nothing"},
      {marmoUploadingStatusObserver_, "Uploading Status Observer not set, doing nothing"},
      {marmoItemHasProblemIconOverlayObserver_, "Problem Icon Overlay Observer not set, doing nothing"},
  };
  for (const auto& s : slots) {
    if (s.slot) {
      center.removeObserver(*s.slot);
      s.slot.reset();
    } else {
      KIVFP_LOG_INFO << s.unset;
    }
  }
}

// The answer carries no user info, so the answers to a request with several inodes can be told
// apart by name only.
void MarmoIPCHandler::post(const char* name) {
  auto& center = center_ ? *center_ : kp::distnotify::Center::defaultCenter();
  // To our own user's processes only, never to every session.
  center.post(name, std::nullopt, kp::distnotify::kDeliverImmediately);
}

#else

// The slots stay empty in this build, so isListening stays false.
void MarmoIPCHandler::startListening() {
  KIVFP_LOG_INFO << "Setting up Distributed Notification listeners";
  KIVFP_LOG_WARNING << "This build has no Marmo notification channel; no request will be answered";
}

void MarmoIPCHandler::stopListening() {
  KIVFP_LOG_INFO << "Thumbnail Observer not set, doing nothing";
  KIVFP_LOG_INFO << "Uploading Status Observer not set, doing nothing";
  KIVFP_LOG_INFO << "Problem Icon Overlay Observer not set, doing nothing";
}

void MarmoIPCHandler::post(const char*) {}

#endif

// True only with all three registered; after a partly failed start it is false although the
// registered observers do answer.
bool MarmoIPCHandler::isListening() const {
  MutexLock lock(mutex_);
  return marmoThumbnailObserver_ && marmoUploadingStatusObserver_ && marmoItemHasProblemIconOverlayObserver_;
}

// Holds handler and delegate weakly while the step waits and strongly while it runs. `name` is
// kept as a bare pointer until then, so it must be a string literal or live as long. A dropped
// step posts no answer.
void MarmoIPCHandler::notifyDelegate(const char* name, Step step) {
  kp::dispatch::Queue::global().async(
      [weakSelf = weak_from_this(), weakDelegate = delegate_, name, step = std::move(step)] {
        const auto self = weakSelf.lock();
        const auto delegate = weakDelegate.lock();
        if (!self || !delegate) {
          KIVFP_LOG_WARNING << "Ignoring " << name;
          return;
        }
        step(*self, delegate);
      });
}

// Thumbnails.

void MarmoIPCHandler::receiveFetchThumbnail(const std::optional<kp::Dict>& userInfo) {
  KIVFP_LOG_INFO << "Received request to fetch FPE Thumbnail";
  // Checks only that both entries exist. Without them the request ends with no answer, unlike the
  // other two requests, which post a failure. An entry of the wrong type reads as empty later: no
  // inodes to compare, or no bytes expected for them.
  if (!userInfo || !find(*userInfo, "inodeIDs") || !find(*userInfo, "kivThumbnails")) {
    return;
  }
  auto group = std::make_shared<kp::dispatch::Group>();
  // The identifiers are the texts as sent; only the comparison below needs numbers.
  const std::vector<fp::ItemIdentifier> identifiers = texts(find(*userInfo, "inodeIDs"));
  // Enters the group before it returns. This must come before notify, as a group with nothing
  // entered would run the comparison at once, ahead of the fetch.
  fetchThumbnailsTest(identifiers, group);
  group->notify(*queue_, [weakSelf = weak_from_this(), userInfo] {
    const auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    auto inodeIDs = texts(find(*userInfo, "inodeIDs"));
    auto kivThumbnails = dataByText(find(*userInfo, "kivThumbnails"));
    self->notifyDelegate("getThumbnailResponse(inodeIDs:kivThumbnails:)",
                         [inodeIDs = std::move(inodeIDs), kivThumbnails = std::move(kivThumbnails)](
                             MarmoIPCHandler& handler, const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
                           handler.getThumbnailResponse(inodeIDs, kivThumbnails, delegate);
                         });
  });
}

// Runs the extension's own fetch for the identifiers and leaves the group when it completes. The
// images are not collected here; the comparison reads them through thumbnailResponse afterwards.
void MarmoIPCHandler::fetchThumbnailsTest(const std::vector<fp::ItemIdentifier>& inodeIDs,
                                          const std::shared_ptr<kp::dispatch::Group>& dispatchGroup) {
  KIVFP_LOG_INFO << "Sending test fetch thumbnails request for inodeIds: " << joined(inodeIDs);
  dispatchGroup->enter();
  notifyDelegate(
      "fetchThumbnailsTest(inodeIDs:dispatchGroup:)",
      [inodeIDs, dispatchGroup](MarmoIPCHandler& handler,
                                const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
        handler.queue_->async([inodeIDs, dispatchGroup, delegate] {
          const auto progress = delegate->fetchThumbnails(
              inodeIDs, [](const fp::ItemIdentifier&, std::optional<std::string>, std::optional<FpeError>) {},
              [dispatchGroup](std::optional<FpeError> error) {
                // Left on failure too, so the comparison still follows a failed fetch. The
                // delegate must call this exactly once, since each enter needs one leave.
                dispatchGroup->leave();
                if (!error) {
                  KIVFP_LOG_INFO << "fetch thumbnail error is nil";
                } else {
                  KIVFP_LOG_ERROR << "error is " << error->what();
                }
              });
          if (progress) {
            KIVFP_LOG_INFO << "<Progress> Fraction completed: " << progress->fractionCompleted()
                           << " / Completed: " << progress->completedUnitCount() << " of "
                           << progress->totalUnitCount();
          } else {
            KIVFP_LOG_INFO << "nil";
          }
        });
      });
}

void MarmoIPCHandler::getThumbnailResponse(const std::vector<std::string>& inodeIDs,
                                           const kp::Dict& kivThumbnails,
                                           const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
  for (const std::string& inodeID : inodeIDs) {
    // Texts that are no number were passed to the fetch but are skipped here without an answer.
    const auto inode = parseDecimal<std::int64_t>(inodeID, true);
    if (!inode) {
      continue;
    }
    // Looked up by the text as sent, while the response is looked up by number: for "+4" the map
    // needs the key "+4", but the delegate is asked for 4.
    const kp::Value* expectedValue = find(kivThumbnails, inodeID);
    std::optional<std::string> expected;
    if (expectedValue) {
      const auto& bytes = expectedValue->get<kp::Data>()->bytes;
      expected.emplace(bytes.begin(), bytes.end());
    }
    queue_->async([self = shared_from_this(), delegate, inode = *inode, inodeID, expected] {
      const auto response = delegate->thumbnailResponse(inode);
      if (!response) {
        KIVFP_LOG_WARNING << "response inode ID " << inode << " was not found in thumbnail response map";
        return;
      }
      KIVFP_LOG_INFO << "FPE Thumbnail fetch status is " << response->status << ", for inodeID " << inode;
      // Bytes on both sides must be equal, and none on both sides is a match. Bytes on one side
      // alone are a mismatch, even when they are empty, because a set field differs from an unset
      // one.
      const bool thumbnailMatchesExpected = response->__isset.thumbnail
                                                ? expected.has_value() && *expected == response->thumbnail
                                                : !expected.has_value();
      const bool thumbnailFetchNotSuccessful = response->status != ThumbnailStatusCode::SUCCESS;
      self->returnThumbnailResponse(thumbnailMatchesExpected, inodeID, thumbnailFetchNotSuccessful);
    });
  }
}

void MarmoIPCHandler::returnThumbnailResponse(bool thumbnailMatchesExpected, const std::string& inodeID,
                                              bool thumbnailFetchNotSuccessful) {
  // A status other than SUCCESS wins over the comparison: equal bytes with NOT_AVAILABLE still
  // give the failed answer. The log line below reports the comparison in either case.
  if (thumbnailFetchNotSuccessful) {
    post(kThumbnailFailed);
  } else {
    post(thumbnailMatchesExpected ? kThumbnailsMatched : kThumbnailsDidNotMatch);
  }
  KIVFP_LOG_INFO << "Sending result of thumbnail comparison: " << boolText(thumbnailMatchesExpected)
                 << ", for inodeID: " << inodeID;
}

// Uploading status.

void MarmoIPCHandler::receiveGetFileProviderItemUploadingStatus(const std::optional<kp::Dict>& userInfo) {
  const kp::Value* inodeValue = userInfo ? find(*userInfo, "inodeID") : nullptr;
  const kp::Value* errorValue = userInfo ? find(*userInfo, "uploadingError") : nullptr;
  const kp::Value* uploadedValue = userInfo ? find(*userInfo, "isUploaded") : nullptr;
  const std::string* inodeID = inodeValue ? inodeValue->get<std::string>() : nullptr;
  const std::string* uploadingError = errorValue ? errorValue->get<std::string>() : nullptr;
  const bool* isUploaded = uploadedValue ? uploadedValue->get<bool>() : nullptr;
  // A missing entry or one of the wrong type has become null by here. An empty inodeID is refused,
  // but an empty uploadingError is valid and means that no error is expected.
  if (!inodeID || inodeID->empty() || !uploadingError || *uploadingError == kUnreadUploadingError ||
      !isUploaded) {
    post(kUploadingStatusFailed);
    KIVFP_LOG_WARNING << "Did not read user info from marmo successfully - Sending get uploading status "
                         "failed notification to marmo";
    return;
  }
  KIVFP_LOG_INFO << "Attempting to retrieve fileprovider item with inodeID: " << *inodeID;
  // The values are copied into the step because the pointers lead into `userInfo`, which the step
  // may outlive.
  notifyDelegate(
      "getFileProviderItemAndValidateUploadingStatus(inodeID:expectedUploadingErrorDescription:"
      "expectedIsUploaded:)",
      [inodeID = *inodeID, expected = *uploadingError, expectedIsUploaded = *isUploaded](
          MarmoIPCHandler& handler, const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
        handler.getFileProviderItemAndValidateUploadingStatus(inodeID, expected, expectedIsUploaded,
                                                              delegate);
      });
}

void MarmoIPCHandler::getFileProviderItemAndValidateUploadingStatus(
    const std::string& inodeID, const std::string& expectedUploadingErrorDescription, bool expectedIsUploaded,
    const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
  queue_->async(
      [self = shared_from_this(), delegate, inodeID, expectedUploadingErrorDescription, expectedIsUploaded] {
        // The completion decides the verdict on whatever thread the delegate calls it, and keeps
        // the handler alive until then.
        delegate->getFileProviderItem(inodeID, fp::Request{},
                                      [self, expectedUploadingErrorDescription, expectedIsUploaded](
                                          fp::ItemPtr item, std::optional<fp::Error> error) {
                                        if (error) {
                                          self->post(kUploadingStatusFailed);
                                          KIVFP_LOG_WARNING
                                              << "Error calling getFileProviderItem() - Sending get "
                                                 "uploading status failed notification to marmo";
                                          return;
                                        }
                                        self->returnFileProviderItemUploadingStatus(
                                            item, expectedUploadingErrorDescription, expectedIsUploaded);
                                      });
      });
}

void MarmoIPCHandler::returnFileProviderItemUploadingStatus(
    const fp::ItemPtr& fileProviderItem, const std::string& expectedUploadingErrorDescription,
    bool expectedIsUploaded) {
  if (!fileProviderItem) {
    KIVFP_LOG_INFO << "Sending 'GetItemUploadingStatusFailed' notification to marmo";
    post(kUploadingStatusFailed);
    return;
  }
  // Only our own items answer the uploading error.
  const auto* ours = dynamic_cast<const FileProviderItem*>(fileProviderItem.get());
  // An item of another class counts as one without an error.
  const std::optional<FpeError> uploadingError = ours ? ours->uploadingError() : std::nullopt;
  bool matched = false;
  // With an error the expected text is trimmed and searched for; without one it must be exactly
  // empty, so " " does not match.
  if (uploadingError) {
    matched = checkIfUploadingStatusMatch(*uploadingError, expectedUploadingErrorDescription,
                                          fileProviderItem->isUploaded(), expectedIsUploaded);
  } else if (expectedUploadingErrorDescription.empty() &&
             fileProviderItem->isUploaded() == expectedIsUploaded) {
    KIVFP_LOG_INFO << "isUploaded values match, both uploadingErrors are empty";
    matched = true;
  }
  if (matched) {
    KIVFP_LOG_INFO << "Sending 'UploadingStatusMatched' notification to marmo";
    post(kUploadingStatusMatched);
  } else {
    KIVFP_LOG_INFO << "Sending 'UploadingStatusDidNotMatch' notification to marmo";
    post(kUploadingStatusDidNotMatch);
  }
}

bool MarmoIPCHandler::checkIfUploadingStatusMatch(const FpeError& actualUploadingError,
                                                  const std::string& expectedUploadingErrorDescription,
                                                  bool actualIsUploaded, bool expectedIsUploaded) {
  const std::string actual = trimmed(localizedDescription(actualUploadingError));
  const std::string expected = trimmed(expectedUploadingErrorDescription);
  KIVFP_LOG_INFO << "Actual uploadingError localized description trimmed: " << actual;
  KIVFP_LOG_INFO << "Expected uploadingErrror localized description trimmed: " << expected;
  // The empty check is needed because find locates an empty text in any text, which would let it
  // match every error. "can't sync" is found in "Kiv can't sync this item." and matches if the
  // flags agree.
  const bool match = !expected.empty() && actual.find(expected) != std::string::npos &&
                     actualIsUploaded == expectedIsUploaded;
  if (match) {
    KIVFP_LOG_INFO << "Both uploadingError and isUploaded values match";
  }
  return match;
}

// Problem overlay.

void MarmoIPCHandler::receiveGetItemHasProblemIconOverlay(const std::optional<kp::Dict>& userInfo) {
  KIVFP_LOG_INFO << "Received notification from Marmo about problem icon overlay";
  const char* refusal = nullptr;
  const std::string* inodeID = nullptr;
  const bool* expected = nullptr;
  // Each branch sets its pointer inside the condition, so when no refusal is set both pointers are
  // non-null and can be dereferenced below.
  if (!userInfo) {
    refusal = "Did not read user info from marmo successfully";
  } else if (const kp::Value* v = find(*userInfo, "inodeID"); !v || !(inodeID = v->get<std::string>())) {
    refusal = "Did not get inode id as string successfully";
  } else if (const kp::Value* e = find(*userInfo, "expectedHasProblemIconOverlay");
             !e || !(expected = e->get<bool>())) {
    refusal = "Did not get expectedHasProblemIconOverlay as bool successfully";
  }
  if (refusal) {
    KIVFP_LOG_WARNING << refusal;
    post(kProblemOverlayFailed);
    return;
  }
  KIVFP_LOG_INFO << "Validating that the item inodeID: " << *inodeID
                 << " has the problem icon overlay set correctly with expectedHasProblemIconOverlay: "
                 << boolText(*expected);
  notifyDelegate("getItemAndValidateProblemIconOverlay(inodeID:expectedHasProblemIconOverlay:)",
                 [inodeID = *inodeID, expected = *expected](
                     MarmoIPCHandler& handler, const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
                   handler.getItemAndValidateProblemIconOverlay(inodeID, expected, delegate);
                 });
}

void MarmoIPCHandler::getItemAndValidateProblemIconOverlay(
    const std::string& inodeID, bool expectedHasProblemIconOverlay,
    const std::shared_ptr<MarmoToFpeDelegate>& delegate) {
  queue_->async([self = shared_from_this(), delegate, inodeID, expectedHasProblemIconOverlay] {
    // The number is parsed only here, so a bad one is answered from the serial queue. "+22" is
    // read as 22; "20a", "-20" and 18446744073709551616, one above the largest unsigned 64-bit
    // value, are failures.
    const auto inode = parseDecimal<std::uint64_t>(inodeID, false);
    if (!inode) {
      KIVFP_LOG_WARNING << "Did not initialize inode id as a UInt64 successfully";
      self->post(kProblemOverlayFailed);
      return;
    }
    const auto metadata = delegate->getTarnelToFpeNodeMetadata(*inode);
    if (!metadata) {
      KIVFP_LOG_WARNING << "Did not get tarnelToFpeNodeMetadata from marmo delegate successfully";
      self->post(kProblemOverlayFailed);
      return;
    }
    // An unset overlay counts as no problem, as does one of another kind such as Pending, so an
    // expected false then matches.
    const bool hasProblem =
        metadata->__isset.iconOverlay && metadata->iconOverlay == SyncIconOverlay::Problem;
    if (hasProblem == expectedHasProblemIconOverlay) {
      KIVFP_LOG_INFO << "The problem icon overlay matched as expected";
      self->post(kProblemOverlayMatched);
    } else {
      KIVFP_LOG_INFO << "The problem icon overlay did not match as expected";
      self->post(kProblemOverlayDidNotMatch);
    }
  });
}

}  // namespace kiv::extension
