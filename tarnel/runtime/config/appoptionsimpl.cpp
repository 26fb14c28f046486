#include "tarnel/runtime/config/appoptionsimpl.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cctype>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "platform/foundation/socket.h"
#include "shared/IPC/socketpath.h"
#include "tarnel/runtime/platformutils.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace kiv::logging {

// Lets "log-level" take the six level names and nothing else. Found by argument-dependent
// lookup from the option library; internal so that it can never clash with another one.
static void validate(boost::any& target, const std::vector<std::string>& values, Level*, int) {
  po::validators::check_first_occurrence(target);
  const std::string& text = po::validators::get_single_string(values);
  static const std::pair<const char*, Level> names[] = {
      {"trace", Level::trace},     {"debug", Level::debug}, {"info", Level::info},
      {"warning", Level::warning}, {"error", Level::error}, {"fatal", Level::fatal},
  };
  for (const auto& [name, level] : names) {
    if (text == name) {
      target = level;
      return;
    }
  }
  throw po::invalid_option_value(text);
}

}  // namespace kiv::logging

namespace kiv {

namespace {

// An unsigned option value. The option library's own conversion turns "-1" into the
// largest value of the type, so a negative count would silently mean "unlimited".
template <typename T>
struct UnsignedValue {
  T value = 0;
};

template <typename T>
void validate(boost::any& target, const std::vector<std::string>& values, UnsignedValue<T>*, int) {
  po::validators::check_first_occurrence(target);
  const std::string& text = po::validators::get_single_string(values);
  if (!text.empty() && text.front() == '-') {
    throw po::invalid_option_value(text);
  }
  try {
    target = UnsignedValue<T>{boost::lexical_cast<T>(text)};
  } catch (const boost::bad_lexical_cast&) {
    throw po::invalid_option_value(text);
  }
}

constexpr std::uint64_t kLargestRefetchTimeout =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The longest pipe name of the engine's channels in the home folder ("SyncToTarnel" and
// "TarnelToSync"); the extension's channels lie deeper, in the application-group container.
constexpr std::size_t kLongestHomePipeNameLength = 12;

// The product name must be one plain folder name (ipc::checkProductName says why), and short
// enough for the engine's sockets in the home folder.
void checkProductName(const std::string& name, const fs::path& home) {
  try {
    ipc::checkProductName(name);
  } catch (const std::invalid_argument& e) {
    throw po::error("the argument ('" + name + "') for option '--product-name' is invalid: " + e.what());
  }
  // The tightest of the name's uses is the socket path: home / ("." + name + "_" + pipe name)
  // must fit a Unix-domain socket address. Folder and log-file names (255 bytes each) then
  // fit too. Checked here, before the log opens, so that a name that can never work creates
  // no folder; the sockets in the container are checked again when they are made.
  const std::size_t pathWithoutName =
      home.string().size() + std::string("/._").size() + kLongestHomePipeNameLength;
  const std::size_t room =
      pathWithoutName < platform::kMaxSocketPathLength ? platform::kMaxSocketPathLength - pathWithoutName : 0;
  if (name.size() > room) {
    throw po::error("the argument for option '--product-name' is invalid: it is " +
                    std::to_string(name.size()) + " bytes long, and at most " + std::to_string(room) +
                    " fit in the names of the engine's sockets");
  }
}

// The volume is followed by its UUID: a text that is no UUID would match no volume, or every
// one, so it is refused before anything starts. The form volumes report: 8-4-4-4-12 hex digits.
void checkVolumeUUID(const std::string& text) {
  static constexpr std::size_t dashes[] = {8, 13, 18, 23};
  bool valid = text.size() == 36;
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    const bool dashHere = std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes);
    valid = dashHere ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!valid) {
    throw po::error("the argument ('" + text +
                    "') for option '--volume-uuid' is invalid: a volume UUID is written as 8-4-4-4-12 "
                    "hexadecimal digits");
  }
}

}  // namespace

const char* const AppOptionsImpl::defaultProductName = "Kiv";

const std::string& AppOptionsImpl::companyName() {
  static const std::string name = "Kiv";
  return name;
}

const std::string& AppOptionsImpl::databaseName() {
  static const std::string name = "tarnelfs.db";
  return name;
}

AppOptionsImpl::AppOptionsImpl(int argc, const char** argv)
    : allOptions_("All Options"),
      allowedOptions_("Allowed Options"),
      hiddenOptions_("Hidden Options"),
      configuration_(fs::path()) {
  const fs::path defaultMountPath = util::getHomePath() / defaultProductName;
  std::string mountPath;
  std::string volumeUUID;
  UnsignedValue<std::uint32_t> maxLogFiles;
  UnsignedValue<std::uint64_t> refetchTimeout;

  // clang-format off
  allowedOptions_.add_options()
      ("help", po::bool_switch(&help_), "Display help message")
      ("standalone", po::bool_switch(&standalone_), "Use to run in standalone mode, without the sync engine.")
      ("product-name", po::value<std::string>(&productName_)->default_value(defaultProductName),
       "Name used to identify the product regardless of the mount path. This name will be used to determine the "
       "internal, non-user-facing file paths (log/db/cache paths, etc.)")
      ("database-id", po::value<std::string>(&databaseId_),
       "Identifier for engine database. If set Tarnel will check if the same identifier isset in Tarnel database to "
       "avoid inconsistency.The provided value will be set in database if not set before.")
      ("user-name", po::value<std::string>(&userName_), "Name used to identify the user")
      ("volume-uuid", po::value<std::string>(&volumeUUID))
      ("mount-path", po::value<std::string>(&mountPath)->default_value(defaultMountPath.string()),
       "The absolute path to mount filesystem on")
      ("log-level", po::value<logging::Level>(&logLevel_)->default_value(logging::Level::info, "info"),
       "Minimum log level (trace|debug|info|warning|error|fatal)")
      ("max-log-files", po::value(&maxLogFiles)->default_value({0}, "0"), "Maximum total number of log files")
      ("folder-prefetch-depth", po::value<std::int32_t>(&folderPrefetchDepth_)->default_value(1),
       "Number of levels deep to prefetch, 0 turns off prefetching.")
      ("default-refetch-timeout-seconds",
       po::value(&refetchTimeout)->default_value({kLargestRefetchTimeout}, std::to_string(kLargestRefetchTimeout)),
       "Time in seconds since last fetch of a folder after which the folder should be refetched. If 0, then folder "
       "will be refetched every time.");
  // clang-format on
  allOptions_.add(allowedOptions_).add(hiddenOptions_);

  const int style = po::command_line_style::unix_style ^ po::command_line_style::allow_guessing;
  const po::parsed_options parsed =
      po::command_line_parser(argc, argv).options(allOptions_).style(style).run();
  // No option takes a positional word: one is a mistake (a value given to a switch, a
  // missing dash) and must not be ignored.
  for (const po::option& option : parsed.options) {
    if (option.position_key >= 0) {
      throw po::error("unexpected argument '" +
                      (option.value.empty() ? std::string() : option.value.front()) + "'");
    }
  }
  po::variables_map variables;
  po::store(parsed, variables);
  po::notify(variables);

  checkProductName(productName_, util::getHomePath());
  if (folderPrefetchDepth_ < 0) {
    throw po::error(
        "the argument ('" + std::to_string(folderPrefetchDepth_) +
        "') for option '--folder-prefetch-depth' is invalid: the depth must be 0 (no prefetching) or "
        "more");
  }
  mountPath_ = mountPath;
  maxLogFiles_ = maxLogFiles.value;
  if (variables.count("volume-uuid")) {
    checkVolumeUUID(volumeUUID);
    volumeUUID_ = volumeUUID;
  }
  // A timeout past the signed range would turn negative; the largest one already means
  // "never refetch because of age".
  refetchTimeout_ = boost::chrono::seconds(
      static_cast<std::int64_t>(std::min(refetchTimeout.value, kLargestRefetchTimeout)));
}

void AppOptionsImpl::printUsage() const {
  std::cout << allowedOptions_ << "\n" << std::flush;
}

fs::path AppOptionsImpl::getDefaultCacheDirParent() const {
  return util::getBaseCachePath() / companyName() / productName_;
}

fs::path AppOptionsImpl::getDirtyDataCachePath() const {
  return getDefaultCacheDirParent() / "unsyncedFiles";
}

fs::path AppOptionsImpl::getDatabasePath() const {
  return getDefaultCacheDirParent() / "data";
}

fs::path AppOptionsImpl::getLogsPath() const {
  return util::getBaseLogsPath() / companyName() / productName_;
}

}  // namespace kiv
