/*
 * Runs one of three command-line tools against files in the user's home folder and the keychain,
 * then logs the call. runUserTool picks the handler by name; the handler checks its arguments,
 * prints its result and returns an exit status, which record() appends to the call log. The
 * pluginkit handler keeps its state in two property lists between runs: an election is accepted
 * after the registry holds the identifier, so registration has to come first.
 */
#include "platform/launchd/usertools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/bundle.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uniquefd.h"
#include "platform/security/keychain.h"

namespace kiv::platform::launchd {

namespace fs = std::filesystem;

namespace {

constexpr int kUsage = 64;
constexpr int kNotFound = 1;
// What security answers when the keychain holds no such item.
constexpr int kItemNotFoundStatus = 44;

// A plain domain name: one path component.
bool isDomainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A list that readPlist yields no value for counts as empty, so the first registration or election
// needs no setup.
Dict readDict(const fs::path& path) {
  return readPlist(path).value_or(Dict{});
}

void writeDict(const fs::path& path, const Dict& dict) {
  fs::create_directories(path.parent_path());
  writePlistAtomic(path, dict);
}

int runPluginkit(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() == 2 && args[0] == "-a") {
    const auto bundle = Bundle::at(args[1]);
    if (!bundle || bundle->identifier().empty()) {
      out << "pluginkit: " << args[1] << " is not a plug-in bundle\n";
      return kNotFound;
    }
    // The whole dictionary is read, changed and written back, so other entries survive.
    // Registering an identifier again replaces its path, which is stored exactly as it was given.
    Dict plugins = readDict(pluginRegistry());
    plugins[bundle->identifier()] = Value(args[1]);
    writeDict(pluginRegistry(), plugins);
    return 0;
  }
  if (args.size() == 4 && args[0] == "-e" && (args[1] == "use" || args[1] == "ignore") && args[2] == "-i") {
    if (!readDict(pluginRegistry()).contains(args[3])) {
      out << "pluginkit: no plug-in matches " << args[3] << "\n";
      return kNotFound;
    }
    Dict elections = readDict(pluginElections());
    elections[args[3]] = Value(args[1]);
    writeDict(pluginElections(), elections);
    return 0;
  }
  out << "usage: pluginkit -a PATH | -e use|ignore -i IDENTIFIER\n";
  return kUsage;
}

int runDefaults(const std::vector<std::string>& args, std::ostream& out) {
  // The name becomes part of a path that is deleted, so it must be a single component:
  // "../com.kiv.desktop" contains a slash and ends here with the usage status.
  if (args.size() != 2 || args[0] != "delete" || !isDomainName(args[1])) {
    out << "usage: defaults delete DOMAIN\n";
    return kUsage;
  }
  std::error_code ec;
  // With the error code overload remove() doesn't throw; a missing file and a failed removal both
  // give false and are reported as not found.
  if (!fs::remove(homeFolder() / "Library/Preferences" / (args[1] + ".plist"), ec)) {
    out << "Domain " << args[1] << " not found.\n";
    return kNotFound;
  }
  return 0;
}

int runSecurity(const std::vector<std::string>& args, std::ostream& out) {
  // The verb plus option and value pairs make an odd count: "-c X -s Y" gives 5 arguments, while
  // an option without its value gives an even count and is refused.
  if (args.empty() || args[0] != "delete-generic-password" || args.size() % 2 != 1) {
    out << "usage: security delete-generic-password [-c CREATOR] [-s SERVICE]\n";
    return kUsage;
  }
  std::string creator;
  std::string service;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "-c") {
      creator = args[i + 1];
    } else if (args[i] == "-s") {
      service = args[i + 1];
    } else {
      out << "usage: security delete-generic-password [-c CREATOR] [-s SERVICE]\n";
      return kUsage;
    }
  }
  if (security::keychain::deleteGenericPassword(creator, service) != security::keychain::kSuccess) {
    out << "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";
    return kItemNotFoundStatus;
  }
  out << "password has been deleted.\n";
  return 0;
}

// Logging is best effort: if the folder or file can't be opened, the call goes unrecorded and the
// tool's status stands. Append mode and the exclusive lock keep lines from simultaneous processes
// whole; closing the descriptor releases the lock.
void record(const std::string& tool, const std::vector<std::string>& args, int status) {
  const fs::path log = toolCallLog();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return;
  }
  ::flock(fd.get(), LOCK_EX);
  writeAll(fd.get(), nlohmann::json{{"tool", tool}, {"args", args}, {"status", status}}.dump() + "\n");
}

}  // namespace

fs::path pluginRegistry() {
  return homeFolder() / "Library/Application Support/kiv-pluginkit/plugins.plist";
}

fs::path pluginElections() {
  return homeFolder() / "Library/Application Support/kiv-pluginkit/elections.plist";
}

fs::path toolCallLog() {
  return homeFolder() / "Library/Logs/kiv-tools/calls.jsonl";
}

int runUserTool(const std::string& tool, const std::vector<std::string>& args, std::ostream& out) {
  // An unknown tool name keeps this status and is still recorded.
  int status = kUsage;
  if (tool == "pluginkit") {
    status = runPluginkit(args, out);
  } else if (tool == "defaults") {
    status = runDefaults(args, out);
  } else if (tool == "security") {
    status = runSecurity(args, out);
  } else {
    out << "kiv-usertool: start it as pluginkit, defaults or security\n";
  }
  record(tool, args, status);
  return status;
}

}  // namespace kiv::platform::launchd
