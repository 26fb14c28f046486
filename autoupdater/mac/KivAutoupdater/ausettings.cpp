/*
 * Keeps the auto-updater's settings in one shared defaults store and looks up the main bundle's
 * versions and the console user. Getters pass on what the store holds or convert it leniently,
 * with a built-in value when nothing usable is there. The rollout and install ids are made on
 * first request and stored, so that later calls give the same answer. When no update track is
 * stored, initializeTrackSetting finds the console user's home, reads the preferences file there
 * under strict limits and copies its track into the store.
 */
#include "autoupdater/mac/KivAutoupdater/ausettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <charconv>
#include <random>

#include "platform/foundation/bundle.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/applications.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

namespace kiv::au {

namespace {

// 1 << 20 is 1048576 bytes; a file of exactly that size is still read, as only a larger one is
// turned down.
constexpr off_t kMaxUserPrefsBytes = 1 << 20;

// Gives nullopt when there is no main bundle, when the key is absent and when the value is not a
// string; a number is not turned into text.
std::optional<std::string> infoString(const char* key) {
  const auto bundle = kp::Bundle::main();
  const auto value = bundle ? bundle->info(key) : std::nullopt;
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The leading integer of a text ("12abc" → 12), as the system's integer value reads it.
std::optional<std::int64_t> leadingInteger(const std::string& text) {
  // White space and a plus sign are skipped by hand because std::from_chars accepts neither,
  // though it takes a minus sign itself. " +12abc" gives 12; "abc" and a number too large for 64
  // bits give nullopt.
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
    ++at;
  }
  if (at < text.size() && text[at] == '+') {
    ++at;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + at) {
    return std::nullopt;
  }
  return value;
}

// A number or a numeric text as an integer; nullopt for anything else.
std::optional<std::int64_t> integerValue(const std::optional<kp::Value>& value) {
  if (!value) {
    return std::nullopt;
  }
  if (const std::int64_t* n = value->get<std::int64_t>()) {
    return *n;
  }
  if (const double* d = value->get<double>()) {
    // The bounds lie just inside the 64-bit range of about ±9.22e18, since casting a double beyond
    // it is undefined behaviour. NaN fails both comparisons and gives nullopt. A fraction is cut
    // off: 2.9 becomes 2.
    if (*d > -9.2e18 && *d < 9.2e18) {
      return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
  }
  if (const std::string* s = value->get<std::string>()) {
    return leadingInteger(*s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> KQStandardBundle::version() const {
  return infoString("CFBundleVersion");
}

std::optional<std::string> KQStandardBundle::shortVersion() const {
  return infoString("CFBundleShortVersionString");
}

std::optional<std::string> KQConsoleUser::username() {
  auto user = kp::process::consoleUser();
  if (user && *user == "loginwindow") {
    return std::nullopt;
  }
  return user;
}

std::optional<std::string> KQConsoleUser::homeDirectory() {
  const auto user = username();
  if (!user) {
    return std::nullopt;
  }
  return kp::process::homeDirectoryOf(*user);
}

kp::Dict AUSettings::registrationDefaults() {
  // The interval is in minutes, which getUpdateIntervalSeconds multiplies by 60, while
  // getDownloadTimeout returns its value unconverted.
  return {{kUserDefaultsUpdateURL, kp::Value(kDefaultManifestURL)},
          {kUserDefaultsUpdateInterval, kp::Value(std::int64_t{240})},
          {kUserDefaultsDownloadTimeout, kp::Value(std::int64_t{3600})}};
}

AUSettings::AUSettings(std::shared_ptr<kp::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

std::optional<std::string> AUSettings::getUpdateTrackName() const {
  return defaults_->string(kUserDefaultsUpdateTrackName);
}

std::optional<std::string> AUSettings::getUpdateURL() const {
  return defaults_->string(kUserDefaultsUpdateURL);
}

std::int64_t AUSettings::getRolloutId() {
  // Stored text without a leading number counts as 0 and is left in place; a new id is drawn only
  // when the store gives no string.
  if (const auto stored = defaults_->string("RolloutId")) {
    return leadingInteger(*stored).value_or(0);
  }
  std::random_device device;
  // Both ends are included, so there are 100 equally likely ids. The id is stored as text, the
  // form in which the lookup above asks for it.
  const std::int64_t drawn = std::uniform_int_distribution<std::int64_t>(0, 99)(device);
  defaults_->set("RolloutId", kp::Value(std::to_string(drawn)));
  return drawn;
}

std::string AUSettings::getInstallId() {
  if (const auto stored = defaults_->string("InstallId")) {
    return *stored;
  }
  // Boost writes the UUID in lower case, so it is raised before it is stored. The cast to unsigned
  // char matters because toupper is undefined for negative char values.
  std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  for (char& c : id) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  defaults_->set("InstallId", kp::Value(id));
  return id;
}

std::string AUSettings::getDeviceId() {
  // An install id is made and stored by this call only when the global properties give no device
  // id.
  if (auto id = deviceid::DeviceIdManager::getDeviceIdFromGlobalProperties()) {
    return *id;
  }
  return getInstallId();
}

std::int64_t AUSettings::getFirstCheckDelaySeconds() const {
  // The stored delay is in minutes, as a number or as text: 5, 5.9 and "5" all give 300 seconds,
  // the same as no usable value.
  if (const auto minutes = integerValue(defaults_->object("InitialPollDelay"))) {
    return *minutes * 60;
  }
  return 300;
}

std::int64_t AUSettings::getUpdateIntervalSeconds() const {
  // The upper limit of 525600 minutes is 365 days. A stored 60 gives 3600 seconds; 0, 525601 or
  // text without a number gives 240 * 60 = 14400.
  const auto minutes = integerValue(defaults_->object(kUserDefaultsUpdateInterval));
  // Zero or less would make the recurring timer fire without pause.
  if (!minutes || *minutes <= 0 || *minutes > 525600) {
    return kDefaultUpdateIntervalMinutes * 60;
  }
  return *minutes * 60;
}

double AUSettings::getDownloadTimeout() const {
  // Only a stored integer or double counts here; numeric text, which the two getters above accept,
  // leads to 3600.
  const auto value = defaults_->object(kUserDefaultsDownloadTimeout);
  if (value) {
    if (const std::int64_t* n = value->get<std::int64_t>()) {
      return static_cast<double>(*n);
    }
    if (const double* d = value->get<double>()) {
      return *d;
    }
  }
  return 3600;
}

std::optional<kp::Dict> AUSettings::currentUserKivPrefs() const {
  const auto home = KQConsoleUser::homeDirectory();
  if (!home) {
    return std::nullopt;
  }
  return readUserPrefsFile(*home + "/Library/Preferences/com.kiv.desktop.plist");
}

std::optional<kp::Dict> AUSettings::readUserPrefsFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps a
  // FIFO from blocking it before the type check. Type and size are taken from the open descriptor,
  // not the path, so the file checked is the file read.
  kp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxUserPrefsBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so it repeats until the size seen by fstat is
  // reached. An error, or an end of file before that because the file shrank, discards everything.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return kp::parsePlist(bytes);
}

void AUSettings::initializeTrackSetting() {
  // A stored track is never replaced, so the user's preference counts only while the store has
  // none; after the copy below, later calls normally end here.
  if (getUpdateTrackName()) {
    return;
  }
  LUM_LOG_DEBUG << "No track set, checking GUI user prefs of "
                << KQConsoleUser::username().value_or("(null)");
  const auto prefs = currentUserKivPrefs();
  if (!prefs) {
    return;
  }
  const auto it = prefs->find(kUserDefaultsUpdateTrackName);
  const std::string* track = it != prefs->end() ? it->second.get<std::string>() : nullptr;
  if (track) {
    LUM_LOG_DEBUG << "Setting system track to " << *track;
    defaults_->set(kUserDefaultsUpdateTrackName, kp::Value(*track));
  }
}

bool AUSettings::auIsRunning() const {
  const bool running = defaults_->boolValue("auIsRunning");
  LUM_LOG_INFO << "auIsRunning is " << (running ? 1 : 0);
  return running;
}

void AUSettings::setAUIsRunning(bool running) {
  LUM_LOG_INFO << "Setting AUIsRunning to " << (running ? 1 : 0);
  // A failed store is logged and goes no further, so a caller that merely reports its state is not
  // stopped by it.
  try {
    defaults_->set("auIsRunning", kp::Value(running));
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Cannot store auIsRunning: " << e.what();
  }
}

std::optional<std::string> AUSettings::legacyCachedUpdateVersion() const {
  return defaults_->string(kUserDefaultsLegacyCachedVersion);
}

}  // namespace kiv::au
