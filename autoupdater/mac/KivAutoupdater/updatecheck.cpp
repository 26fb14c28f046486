// KIVUpgradeManager's update check: the schedule guard, the manifest's download and its rules.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "autoupdater/mac/KivAutoupdater/kivupgrademanager.h"
#include "platform/foundation/paths.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqaupreferences.h"

namespace kiv::au {

namespace net = kiv::platform::net;
using Json = nlohmann::json;

namespace {

// A member that is a text, or nothing (other kinds yield no update).
const std::string* textMember(const Json& entry, const char* key) {
  // The pointer leads into the JSON entry itself, so it is good only as long as that entry lives
  // and stays unchanged. The entry must be an object; createUpdateInfo tests that before its
  // calls.
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Compares byte by byte, with no regard to multi-byte letters. The casts matter because
// std::tolower is undefined for negative values, which a plain char may hold.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The integer value of a text: its leading decimal number, 0 when there is none.
std::int64_t integerValueOf(const std::string& text) {
  // Text after the digits is ignored: " 7x" gives 7, and "x7" gives 0.
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
  }
  std::int64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    // Stopping here keeps the multiplication below within 64 bits. "12345678901" ends as
    // 1234567890, which the caller's 0 to 99 test still turns away.
    if (value > 1000000000) {
      break;  // far outside any range of ours already
    }
    value = value * 10 + (text[at] - '0');
  }
  return negative ? -value : value;
}

// The path of a file URL, or nothing for other schemes.
std::optional<std::string> filePath(const std::string& url) {
  const std::string scheme = "file://";
  if (url.size() < scheme.size() || !equalsIgnoringCase(url.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  if (rest.rfind("localhost/", 0) == 0) {
    rest = rest.substr(9);
  }
  return rest;
}

}  // namespace

bool KIVUpgradeManager::tooSoonToCheck(std::optional<double> now) const {
  // Zero stands for no check so far, so the first call gets through whatever the clock says.
  if (lastCheckTime_ == 0) {
    return false;
  }
  const double current = now.value_or(monotonicNow());
  // Elapsed time is rounded to whole seconds, so 99.6 counts as 100. An interval shorter than the
  // grace period gives a threshold of 0 rather than a negative one, and the next check may then
  // follow at once.
  const auto elapsed = static_cast<std::int64_t>(std::llround(current - lastCheckTime_));
  const std::int64_t threshold =
      std::max<std::int64_t>(0, settings_.getUpdateIntervalSeconds() - kGracePeriodForUpgradeCheck);
  return threshold > elapsed;
}

// Runs the guards in order, then starts the download, whose completion carries on in
// processUpdateData. The clock is read once, so the guard, the log line and the stored time agree.
void KIVUpgradeManager::checkForUpgrade(std::optional<double> now) {
  const double current = now.value_or(monotonicNow());
  if (tooSoonToCheck(current)) {
    LUM_LOG_INFO
        << "[KQUpgradeManager checkForUpgrade] - skipping this check, won't be able to check again for "
           "another "
        << std::to_string(lastCheckTime_ + static_cast<double>(settings_.getUpdateIntervalSeconds()) -
                          current)
        << " seconds";
    return;
  }
  // Stored before the track and build tests and before the download, so a disabled, aborted or
  // failed check uses up the interval too.
  lastCheckTime_ = current;
  settings_.initializeTrackSetting();
  // A track name that is not set differs from "disabled", so the check goes on; parseUpdateData
  // can then find an update only in the mac_min entry.
  if (getUpdateTrackName() == "disabled") {
    LUM_LOG_INFO
        << "[KQUpgradeManager checkForUpgrade] - Updating is disabled via track name. Cancelling check for "
           "updates.";
    return;
  }
  LUM_LOG_INFO << "[KQUpgradeManager checkForUpgrade] - start";
  if (bundle_->version() == "DebugVersion(IDE)") {
    LUM_LOG_INFO
        << "[KQUpgradeManager checkForUpgrade] - upgrade disabled for DebugVersion build... aborting "
           "upgrade check";
    Metrics::RecordMetric("UpdateInstallDisabled", __FILE__, MetricsDict{{"failure_reason", "debug"}},
                          std::nullopt, this);
    return;
  }
  // The callback holds a bare pointer to this manager, which must therefore outlive the download.
  // For a file URL the whole processing is over before "finish" is logged; for other URLs that
  // line says only that the request was handed over.
  downloadUpdateData([this](std::optional<std::string> data) { processUpdateData(data); });
  LUM_LOG_INFO << "[KQUpgradeManager checkForUpgrade] - finish";
}

// Gives completion the manifest's bytes, or nothing on failure. A file URL is read on the spot,
// and completion runs before this returns; other URLs go through the session's data task.
void KIVUpgradeManager::downloadUpdateData(std::function<void(std::optional<std::string>)> completion) {
  const std::string url = settings_.getUpdateURL().value_or("");
  LUM_LOG_INFO << "[KQUpgradeManager downloadUpdateData] - query URL is " << url;
  if (const auto path = filePath(url)) {
    std::ifstream in(kp::sysPath(*path), std::ios::binary);
    std::ostringstream bytes;
    if (in) {
      bytes << in.rdbuf();
    }
    // An empty file sets the failure bit on the output stream, not on the input, so it passes here
    // as an empty text and parseUpdateData turns it away.
    if (!in || bytes.str().size() > kMaxManifestBytes) {
      LUM_LOG_ERROR << "[KQUpgradeManager downloadUpdateData] - Error getting data from alternate URL " << url
                    << ": cannot read " << *path;
      completion(std::nullopt);
      return;
    }
    completion(bytes.str());
    return;
  }
  auto task = urlSession_->dataTask(
      AUURLRequest::requestWithURL(url),
      [this, completion](std::string body, std::optional<net::UrlResponse> response,
                         std::optional<net::UrlError> error) {
        LUM_LOG_INFO << "[KQUpgradeManager downloadUpdateData] - HTTP response: "
                     << (response ? response->url + " " + std::to_string(response->statusCode) : "(null)");
        if (error) {
          LUM_LOG_ERROR << "[KQUpgradeManager downloadUpdateData] - Error getting data from api server: "
                        << error->description << " (" << error->code << ")";
          Metrics::RecordMetric("UpdateCheckFailed", __FILE__,
                                MetricsDict{{"failure_reason", std::to_string(error->code)}}, std::nullopt,
                                this);
          // The counter grows only on "not connected" errors, and the second one shuts the
          // auto-updater down without calling completion. Other errors leave the count alone, so
          // not connected, timeout, not connected still adds up to two; a request without an error
          // sets it back to 0.
          if (error->code == net::kUrlErrorNotConnectedToInternet && ++mNetworkFailureCount_ > 1) {
            LUM_LOG_ERROR
                << "[KQUpgradeManager downloadUpdateData] - Received too many 'no network' errors - "
                   "restarting the AU";
            Metrics::RecordMetric("UpdateRestart", __FILE__, this);
            shutdownAU();
            return;
          }
          completion(std::nullopt);
          return;
        }
        mNetworkFailureCount_ = 0;
        completion(std::move(body));
      });
  if (!task) {
    LUM_LOG_WARNING << "[KQUpgradeManager downloadUpdateData] - data task could not be created";
    completion(std::nullopt);
    return;
  }
  LUM_LOG_INFO << "[KQUpgradeManager downloadUpdateData] - data task download starting";
  task->resume();
}

// Decides between installing a package already on disk and fetching it. The update acted on may be
// the cached one instead of the manifest's, as actionableUpdateData chooses.
void KIVUpgradeManager::processUpdateData(const std::optional<std::string>& data) {
  if (!data) {
    LUM_LOG_ERROR << "[KQUpgradeManager processUpdateData] - updateData is unexpectedly nil";
    return;
  }
  const auto parsed = parseUpdateData(*data);
  if (!parsed) {
    LUM_LOG_ERROR << "[KQUpgradeManager processUpdateData] - updateInfo is nil";
    return;
  }
  const auto actionable = actionableUpdateData(parsed);
  if (!actionable) {
    LUM_LOG_INFO << "[KQUpgradeManager processUpdateData] - no actionable update";
    return;
  }
  struct stat st {};
  const auto local = kp::sysPath(actionable->localInstallPath());
  // lstat does not follow links, so a symbolic link at the package's path does not count as a
  // finished download. A missing or empty file also leads to a new download.
  if (::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0) {
    promptKivUIForUpdateIfUIRunning(actionable);
  } else if (hooks.beginDownloadAndUpdate) {
    hooks.beginDownloadAndUpdate(actionable);
  } else {
    installer_->beginDownloadAndUpdate(
        {actionable->versionString(), actionable->downloadURL(), actionable->description()});
  }
}

KIVUpgradeManager::UpgradeInfoPtr KIVUpgradeManager::parseUpdateData(const std::string& data) {
  LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - Got app data response: " << data.substr(0, 4096);
  if (data.empty()) {
    LUM_LOG_WARNING << "[KQUpgradeManager parseUpdateData] - no response from api server, aborting";
    return nullptr;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before any lookup.
  const Json json = Json::parse(data, nullptr, false);
  if (json.is_discarded()) {
    LUM_LOG_WARNING
        << "[KQUpgradeManager parseUpdateData] - error parsing response for new version check: not "
           "JSON";
    return nullptr;
  }
  const auto mac = json.is_object() ? json.find("mac") : json.end();
  // The order of these tests matters: the iterator is followed only once it is known not to be the
  // end.
  if (!json.is_object() || mac == json.end() || !mac->is_object() || mac->empty()) {
    LUM_LOG_WARNING << "[KQUpgradeManager parseUpdateData] - upgrade info from api server malformed or "
                       "incomplete: bad platform info";
    return nullptr;
  }
  const auto minEntry = json.find("mac_min");
  const KQVersionNumber current = currentVersionNumber();
  auto trackInfo = createUpdateInfo(getTrackInfoFromPlatform(*mac));
  auto minInfo = createUpdateInfo(minEntry != json.end() ? &*minEntry : nullptr);

  UpgradeInfoPtr candidate;
  // Below the minimum version the update is required, and the newer of the two entries is taken.
  // With 2.0 installed and a minimum of 2.1, a track at 2.3 gives 2.3 and a track at 2.0.5 gives
  // 2.1, both marked required. At 2.1 or later the track's entry is taken, unmarked.
  if (minInfo && current.compare(minInfo->version()) < 0) {
    candidate = trackInfo && minInfo->version().compare(trackInfo->version()) < 0 ? trackInfo : minInfo;
    candidate->required = true;
    LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - version available is " << candidate->description();
  } else {
    if (!minInfo) {
      LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - malformed JSON: no mac_min track set";
    }
    if (trackInfo) {
      candidate = trackInfo;
      LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - version available is "
                   << candidate->description();
    } else {
      if (const auto track = getUpdateTrackName()) {
        LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - no upgrade info found for track " << *track
                     << ": upgrade info from api server malformed, incomplete or not in our rollout range";
        Metrics::RecordMetric("UpdateInstallJSONError", __FILE__, this);
      } else {
        LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - no upgrade info found: track name not set";
      }
      // In this branch the minimum is either absent or not above the installed version, so this
      // candidate ends below in one of the two messages and yields no update.
      candidate = minInfo;
    }
  }
  // Neither entry gave an update: nothing to compare.
  if (!candidate) {
    LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - no update in the manifest";
    return nullptr;
  }
  // Strictly newer: the same version is not installed again, and a track that is behind the
  // installed version causes no downgrade.
  if (candidate->version().compare(current) > 0) {
    return candidate;
  }
  LUM_LOG_INFO << "[KQUpgradeManager parseUpdateData] - version " << candidate->versionString()
               << " is not newer than current version; ignoring this update";
  return nullptr;
}

// The result points into the caller's parsed manifest and must not outlive it. Keys are visited in
// sorted order, so if "Beta" and "beta" are both present, "Beta" wins.
const Json* KIVUpgradeManager::getTrackInfoFromPlatform(const Json& mac) const {
  const auto track = getUpdateTrackName();
  if (!track) {
    return nullptr;
  }
  for (auto it = mac.begin(); it != mac.end(); ++it) {
    if (equalsIgnoringCase(it.key(), *track)) {
      return &it.value();
    }
  }
  return nullptr;
}

namespace {

// The version names the package's file in the updates folder and reads alike to us and to the
// package's installer: one that does not is no update.
bool namesAPackage(const std::string& version) {
  if (KQVersionNumber::hasWhiteSpace(version)) {
    LUM_LOG_WARNING << "[KQUpgradeManager createUpdateInfo] - upgrade info from api server malformed: the "
                       "version \""
                    << version << "\" holds white space";
    return false;
  }
  if (autoupdater::AUPackageInstaller::localInstallPath(version)) {
    return true;
  }
  LUM_LOG_WARNING << "[KQUpgradeManager createUpdateInfo] - upgrade info from api server malformed: the "
                     "version is not a file name";
  return false;
}

}  // namespace

// Tries the staged rollout first and falls back to the entry's general version when a rollout
// member is missing, its version is refused, or this installation is outside the range.
KIVUpgradeManager::UpgradeInfoPtr KIVUpgradeManager::createUpdateInfo(const Json* entry) {
  if (entry == nullptr || !entry->is_object()) {
    return nullptr;
  }
  const std::string* rolloutVersion = textMember(*entry, "rollout-version");
  const std::string* rolloutUrl = textMember(*entry, "rollout-url");
  const std::string* rolloutRange = textMember(*entry, "rollout-range");
  if (rolloutVersion && rolloutUrl && rolloutRange && namesAPackage(*rolloutVersion)) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t dash; (dash = rolloutRange->find('-', from)) != std::string::npos; from = dash + 1) {
      parts.push_back(rolloutRange->substr(from, dash - from));
    }
    parts.push_back(rolloutRange->substr(from));
    // A range must split into exactly two parts. "50" and "10-20-30" reject the whole entry, with
    // no fallback to the general version, whereas bounds that are equal or above 99 do fall back.
    if (parts.size() != 2) {
      LUM_LOG_WARNING << "[KQUpgradeManager createUpdateInfo] - upgrade info from api server malformed or "
                         "incomplete: bad rollout info";
      return nullptr;
    }
    const std::int64_t lo = integerValueOf(parts[0]);
    const std::int64_t hi = integerValueOf(parts[1]);
    if (lo >= 0 && lo <= 99 && hi >= 0 && hi <= 99 && lo != hi) {
      const std::int64_t id = settings_.getRolloutId();
      // A lower bound above the upper one wraps around the end: "90-10" takes in ids 95 and 5 but
      // not 50, while "10-90" takes in 50 but not 95. Both bounds are included.
      const bool inRollout = lo < hi ? (lo <= id && id <= hi) : (id >= lo || id <= hi);
      if (inRollout) {
        return std::make_shared<KIVUpgradeInfo>(*rolloutVersion, *rolloutUrl);
      }
    }
  }
  const std::string* version = textMember(*entry, "version");
  const std::string* url = textMember(*entry, "download-url");
  if (version && url && namesAPackage(*version)) {
    return std::make_shared<KIVUpgradeInfo>(*version, *url);
  }
  return nullptr;
}

// Weighs the manifest's update against the cached one; the update must not be null. A required
// update yields only to a newer cached version, while an optional one must itself be newer to
// replace the cache.
KIVUpgradeManager::UpgradeInfoPtr KIVUpgradeManager::actionableUpdateData(UpgradeInfoPtr update) {
  UpgradeInfoPtr pending = hooks.cachedUpgradeInfo ? hooks.cachedUpgradeInfo() : nullptr;
  if (pending) {
    LUM_LOG_INFO << "[KQUpgradeManager actionableUpdateData] - cached version exists and is "
                 << pending->description();
  }
  LUM_LOG_INFO << "[KQUpgradeManager actionableUpdateData] - new version exists and is "
               << update->description();
  // Repeated checks that find the same version record the metric once. Only the last version is
  // remembered, so 2.1, 2.2, 2.1 records three times.
  if (lastMetrickedFoundVersion_ != update->versionString()) {
    Metrics::RecordMetric("UpdateInstallFoundUpdate", __FILE__,
                          MetricsDict{{"client_ver", update->versionString()}}, std::nullopt, this);
    lastMetrickedFoundVersion_ = update->versionString();
  }
  const auto clearPending = [this] {
    if (hooks.clearUpdatePromptState) {
      hooks.clearUpdatePromptState();
    }
    AUPreferencesHelper::clearUpdateInfo();
  };
  if (update->required) {
    // The newer cached version also satisfies the requirement, so it inherits the mark: required
    // 2.3 against cached 2.5 returns 2.5 as required. On equal versions the cache is cleared and
    // the manifest's update is used.
    if (pending && update->version().compare(pending->version()) < 0) {
      pending->required = true;
      return pending;
    }
    clearPending();
    return update;
  }
  if (pending && update->version().compare(pending->version()) > 0) {
    clearPending();
    return update;
  }
  // Reached when the cached version is the same or newer, so its prompt state is kept.
  if (pending) {
    LUM_LOG_INFO << "prompt with cached version";
    return pending;
  }
  return update;
}

// A missing hook counts as no running UI, and the update then goes ahead without a prompt.
void KIVUpgradeManager::promptKivUIForUpdateIfUIRunning(UpgradeInfoPtr update) {
  const pid_t pid = hooks.getKivUIPid ? hooks.getKivUIPid() : -1;
  if (pid == -1) {
    AUPreferencesHelper::setIsKivUIRunning(false);
    Metrics::RecordMetric("UpdateWithoutPrompt", __FILE__, this);
    if (hooks.updateWithoutPrompting) {
      hooks.updateWithoutPrompting(update);
    }
    return;
  }
  // Stored before the hook runs, so the flag is in place if the hook starts the update; the
  // per-user helper relaunches the application according to it.
  AUPreferencesHelper::setIsKivUIRunning(true);
  if (hooks.promptForUpdate) {
    hooks.promptForUpdate(update);
  }
  Metrics::RecordMetric("UpdatePromptBegin", __FILE__, this);
}

}  // namespace kiv::au
