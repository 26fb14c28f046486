/*
 * Decides whether a volume can hold the drive's folder and words the refusal.
 * getDomainStorageEligibility() runs its tests in a fixed order: the macOS version, an existing
 * drive folder, then the checker, whose answer arrives as a variant. Ineligible answers carry a
 * bit set that handleIneligibleReasons() reduces to one enum value, and userMessage() turns such a
 * value into localized text. Failures and unfamiliar answers end as `incompatible`, so a volume is
 * offered only on a clear yes.
 */
#include "ui/ExternalDrive/domainstorageeligibility.h"

#include <system_error>

#include "platform/fileprovider/volumeeligibility.h"
#include "platform/foundation/os.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace {

// The switch compares the whole bit set, so a specific result needs exactly one known bit: 4 gives
// nonEncrypted, while 6 (nonAPFS and nonEncrypted) matches no case and becomes the generic
// `incompatible`.
DomainStorageEligibility handleIneligibleReasons(std::uint32_t reasons) {
  namespace r = NSFileProviderVolumeUnsupportedReason;
  switch (reasons) {
    case r::unknown:
      return DomainStorageEligibility::incompatible;
    case r::nonAPFS:
      return DomainStorageEligibility::nonAPFS;
    case r::nonEncrypted:
      return DomainStorageEligibility::nonEncrypted;
    case r::readOnly:
      return DomainStorageEligibility::readOnly;
    case r::network:
      return DomainStorageEligibility::network;
    case r::quarantined:
      return DomainStorageEligibility::quarantined;
    default:
      break;
  }
  // A value with one bit set has nothing in common with itself minus one: 64 & 63 is 0, so 64 is a
  // single reason without a case above. For 6, 6 & 5 is 4, so several reasons are set.
  if (reasons != 0 && (reasons & (reasons - 1)) == 0) {
    LUM_LOG_WARNING << "Unhandled ineligibility reason: " << r::readableDescription(reasons);
  } else {
    LUM_LOG_INFO << "Multiple ineligibility reasons: " << r::readableDescription(reasons);
  }
  return DomainStorageEligibility::incompatible;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enum value lacks a message; such a
// value would get the generic text at the end.
std::optional<std::string> userMessage(DomainStorageEligibility eligibility) {
  switch (eligibility) {
    case DomainStorageEligibility::eligible:
      return std::nullopt;
    case DomainStorageEligibility::notConnected:
      return localizedString("This drive is not connected.",
                             "Error message shown for an external drive that is not connected.");
    case DomainStorageEligibility::kivFolderExists:
      return localizedFormat("This drive already contains a %@ folder.",
                             "Error message shown for an external drive that already has an existing "
                             "application domain on it, with %@ replaced with the application's name.",
                             {ProductNames().companyName});
    case DomainStorageEligibility::nonAPFS:
      return localizedString("This drive is not formatted as APFS.",
                             "Error message shown for an external drive that is not APFS formatted and "
                             "cannot be used to store domains.");
    case DomainStorageEligibility::nonEncrypted:
      return localizedString("This drive is not encrypted.",
                             "Error message shown for an external drive that is not encrypted and cannot "
                             "be used to store domains.");
    case DomainStorageEligibility::readOnly:
      return localizedString("This drive is read only.",
                             "Error message shown for an external drive that is read only and cannot be "
                             "used to store domains.");
    case DomainStorageEligibility::network:
      return localizedString("This is a network drive.",
                             "Error message shown for a network external drive and cannot be used to "
                             "store domains.");
    case DomainStorageEligibility::quarantined:
      return localizedString("This drive is quarantined.",
                             "Error message shown for an external drive that is quarantined and cannot be "
                             "used to store domains.");
    // Leaves the switch for the generic text below, since no single reason can be named.
    case DomainStorageEligibility::incompatible:
      break;
  }
  return localizedString("This drive is not compatible.",
                         "Generic error message shown when an external drive cannot be used to store "
                         "domains for an unknown reason.");
}

// The table's order sets the order of the names, not the bit values: 10 gives "nonAPFS, readOnly",
// and `unknown` comes last although it is the lowest bit. Bits outside the table are dropped, so
// 64 alone gives "none".
std::string NSFileProviderVolumeUnsupportedReason::readableDescription(std::uint32_t reasons) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {nonAPFS, "nonAPFS"}, {nonEncrypted, "nonEncrypted"}, {readOnly, "readOnly"},
      {network, "network"}, {quarantined, "quarantined"},   {unknown, "unknown"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((reasons & bit) != 0) {
      text += text.empty() ? name : std::string(", ") + name;
    }
  }
  return text.empty() ? "none" : text;
}

// A missing eligibility means the check itself failed, which has to be tested before the answer is
// read; only then do the reasons of a refusal mean anything.
EligibilityResult DefaultDomainStorageEligibilityChecker::checkDomainsCanBeStoredOnVolume(
    const std::filesystem::path& volumeURL) {
  const auto result = platform::fileprovider::checkDomainsCanBeStoredOnVolume(volumeURL);
  if (!result.eligibility) {
    return {EligibilityResult::Error{result.error}};
  }
  if (result.eligibility->eligible) {
    return {EligibilityResult::Eligible{}};
  }
  return {EligibilityResult::Ineligible{result.eligibility->unsupportedReasons}};
}

bool DomainExistenceChecker::kivFolderExistsOnVolume(const std::filesystem::path& url) const {
  for (const auto& name : provider_->domainFolderNames()) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // occupying the folder's place. The error_code form keeps a failed lookup from throwing.
    if (std::filesystem::exists(std::filesystem::symlink_status(url / name, error))) {
      return true;
    }
  }
  return false;
}

DomainStorageEligibility getDomainStorageEligibility(const std::filesystem::path& url,
                                                     bool isConfiguredOnSameVolume,
                                                     const DomainExistenceChecker& domainChecker,
                                                     DomainStorageEligibilityChecker* eligibilityChecker) {
  // Compared against 15.0.0, so 14.6 is turned away here before the disk or the checker is
  // touched.
  if (kp::os::version() < kp::os::Version{15, 0, 0}) {
    LUM_LOG_WARNING << "Domain storage eligibility check requires macOS 15 or later";
    return DomainStorageEligibility::incompatible;
  }
  // On the volume that already holds the configured drive, the folder found would be the drive's
  // own, so it must not rule that volume out. Elsewhere an existing folder wins over the reasons
  // the checker might give.
  if (!isConfiguredOnSameVolume && domainChecker.kivFolderExistsOnVolume(url)) {
    return DomainStorageEligibility::kivFolderExists;
  }
  // The default checker lives until this function returns, which covers its one use. A checker
  // passed in is only borrowed.
  DefaultDomainStorageEligibilityChecker defaultChecker;
  DomainStorageEligibilityChecker& checker = eligibilityChecker ? *eligibilityChecker : defaultChecker;
  const EligibilityResult result = checker.checkDomainsCanBeStoredOnVolume(url);
  if (const auto* error = std::get_if<EligibilityResult::Error>(&result.value)) {
    LUM_LOG_WARNING << "Failed to check domain storage eligibility for volume at " << url.string() << ": "
                    << error->description;
    return DomainStorageEligibility::incompatible;
  }
  if (std::holds_alternative<EligibilityResult::Eligible>(result.value)) {
    return DomainStorageEligibility::eligible;
  }
  if (const auto* ineligible = std::get_if<EligibilityResult::Ineligible>(&result.value)) {
    return handleIneligibleReasons(ineligible->reasons);
  }
  // The three alternatives handled above have returned, so what is left is Other and std::get can
  // read it. A new alternative in the variant needs its own branch before this line.
  LUM_LOG_WARNING << "Unhandled eligibility result: "
                  << std::get<EligibilityResult::Other>(result.value).description;
  return DomainStorageEligibility::incompatible;
}

}  // namespace kiv::ui
