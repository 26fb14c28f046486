/*
 * Installs a package in fixed steps: read the arguments, open the archive, verify it, run
 * preinstall, extract the payload, run postinstall. One open archive object serves the checks and
 * the extractions, and nothing of the package is run or unpacked before verify accepts it. The
 * helpers hand back a reason as text, which InstallLog::failed reports and turns into the exit
 * status. The first failure ends the run and leaves in place what earlier steps did.
 */
#include "platform/launchd/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/process.h"
#include "platform/security/trust.h"
#include "platform/xar/xar.h"

namespace kiv::platform::launchd {

namespace {

namespace fs = std::filesystem;

// Applies to one script run, so the two scripts may each take this long. A script that exceeds it
// counts as failed.
constexpr auto kScriptTimeout = std::chrono::minutes(30);

// Lines of the installer log, each stamped as the system's installer stamps its own.
class InstallLog {
 public:
  // A log that cannot be opened does not stop an install: the descriptor stays negative and log()
  // then does nothing. O_APPEND keeps earlier runs' lines, and O_NOFOLLOW refuses a symbolic link
  // in place of the log file.
  explicit InstallLog(std::ostream& out) : out_(out) {
    const auto path = sysPath(kInstallLog);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  }

  // To the log only.
  void log(const std::string& message) {
    if (fd_.get() < 0) {
      return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S%z", &local);
    // The initialiser fills the rest with zeros and gethostname is given one byte less than the
    // array, so the name stays terminated even when it is cut.
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    // Built whole and handed over in one write, so that with O_APPEND the lines of two installers
    // running together do not interleave piece by piece.
    const std::string line =
        std::string(stamp) + " " + host + " installer[" + std::to_string(::getpid()) + "]: " + message + "\n";
    [[maybe_unused]] const auto written = ::write(fd_.get(), line.data(), line.size());
  }
  // To the log and to the caller.
  void say(const std::string& message) {
    log(message);
    out_ << "installer: " << message << std::endl;
  }
  // Returns the failure status so that a caller can report and leave in one statement.
  int failed(const std::string& why) {
    say("Error - " + why);
    say("The install failed. (" + why + ")");
    return kInstallFailed;
  }

 private:
  std::ostream& out_;
  UniqueFd fd_;
};

// Takes options in pairs and in either order; a repeated option keeps its last value. A trailing
// option without a value is refused: for -target LocalSystem -pkg, i is 2 and i + 1 reaches the
// size 3.
bool parse(const std::vector<std::string>& args, std::string& package, std::string& target) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) {
      return false;
    }
    if (args[i] == "-pkg" || args[i] == "-package") {
      package = args[++i];
    } else if (args[i] == "-target" || args[i] == "-tgt") {
      target = args[++i];
    } else {
      return false;
    }
  }
  return !package.empty() && !target.empty();
}

// Checks the package whole; an empty text when it is sound.
std::string verify(const xar::Archive& archive) {
  std::string error;
  // The signature is looked at only once the checksum holds, so `error` tells of the first check
  // that failed.
  if (!archive.verifyTocChecksum(error) || !archive.verifySignature(error)) {
    return error;
  }
  std::vector<std::shared_ptr<security::Certificate>> chain;
  // Keeps the archive's order of certificates. One that cannot be read refuses the package instead
  // of being left out of the chain.
  for (std::size_t i = 0; i < archive.certificateCount(); ++i) {
    auto cert = security::Certificate::fromDER(archive.certificateDER(i));
    if (!cert) {
      return "a certificate of the package's signature is not readable";
    }
    chain.push_back(std::move(cert));
  }
  // A matching signature shows only that the package's own certificate fits it. Whether that
  // certificate counts is decided here, by its chain and its revocation state.
  const auto trust =
      security::evaluateTrust(chain, {security::TrustPolicy::basicX509, security::TrustPolicy::revocation});
  if (!trust.trusted) {
    return "the package's signature is not trusted: " + trust.error;
  }
  // Comes last because the files' checksums are worth comparing only when the table that lists
  // them has been accepted.
  if (!archive.verifyFiles(error)) {
    return error;
  }
  return {};
}

// Runs one of the package's scripts with the rest of the package's scripts folder beside it (the
// programs a script runs come with it), taken from the verified archive into a private folder.
// True when the package has no such script or the script exits with 0.
bool runScript(const xar::Archive& archive, const std::string& name, const std::string& package,
               const fs::path& root, InstallLog& log, std::string& why) {
  const std::string path = "scripts/" + name;
  // Only a regular file counts as the script. A folder or link of that name is treated as no
  // script, which is a success.
  bool present = false;
  for (const auto& entry : archive.entries()) {
    present = present || (entry.path == path && entry.type == xar::EntryType::file);
  }
  if (!present) {
    return true;
  }
  // mkdtemp replaces the X's in place, so this must be a modifiable string; afterwards it holds
  // the real path. The folder is open to its owner alone.
  std::string folder = (fs::temp_directory_path() / "kiv-installer.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    why = std::string("cannot make a folder for the scripts: ") + std::strerror(errno);
    return false;
  }
  // The contents of scripts land directly in the folder: scripts/preinstall becomes preinstall
  // there.
  if (!archive.extract("scripts", folder, why)) {
    why = "cannot take the scripts out of the package: " + why;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return false;
  }
  const fs::path file = fs::path(folder) / name;
  log.log("run " + name + " script for " + package);
  const auto result = process::runTool(file.string(), {package, root.string(), root.string(), root.string()},
                                       false, kScriptTimeout);
  std::error_code ec;
  // Removed before the result is judged, so a failed script leaves no folder behind either.
  fs::remove_all(folder, ec);
  std::size_t at = 0;
  // Logs the output line by line. For "done\n" the break is at 4 and `at` becomes 5, the size, so
  // the final break adds no empty line. A last line without a break is still logged.
  while (at < result.output.size()) {
    const auto end = result.output.find('\n', at);
    log.log("./" + name + ": " +
            result.output.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? result.output.size() : end + 1;
  }
  // The order matters: an exit status means something only for a script that started and ended in
  // time.
  if (!result.started || result.timedOut || result.status != 0) {
    why = "the " + name + " script " +
          (!result.started   ? "could not start: " + result.error
           : result.timedOut ? "did not end in time"
                             : "exited with " + std::to_string(result.status));
    return false;
  }
  return true;
}

}  // namespace

int runInstaller(const std::vector<std::string>& args, std::ostream& out) {
  std::string package;
  std::string target;
  // Wrong usage is answered before the log is opened, so it leaves no trace there.
  if (!parse(args, package, target)) {
    out << "usage: installer -pkg <package> -target LocalSystem" << std::endl;
    return kInstallUsage;
  }
  InstallLog log(out);
  std::error_code ec;
  // The scripts and the log get an absolute path with dots removed: a/../Kiv.pkg called from /tmp
  // becomes /tmp/Kiv.pkg. If the current folder cannot be found, the path stays as given.
  const auto absolute = fs::absolute(package, ec);
  const std::string packagePath = ec ? package : absolute.lexically_normal().string();
  log.log("Product archive " + packagePath);
  if (target != "LocalSystem" && target != "/") {
    return log.failed("the target " + target + " is not this system");
  }
  std::string error;
  const auto archive = xar::Archive::open(packagePath, error);
  if (!archive) {
    return log.failed("the package path specified was invalid: '" + package + "' (" + error + ")");
  }
  if (const auto why = verify(*archive); !why.empty()) {
    return log.failed(why);
  }
  const fs::path root = sysPath("/");
  // The file name without its last extension: Kiv-2.10.0.pkg gives Kiv-2.10.0.
  log.say("Package name is " + fs::path(packagePath).stem().string());
  log.say("Installing at base path " + root.string());
  if (!runScript(*archive, "preinstall", packagePath, root, log, error)) {
    return log.failed(error);
  }
  if (!archive->extract("payload", root, error)) {
    return log.failed(error);
  }
  // The payload is already in place here, so a failing postinstall gives the failure status with
  // the files installed.
  if (!runScript(*archive, "postinstall", packagePath, root, log, error)) {
    return log.failed(error);
  }
  log.say("The install was successful.");
  return kInstallSucceeded;
}

}  // namespace kiv::platform::launchd
