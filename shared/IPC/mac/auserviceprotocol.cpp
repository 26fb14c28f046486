/*
 * Carries the auto-updater's cleanup and update calls across an XPC connection in both directions.
 * On the calling side the proxy packs a target and hints into a value array, sends it under a
 * selector and unpacks the answer into a typed callback. On the serving side the exported object
 * checks the incoming values, picks the service method by selector and packs its result for the
 * way back. Both sides depend on the same selector strings and the same order and types of values,
 * so a change to one must be made to the other.
 */
#include "shared/IPC/mac/auserviceprotocol.h"

#include <optional>
#include <utility>

namespace kiv::ipc {

#ifndef KIV_TEAM_IDENTIFIER
#error "KIV_TEAM_IDENTIFIER names the maker's code-signing team"
#endif
const char* const AUServiceKivTeamIdentifier = KIV_TEAM_IDENTIFIER;

namespace {

using kp::xpc::Arguments;

// Built on the client for an answer that arrived but has the wrong shape, so that it reaches the
// same error handler as a failed connection.
kp::xpc::Error malformedReply(const std::string& selector) {
  return kp::xpc::Error{kp::xpc::kCocoaErrorDomain,
                        kp::xpc::kCoderReadCorrupt,
                        {{"NSDebugDescription", "malformed reply to " + selector}}};
}

// The target and hints of a cleanup call; none when they do not fit.
std::optional<std::pair<AUCleanupTarget, std::vector<std::string>>> cleanupArguments(const Arguments& args) {
  // The count is tested before indexing, so a short message yields null pointers here instead of a
  // read past the end.
  const std::int64_t* target = args.size() == 2 ? args[0].get<std::int64_t>() : nullptr;
  const kp::Array* list = args.size() == 2 ? args[1].get<kp::Array>() : nullptr;
  // Exactly kAUMaxHints entries still pass, 65 do not; an empty list is valid. The target's value
  // is not compared with the known ones, so any integer goes on to the service.
  if (!target || !list || list->size() > kAUMaxHints) {
    return std::nullopt;
  }
  std::vector<std::string> hints;
  for (const kp::Value& value : *list) {
    const std::string* hint = value.get<std::string>();
    // One bad hint rejects the whole call rather than being skipped. The length counts bytes, not
    // characters.
    if (!hint || hint->size() > kAUMaxHintBytes) {
      return std::nullopt;
    }
    hints.push_back(*hint);
  }
  return std::make_pair(*target, std::move(hints));
}

kp::Array toArray(const std::vector<std::string>& strings) {
  return kp::Array(strings.begin(), strings.end());
}

// Shares ownership of the service, which therefore lives at least as long as this object.
class Exported final : public kp::xpc::ExportedObject {
 public:
  explicit Exported(std::shared_ptr<AUServiceProtocol> service) : service_(std::move(service)) {}

  void invoke(const std::string& selector, const Arguments& args, kp::xpc::Reply reply) override {
    if (!reply) {
      return;  // every method answers; a message that wants no answer is none of them
    }
    if (selector == AUServiceProtocol::kDetectCleanup || selector == AUServiceProtocol::kPerformCleanup) {
      auto call = cleanupArguments(args);
      if (!call) {
        return;
      }
      if (selector == AUServiceProtocol::kDetectCleanup) {
        // The callback holds its own copy of the reply, so the service may answer after invoke()
        // has returned. Paths come first and the flag second, as the proxy reads them.
        service_->detectCleanupForTarget(call->first, std::move(call->second),
                                         [reply](std::vector<std::string> paths, bool userDataPresent) {
                                           reply({kp::Value(toArray(paths)), kp::Value(userDataPresent)});
                                         });
      } else {
        service_->performCleanupForTarget(call->first, std::move(call->second),
                                          [reply](bool succeeded, std::int64_t itemsRemoved) {
                                            reply({kp::Value(succeeded), kp::Value(itemsRemoved)});
                                          });
      }
      return;
    }
    // The remaining methods take no arguments, so one stray value drops the message before its
    // selector is looked at. An unknown selector also ends without an answer.
    if (!args.empty()) {
      return;
    }
    auto done = [reply] { reply({}); };
    if (selector == AUServiceProtocol::kUpdateOnQuit) {
      service_->updateOnQuitWithReply(std::move(done));
    } else if (selector == AUServiceProtocol::kClearUpdateInfo) {
      service_->clearUpdateInfoWithReply(std::move(done));
    } else if (selector == AUServiceProtocol::kExpectSilentUpdate) {
      service_->expectSilentUpdateWithReply(std::move(done));
    } else if (selector == AUServiceProtocol::kClearIsKivUIRunning) {
      service_->clearIsKivUIRunningWithReply(std::move(done));
    }
  }

 private:
  std::shared_ptr<AUServiceProtocol> service_;
};

}  // namespace

const kp::xpc::Interface& AUServiceProtocol::interface() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. A new
  // method needs its selector here as well as a branch in invoke().
  static const kp::xpc::Interface kInterface{"AUServiceProtocol",
                                             {kDetectCleanup, kPerformCleanup, kUpdateOnQuit,
                                              kClearUpdateInfo, kExpectSilentUpdate, kClearIsKivUIRunning}};
  return kInterface;
}

std::shared_ptr<kp::xpc::ExportedObject> exportAUService(std::shared_ptr<AUServiceProtocol> service) {
  return std::make_shared<Exported>(std::move(service));
}

void AUServiceProxy::detectCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                                            DetectionReply reply) {
  // The error handler is used twice: the reply callback keeps a copy for malformed answers, and
  // send() gets one for its own failures. Nothing captures the proxy itself.
  connection_->send(
      kDetectCleanup, {kp::Value(target), kp::Value(toArray(hints))},
      [reply = std::move(reply), onError = onError_](Arguments values) {
        const kp::Array* paths = values.size() == 2 ? values[0].get<kp::Array>() : nullptr;
        const bool* present = values.size() == 2 ? values[1].get<bool>() : nullptr;
        std::vector<std::string> found;
        // A missing array is walked as an empty one. An element that is no string clears `paths`,
        // which marks the reply malformed below, so a partial list is never delivered; an empty
        // array is a proper answer.
        for (const kp::Value& value : paths ? *paths : kp::Array{}) {
          if (const std::string* path = value.get<std::string>()) {
            found.push_back(*path);
          } else {
            paths = nullptr;
            break;
          }
        }
        if (!paths || !present) {
          onError(malformedReply(kDetectCleanup));
          return;
        }
        reply(std::move(found), *present);
      },
      onError_);
}

void AUServiceProxy::performCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                                             CleanupReply reply) {
  connection_->send(
      kPerformCleanup, {kp::Value(target), kp::Value(toArray(hints))},
      [reply = std::move(reply), onError = onError_](Arguments values) {
        const bool* succeeded = values.size() == 2 ? values[0].get<bool>() : nullptr;
        const std::int64_t* removed = values.size() == 2 ? values[1].get<std::int64_t>() : nullptr;
        if (!succeeded || !removed) {
          onError(malformedReply(kPerformCleanup));
          return;
        }
        reply(*succeeded, *removed);
      },
      onError_);
}

// Shared by the four methods without arguments or results. The arrival of the answer is the whole
// message, so values in it are ignored.
void AUServiceProxy::acknowledged(const char* selector, Reply reply) {
  connection_->send(
      selector, {}, [reply = std::move(reply)](Arguments) { reply(); }, onError_);
}

void AUServiceProxy::updateOnQuitWithReply(Reply reply) {
  acknowledged(kUpdateOnQuit, std::move(reply));
}

void AUServiceProxy::clearUpdateInfoWithReply(Reply reply) {
  acknowledged(kClearUpdateInfo, std::move(reply));
}

void AUServiceProxy::expectSilentUpdateWithReply(Reply reply) {
  acknowledged(kExpectSilentUpdate, std::move(reply));
}

void AUServiceProxy::clearIsKivUIRunningWithReply(Reply reply) {
  acknowledged(kClearIsKivUIRunning, std::move(reply));
}

}  // namespace kiv::ipc
