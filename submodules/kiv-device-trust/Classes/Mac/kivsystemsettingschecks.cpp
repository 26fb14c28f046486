/*
 * Holds the posture checks that read system settings: firewall state, disk encryption,
 * operating-system version and directory domain. Each runCheckWithParameters takes the JSON
 * parameters and an error slot and answers pass or fail, getting its facts from a command-line
 * tool, a property list, a preference or the volume list. A false result may come without an
 * error, when the setting was read and simply does not satisfy the check. Disk encryption combines
 * two checks, of which one passing is enough, and the version check rests on a comparison that
 * treats runs of digits as numbers.
 */
#include "submodules/kiv-device-trust/Classes/Mac/kivsystemsettingschecks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "platform/defaults/prefs.h"
#include "platform/foundation/os.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "submodules/kiv-device-trust/Classes/Shared/nstasktimeout.h"
#include "submodules/kiv-device-trust/Classes/Shared/posturetext.h"

namespace kiv::devicetrust {

namespace volumes = platform::volumes;

namespace {

std::string yesNo(bool value) {
  return value ? "1" : "0";
}

// The integer a text starts with after blanks, as the system reads one (0 when there is none).
long long leadingInteger(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) {
    return 0;
  }
  try {
    // stoll stops at the first character that cannot belong to the number, so "1 (on)" gives 1. It
    // throws both when there is no number and when the number does not fit, and either case counts
    // as 0.
    return std::stoll(text.substr(i));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Returns -1, 0 or 1 by walking both texts together. Where both have a digit, the whole runs are
// compared as numbers, otherwise single characters by byte value. "10.9" sorts before "10.16"
// because 9 is less than 16, where a plain text comparison would order them the other way.
int compareNumerically(const std::string& left, const std::string& right) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const bool a = std::isdigit(static_cast<unsigned char>(left[i])) != 0;
    const bool b = std::isdigit(static_cast<unsigned char>(right[j])) != 0;
    if (a && b) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < left.size() && std::isdigit(static_cast<unsigned char>(left[ei]))) {
        ++ei;
      }
      while (ej < right.size() && std::isdigit(static_cast<unsigned char>(right[ej]))) {
        ++ej;
      }
      // Leading zeros do not count; then the longer run is the larger number.
      std::string x = left.substr(i, ei - i);
      std::string y = right.substr(j, ej - j);
      // The size() - 1 limit keeps one digit of a run made only of zeros: "000" becomes "0", while
      // "010" becomes "10". Working on text instead of integers means a run of any length is
      // compared without overflow.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
      if (x.size() != y.size()) {
        return x.size() < y.size() ? -1 : 1;
      }
      // Both runs now have the same length, so text order is also numeric order.
      if (x != y) {
        return x < y ? -1 : 1;
      }
      // The runs may differ in length because of leading zeros, so each index jumps to the end of
      // its own run.
      i = ei;
      j = ej;
      continue;
    }
    if (left[i] != right[j]) {
      return static_cast<unsigned char>(left[i]) < static_cast<unsigned char>(right[j]) ? -1 : 1;
    }
    ++i;
    ++j;
  }
  if (i == left.size() && j == right.size()) {
    return 0;
  }
  // One text is a prefix of the other, up to leading zeros, and the shorter one sorts first:
  // "10.16" comes before "10.16.0".
  return i == left.size() ? -1 : 1;
}

// Firewall.

bool KIVFirewallCheck::runCheckWithParameters(const Json&, ErrorSlot error) {
  return isMacFirewallEnabledError(error);
}

bool KIVFirewallCheck::isMacFirewallEnabledError(ErrorSlot error) {
  const auto output = NSTaskTimeout::runWithTimeout("/usr/libexec/ApplicationFirewall/socketfilterfw",
                                                    {"--getglobalstate"}, kToolTimeoutSeconds, error);
  // The tool's sentence carries the state as a number, so "(State = 1)" gives 1 and passes. Any
  // state above zero counts as on, and so does the fallback below. No output, or output without
  // that pattern, leads to the stored preference.
  if (output && !output->empty()) {
    std::smatch match;
    static const std::regex state("State = (\\d+)");
    if (std::regex_search(*output, match, state)) {
      const long long value = leadingInteger(match[1].str());
      KIVDT_LOG(KIVDTLogLevelInfo, "Firewall state is: " << value);
      return value > 0;
    }
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "Firewall check falling back");
  const auto preference = platform::prefs::copyValue("globalstate", "com.apple.alf");
  // The typed get yields null when the preference holds another type, so a missing and a mistyped
  // value end in the same error.
  const std::int64_t* value = preference ? preference->get<std::int64_t>() : nullptr;
  if (value == nullptr) {
    SetPostureCheckError(error, KIVPostureCheckErrorFirewallState, "Error getting firewall state.");
    return false;
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "Firewall state is: " << *value);
  return *value > 0;
}

// Disk encryption.

bool KIVFileVaultEncryptionCheck::runCheckWithParameters(const Json&, ErrorSlot) {
  return allInternalOrBootVolumesEncrypted();
}

bool KIVFileVaultEncryptionCheck::isInternalDisk(const volumes::DiskDescription& disk) {
  // Either sign is enough: a disk that does not report the internal flag still counts when its
  // protocol is PCI. An absent protocol never equals "PCI".
  const bool internal = disk.deviceInternal.value_or(false) || disk.deviceProtocol == std::string("PCI");
  KIVDT_LOG(KIVDTLogLevelInfo, "isInternalDisk?: " << yesNo(internal));
  return internal;
}

bool KIVFileVaultEncryptionCheck::isNTFSFormattedDisk(const volumes::DiskDescription& disk) {
  const bool ntfs = text::lowered(disk.fileSystemType.value_or("")) == "ntfs";
  KIVDT_LOG(KIVDTLogLevelInfo, "isNTFSFormattedDisk?: " << yesNo(ntfs));
  return ntfs;
}

bool KIVFileVaultEncryptionCheck::isSSVVolume(const volumes::DiskDescription& disk) {
  // Only a reported seal value other than "no", in any letter case, marks the volume as sealed; a
  // volume that reports none is not sealed.
  const bool sealed = disk.mediaSealed && text::lowered(*disk.mediaSealed) != "no";
  KIVDT_LOG(KIVDTLogLevelInfo,
            "isSSV?: " << yesNo(sealed) << " value:" << disk.mediaSealed.value_or("(null)"));
  return sealed;
}

bool KIVFileVaultEncryptionCheck::isDataRole(const volumes::DiskDescription& disk) {
  const auto& roles = disk.mediaRoles;
  const bool data = roles && std::find(roles->begin(), roles->end(), "Data") != roles->end();
  std::string listed;
  for (const auto& role : roles.value_or(std::vector<std::string>{})) {
    listed += (listed.empty() ? "" : ", ") + role;
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "isDataRole?: " << yesNo(data) << " value:(" << listed << ")");
  return data;
}

bool KIVFileVaultEncryptionCheck::isEncryptedDisk(const volumes::DiskDescription& disk) {
  const bool encrypted = disk.mediaEncrypted.value_or(false);
  const bool coreStorage = disk.mediaCoreStorageEncrypted.value_or(false);
  KIVDT_LOG(KIVDTLogLevelInfo, "Encrypted?: " << yesNo(encrypted));
  KIVDT_LOG(KIVDTLogLevelInfo, "CoreStorage Encrypted?: " << yesNo(coreStorage));
  KIVDT_LOG(KIVDTLogLevelInfo, "isEncryptedDisk?: " << yesNo(encrypted || coreStorage));
  // Encryption can be reported by either of two properties, and one of them being true is enough.
  // A property that is absent counts as not encrypted.
  return encrypted || coreStorage;
}

bool KIVFileVaultEncryptionCheck::isBigSur() {
  return KIVOSVersionCheck::osVersionAtLeast("10.16", nullptr);
}

// Passes only when at least one mounted internal data volume is seen and each such volume is
// encrypted. NTFS volumes, sealed volumes and volumes without the Data role are left out, so their
// encryption state does not affect the result.
bool KIVFileVaultEncryptionCheck::allInternalOrBootVolumesEncrypted() {
  const auto session = volumes::Session::create();
  if (!session) {
    KIVDT_LOG(KIVDTLogLevelInfo, "Failed to create session");
    return false;
  }
  std::vector<volumes::DiskDescription> mounted;
  for (auto& disk : session->presentVolumes()) {
    // Keeping only volumes with a mount path is what allows the next loop to dereference
    // volumePath without a test.
    if (disk.volumePath) {
      KIVDT_LOG(KIVDTLogLevelDebug, "Disk type '" << disk.fileSystemType.value_or("")
                                                  << "' mounted at: " << disk.volumePath->string());
      mounted.push_back(std::move(disk));
    }
  }
  bool result = true;
  bool dataVolumeSeen = false;
  for (const auto& disk : mounted) {
    KIVDT_LOG(KIVDTLogLevelInfo, "Volume URL: file://" << disk.volumePath->string());
    if (isInternalDisk(disk) && !isNTFSFormattedDisk(disk) && !isSSVVolume(disk) && isDataRole(disk)) {
      dataVolumeSeen = true;
      if (!isEncryptedDisk(disk)) {
        // The loop goes on after a failure, so the log shows the state of the remaining volumes
        // too.
        result = false;
      }
    }
  }
  // The users' data lies on some volume: when none was seen, nothing says it is encrypted.
  if (!dataVolumeSeen) {
    KIVDT_LOG(KIVDTLogLevelInfo, "No internal data volume seen");
    return false;
  }
  return result;
}

bool KIVCheckpointEncryptionCheck::runCheckWithParameters(const Json&, ErrorSlot error) {
  return isCheckpointEncryptionEnabled(error);
}

bool KIVCheckpointEncryptionCheck::isCheckpointEncryptionEnabled(ErrorSlot error) {
  const auto path = platform::sysPath(kStatusFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    KIVDT_LOG(KIVDTLogLevelInfo, "Status file deosn't exist!");
    return false;
  }
  const auto status = platform::readPlist(path);
  // The default iterator is only a placeholder for an unreadable file; the next line tests status
  // first and so never compares or dereferences it.
  const auto it = status ? status->find("encryptionState") : platform::Dict::const_iterator{};
  const std::string* state = status && it != status->end() ? it->second.get<std::string>() : nullptr;
  KIVDT_LOG(KIVDTLogLevelInfo,
            "Encryption status file: " << (state != nullptr ? *state : std::string("(null)")));
  if (state == nullptr) {
    SetPostureCheckError(error, KIVPostureCheckErrorCheckpointFormat,
                         "Checkpoint encryption status file was not in the expected format.");
    return false;
  }
  std::size_t index = 0;
  std::size_t start = 0;
  // encryptionState is a comma-separated list with one number per disk, and each must be 1. "1,1"
  // passes, while "1,0" fails at index 1. An empty piece reads as 0, so an empty text or a
  // trailing comma fails as well.
  for (;;) {
    const auto comma = state->find(',', start);
    const std::string piece =
        state->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (leadingInteger(piece) != 1) {
      KIVDT_LOG(KIVDTLogLevelInfo, "Index of failing individualDiskEncryptionState " << index);
      return false;
    }
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
    ++index;
  }
}

// Runs the FileVault check first and the Checkpoint check only if that one fails. The FileVault
// check never writes to the slot, so an error left after both fail comes from the Checkpoint
// check.
bool KIVDiskEncryptionCheck::runCheckWithParameters(const Json& parameters, ErrorSlot error) {
  KIVFileVaultEncryptionCheck fileVault;
  if (fileVault.runCheckWithParameters(parameters, error)) {
    if (error != nullptr) {
      error->reset();
    }
    KIVDT_LOG(KIVDTLogLevelInfo, "Kind of disk encryption check passed: KIVFileVaultEncryptionCheck");
    return true;
  }
  KIVCheckpointEncryptionCheck checkpoint;
  if (checkpoint.runCheckWithParameters(parameters, error)) {
    if (error != nullptr) {
      error->reset();
    }
    KIVDT_LOG(KIVDTLogLevelInfo, "Kind of disk encryption check passed: KIVCheckpointEncryptionCheck");
    return true;
  }
  return false;
}

// Operating-system version.

bool KIVOSVersionCheck::runCheckWithParameters(const Json& parameters, ErrorSlot error) {
  const Json version = parameters.value("version", Json());
  if (!version.is_string()) {
    SetPostureCheckError(error, KIVPostureCheckErrorVersionType, "Invalid version type in OS version check.");
    return false;
  }
  return osVersionAtLeast(version.get<std::string>(), error);
}

bool KIVOSVersionCheck::osVersionAtLeast(const std::string& version, ErrorSlot) {
  KIVDT_LOG(KIVDTLogLevelInfo, "Version we are checking for: " << version);
  std::string system;
  const auto file =
      platform::readPlist(platform::sysPath("/System/Library/CoreServices/SystemVersion.plist"));
  const auto it = file ? file->find("ProductVersion") : platform::Dict::const_iterator{};
  // The file's ProductVersion wins; an unreadable file, a missing key or a value that is not a
  // string all lead to the platform's own version.
  if (const std::string* text = file && it != file->end() ? it->second.get<std::string>() : nullptr) {
    system = *text;
  } else {
    // Without the version file, the version the platform reports.
    const auto emulated = platform::os::version();
    system = std::to_string(emulated.major) + "." + std::to_string(emulated.minor) + "." +
             std::to_string(emulated.patch);
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "System Version: " << system);
  // The wanted version stands on the left, so zero or less means the system is the same or newer.
  // Wanted "10.16" passes on "11.2", since 10 is below 11, and fails on "10.15.7", since 16 is
  // above 15.
  return compareNumerically(version, system) <= 0;
}

// Directory domain.

bool KIVDomainCheck::runCheckWithParameters(const Json& parameters, ErrorSlot error) {
  const auto domain = computerDomainError(error);
  KIVDT_LOG(KIVDTLogLevelInfo, "Computer domain: " << domain.value_or("(null)"));
  if (!domain) {
    return false;
  }
  const Json names = parameters.value("names", Json());
  KIVDT_LOG(KIVDTLogLevelInfo, "Domain wildcard names: " << names.dump());
  if (!names.is_array()) {
    return false;
  }
  // One matching name is enough, and entries that are not strings are passed over. An empty list
  // fails.
  for (const auto& name : names) {
    if (name.is_string() && doesWildcard(name.get<std::string>(), *domain, error)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> KIVDomainCheck::computerDomainError(ErrorSlot error) {
  const auto output =
      NSTaskTimeout::runWithTimeout("/usr/sbin/dsconfigad", {"-show", "-xml"}, kToolTimeoutSeconds, error);
  KIVDT_LOG(KIVDTLogLevelInfo, "Output of dsconfigad: " << output.value_or("(null)"));
  // Empty output means there is no domain to report, so it returns before the parser could turn it
  // into a format error.
  if (!output || output->empty()) {
    return std::nullopt;
  }
  const auto plist = platform::parsePlist(*output);
  if (!plist) {
    if (error != nullptr) {
      *error = foreignError("NSCocoaErrorDomain", 3840,
                            "The data couldn't be read because it isn't in the correct format.");
    }
    return std::nullopt;
  }
  const auto info = plist->find("General Info");
  // The domain sits one level down, inside the "General Info" dictionary. If a key is missing or
  // has another type, the result is simply empty and no error is set here.
  const platform::Dict* general = info != plist->end() ? info->second.get<platform::Dict>() : nullptr;
  if (general == nullptr) {
    return std::nullopt;
  }
  const auto domain = general->find("Active Directory Domain");
  const std::string* text = domain != general->end() ? domain->second.get<std::string>() : nullptr;
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Accepts letters and digits of any script, plus dot, star, hyphen and underscore. This has to run
// before convertWildcardToRegex, which escapes only the dot and would pass other regex characters
// through with their special meaning.
bool KIVDomainCheck::isValidDomainWildcardString(const std::string& wildcard) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(wildcard.data());
  const auto length = static_cast<std::int32_t>(wildcard.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT decodes one code point and moves i past it. Ill-formed UTF-8 gives a negative value,
    // which the next test rejects.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !(u_isalnum(c) || c == '.' || c == '*' || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

std::string KIVDomainCheck::convertWildcardToRegex(const std::string& wildcard) {
  std::string regex;
  for (char c : wildcard) {
    // "*.corp.example" becomes ".*\.corp\.example". Going byte by byte is sound for UTF-8, because
    // the bytes of a multi-byte character never equal an ASCII dot or star.
    regex += c == '.' ? std::string("\\.") : c == '*' ? std::string(".*") : std::string(1, c);
  }
  return regex;
}

bool KIVDomainCheck::doesWildcard(const std::string& wildcard, const std::string& domain, ErrorSlot error) {
  if (!isValidDomainWildcardString(wildcard)) {
    return false;
  }
  const std::string expression = convertWildcardToRegex(wildcard);
  KIVDT_LOG(KIVDTLogLevelInfo, "The regexString is: " << expression);
  try {
    // The match ignores letter case, as domain names do.
    return std::regex_search(domain, std::regex(expression, std::regex::ECMAScript | std::regex::icase));
  } catch (const std::regex_error& e) {
    if (error != nullptr) {
      *error = foreignError("NSCocoaErrorDomain", 2048, e.what());
    }
    // An expression the library refuses counts as no match, so the caller goes on to the next
    // name.
    return false;
  }
}

}  // namespace kiv::devicetrust
