/*
 * Sends an incoming prompt down the way promptWay gives for its type: an alert made from the
 * catalogue and put on the prompt queue, a window opened by the presenter, or a log line alone.
 * The data is logged with secrets masked, while the unmasked original travels on. Closing follows
 * the same split: a login goes to the presenter on the main thread, other requests are cancelled
 * in the queue by their id.
 */
#include "ui/Notifications/promptmanager.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <utility>

#include "platform/ui/core/application.h"
#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/webappurls.h"

namespace kiv::ui {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// non-ASCII bytes become where char is signed.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Sign-in secrets and anything named like a token, whatever the case of the name.
bool isSecretKey(const std::string& key) {
  static const std::set<std::string> secrets{"password",      "token",          "state",
                                             "codechallenge", "code_challenge", "code_verifier",
                                             "codeverifier",  "client_secret",  "clientsecret"};
  // For example "accessToken" lowers to 11 characters, and the comparison from position 6 finds
  // "token". The bare word is shorter than the suffix test demands and is caught by the set.
  const std::string name = lowered(key);
  const std::string suffix = "token";
  return secrets.count(name) != 0 || (name.size() > suffix.size() &&
                                      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Every key with its value, each bounded, and no more than a log's list of entries.
std::string describe(const PromptData& data) {
  using kiv::logging::LogValue;
  std::ostringstream out;
  out << "{";
  std::size_t shown = 0;
  for (const auto& [key, value] : data) {
    // The number printed is the total, not the remainder: with a limit of 2 and 5 entries, two
    // pairs are followed by "(5 entries)".
    if (shown == kiv::logging::kMaxLogListItems) {
      out << ", \u2026 (" << data.size() << " entries)";
      break;
    }
    out << (shown++ == 0 ? "" : ", ") << '"' << LogValue{key} << "\": \"" << LogValue{value} << '"';
  }
  out << "}";
  return out.str();
}

}  // namespace

void PromptWindowPresenter::showPromptWindow(std::int32_t type, const PromptData&, std::int32_t requestId,
                                             bool) {
  LUM_LOG_WARNING << "Prompt type " << type << " opens a window this application does not have; request "
                  << requestId << " is not answered";
}

void PromptWindowPresenter::closeLogin(std::int32_t requestId) {
  LUM_LOG_INFO << "No login window to close for request " << requestId;
}

// The queue is created from the member syncIPC_, as the parameter has been moved from by then;
// syncIPC_ must therefore be declared before promptQueue_.
PromptManager::PromptManager(std::shared_ptr<SyncIPC> syncIPC, std::shared_ptr<VolumeManager> volumeManager,
                             Options options)
    : syncIPC_(std::move(syncIPC)),
      volumeManager_(std::move(volumeManager)),
      windows_(options.windows ? std::move(options.windows) : std::make_shared<PromptWindowPresenter>()),
      catalogue_(std::move(options.catalogue)),
      names_(std::move(options.names)),
      promptQueue_(PromptQueue::create(syncIPC_, std::move(options.queue))) {}

PromptData PromptManager::sanitizeData(const PromptData& data) {
  PromptData safe;
  for (const auto& [key, value] : data) {
    // The key is tested before the value, so a secret that contains a URL is hidden whole instead
    // of passing through sanitizeURL.
    if (isSecretKey(key)) {
      safe[key] = "***[hidden]***";
    } else if (value.find("://") != std::string::npos) {
      safe[key] = sanitizeURL(value);
    } else {
      safe[key] = value;
    }
  }
  return safe;
}

// A context supplied in the options replaces the built one entirely, including its volume
// callback.
PromptCatalogueContext PromptManager::catalogueContext() const {
  if (catalogue_) {
    return *catalogue_;
  }
  PromptCatalogueContext context;
  context.appDisplayName = names_.appDisplayName;
  context.companyName = names_.companyName;
  // After a move the configured volume is the new one: select it and name it in the prompt.
  if (volumeManager_) {
    // The callback shares ownership of the volume manager, so it stays usable after this object is
    // gone. The selection must come before the name is read, or the prompt would name the old
    // volume.
    context.selectConfiguredVolume = [volumes = volumeManager_] {
      volumes->setSelectedAndConfiguredVolumeUUID();
      return volumes->selectedVolumeName();
    };
  }
  return context;
}

void PromptManager::showPrompt(std::int32_t type, const PromptData& data, std::int32_t requestId) {
  LUM_LOG_INFO << "showPrompt " << type << " with data " << describe(sanitizeData(data)) << " and request "
               << requestId;
  const auto resetType = data.find("reset_type");
  // "Silent" and "SILENT" count too; a missing reset_type means not silent.
  const bool silentReset = resetType != data.end() && lowered(resetType->second) == "silent";
  switch (promptWay(type)) {
    case PromptWay::queuedAlert:
      // An empty result means the prompt is dropped, and nothing is queued.
      if (auto request = makeQueuedPrompt(type, data, requestId, catalogueContext())) {
        promptQueue_->addToPromptQueue(std::move(*request));
      }
      break;
    // The presenter is called on the current thread, unlike closeLogin below, so it has to reach
    // the main thread by itself.
    case PromptWay::directAnswer:
    case PromptWay::windowOnMain:
      windows_->showPromptWindow(type, data, requestId, silentReset);
      break;
    case PromptWay::logOnly:
      LUM_LOG_INFO << "STALE_OFFICE_FILE prompt received \u2014 NOP on Mac";
      break;
    case PromptWay::unknown:
      LUM_LOG_ERROR << "Unknown prompt " << type;
      break;
  }
}

void PromptManager::closePrompt(std::int32_t type, std::int32_t requestId) {
  if (type == uiipc::PromptType::LOGIN) {
    // Captures the presenter and not this, so the posted call stays valid if the manager is
    // destroyed first.
    kiv::platform::ui::Application::shared().performOnMain(
        [windows = windows_, requestId] { windows->closeLogin(requestId); });
    return;
  }
  promptQueue_->cancelPrompt(requestId);
  LUM_LOG_INFO << "Canceling promptType=" << type;
}

}  // namespace kiv::ui
