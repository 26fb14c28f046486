/*
 * Passes a posture check when at least one entry of the "processes" parameter matches a running
 * process. One `ps -axc` listing is taken per check and shared by all entries; each entry's name
 * is turned into pids from that listing. When an entry also names an organisational unit, each pid
 * goes through codesign, which extracts its certificates into a scratch folder, and openssl, which
 * prints the leaf's subject, from which the unit is cut. Errors travel through one slot that a
 * later match clears, so a passing check does not report an earlier mismatch.
 */
#include "submodules/kiv-device-trust/Classes/Mac/kivprocessrunningcheck.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "submodules/kiv-device-trust/Classes/Shared/nstasktimeout.h"
#include "submodules/kiv-device-trust/Classes/Shared/posturetext.h"

namespace kiv::devicetrust {

namespace fs = std::filesystem;

namespace {

// A private folder that goes away with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kiv-devicetrust.XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer,
    // and pattern then holds the real name. On failure path_ stays empty, which users of the class
    // must test before dereferencing it.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchFolder() {
    if (path_) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      fs::remove_all(*path_, ec);
    }
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

}  // namespace

bool KIVProcessRunningCheck::runCheckWithParameters(const Json& parameters, ErrorSlot error) {
  return isAnyValidProcessRunning(parameters.value("processes", Json()), error);
}

std::vector<pid_t> KIVProcessRunningCheck::processIDsForProcessWithName(const std::string& name,
                                                                        const std::string& psOutput) {
  const std::string wanted = text::lowered(name);
  std::vector<pid_t> pids;
  for (const auto& line : text::lines(psOutput)) {
    const std::string lower = text::lowered(line);
    // The size test comes first because the subtraction would wrap around for a line shorter than
    // the name.
    if (lower.size() < wanted.size() ||
        lower.compare(lower.size() - wanted.size(), wanted.size(), wanted) != 0) {
      continue;
    }
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[start]))) {
      continue;
    }
    try {
      pids.push_back(static_cast<pid_t>(std::stol(line.substr(start))));
    } catch (const std::exception&) {
    }
  }
  return pids;
}

bool KIVProcessRunningCheck::isAnyValidProcessRunning(const Json& processes, ErrorSlot error) {
  std::optional<PostureCheckError> own;
  // With no slot from the caller a local one stands in, so a failed ps run can still be told from
  // an empty listing and the code below can use slot without null tests.
  ErrorSlot slot = error != nullptr ? error : &own;
  const auto output = NSTaskTimeout::runWithTimeout("/bin/ps", {"-axc"}, kToolTimeoutSeconds, slot);
  if (*slot) {
    return false;
  }
  const std::string listing = output.value_or("");
  KIVDT_LOG(KIVDTLogLevelInfo, "Amount of processes running: " << text::lines(listing).size());
  if (!processes.is_array()) {
    return false;
  }
  for (const auto& entry : processes) {
    // An entry that is not an object becomes null here and so ends in the same missing-name error.
    // That error stops the whole check, even if later entries would match.
    const Json name = entry.is_object() ? entry.value("name", Json()) : Json();
    if (!name.is_string()) {
      SetPostureCheckError(slot, KIVPostureCheckErrorMissingParameter,
                           "Process name missing from process running check.");
      return false;
    }
    KIVDT_LOG(KIVDTLogLevelInfo, "Name of process being checked: " << name.get<std::string>());
    const Json unit = entry.value("signingCertificateSubjectOU", Json());
    const auto wantedUnit =
        unit.is_string() ? std::optional<std::string>(unit.get<std::string>()) : std::nullopt;
    if (isProcessRunningWithName(name.get<std::string>(), wantedUnit, listing, slot)) {
      // An earlier entry may have left a signing error in the slot; a pass must not carry it out.
      slot->reset();
      return true;
    }
  }
  return false;
}

bool KIVProcessRunningCheck::isProcessRunningWithName(
    const std::string& name, const std::optional<std::string>& signingCertificateSubjectOU,
    const std::string& psOutput, ErrorSlot error) {
  const auto pids = processIDsForProcessWithName(name, psOutput);
  if (!signingCertificateSubjectOU) {
    return !pids.empty();
  }
  for (const pid_t pid : pids) {
    const auto unit = signingCertSubjectOUForProcess(pid, error);
    // The wanted unit is known to be set here, so an empty result from the lookup never compares
    // equal to it.
    if (unit == signingCertificateSubjectOU) {
      if (error != nullptr) {
        error->reset();
      }
      return true;
    }
    // A tool error the lookup has just stored is more telling than a mismatch, so it is kept, and
    // among several mismatches the first one stays.
    if (error != nullptr && !*error) {
      SetPostureCheckError(error, KIVPostureCheckErrorSigningUnit,
                           "Process \"" + name +
                               "\" was found on the system, but it had an incorrect code signing "
                               "certificate (" +
                               unit.value_or("(null)") + ").");
    }
  }
  return false;
}

std::optional<std::string> KIVProcessRunningCheck::signingCertSubjectOUForProcess(pid_t pid,
                                                                                  ErrorSlot error) {
  // Never the working folder: a file planted there would be taken for the process's certificate.
  ScratchFolder scratch;
  if (!scratch.path()) {
    KIVDT_LOG(KIVDTLogLevelError, "Cannot make a folder for the signing certificates");
    return std::nullopt;
  }
  // Each run is judged by its own outcome, not by an error an earlier one left.
  std::optional<PostureCheckError> extracted;
  // codesign writes the chain into its working folder as codesign0, codesign1 and so on, with the
  // leaf as codesign0, which is the file openssl reads next.
  NSTaskTimeout::runWithTimeout("/usr/bin/codesign",
                                {"--display", "--extract-certificates", std::to_string(pid)},
                                kToolTimeoutSeconds, &extracted, scratch.path());
  if (extracted) {
    if (error != nullptr) {
      *error = extracted;
    }
    return std::nullopt;
  }
  std::optional<PostureCheckError> printed;
  // The compatible name form prints the subject as "/C=../OU=../CN=..", as the system's tool does.
  const auto subject = NSTaskTimeout::runWithTimeout(
      "/usr/bin/openssl",
      {"x509", "-inform", "DER", "-in", (*scratch.path() / "codesign0").string(), "-subject", "-noout",
       "-nameopt", "compat"},
      kToolTimeoutSeconds, &printed);
  if (printed || !subject) {
    if (error != nullptr && printed) {
      *error = printed;
    }
    return std::nullopt;
  }
  // From "/C=US/OU=TEAM1/CN=Dev" this yields "TEAM1": the 4 skips "/OU=", and the value runs up to
  // the next slash. Only the first unit in the subject is looked at.
  const auto start = subject->find("/OU=");
  if (start == std::string::npos) {
    return std::nullopt;
  }
  const auto end = subject->find('/', start + 4);
  if (end == std::string::npos) {
    return std::nullopt;
  }
  return subject->substr(start + 4, end - start - 4);
}

}  // namespace kiv::devicetrust
