// Whether a volume can hold the drive's File Provider domain and, when not, the reason shown to
// the user: our own rule (a volume that already holds a drive folder) joined with the framework's
// check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kiv::ui {

enum class DomainStorageEligibility {
  eligible,
  notConnected,
  kivFolderExists,
  nonAPFS,
  nonEncrypted,
  readOnly,
  network,
  quarantined,
  incompatible,
};

// The localized text shown under the volume; nothing for eligible.
std::optional<std::string> userMessage(DomainStorageEligibility eligibility);

// The framework's reasons why a volume cannot hold domains, as its bit set.
namespace NSFileProviderVolumeUnsupportedReason {
inline constexpr std::uint32_t unknown = 1;
inline constexpr std::uint32_t nonAPFS = 2;
inline constexpr std::uint32_t nonEncrypted = 4;
inline constexpr std::uint32_t readOnly = 8;
inline constexpr std::uint32_t network = 16;
inline constexpr std::uint32_t quarantined = 32;
// The names of the known bits that are set, "nonAPFS", "nonEncrypted", "readOnly", "network",
// "quarantined", "unknown" in that order, joined with ", "; "none" when no known bit is set.
std::string readableDescription(std::uint32_t reasons);
}  // namespace NSFileProviderVolumeUnsupportedReason

// The framework's answer: eligible, ineligible with reasons, an error text, or a kind that this
// build does not know (its description).
struct EligibilityResult {
  struct Eligible {};
  struct Ineligible {
    std::uint32_t reasons = 0;
  };
  struct Error {
    std::string description;
  };
  struct Other {
    std::string description;
  };
  std::variant<Eligible, Ineligible, Error, Other> value;
};

class DomainStorageEligibilityChecker {
 public:
  virtual ~DomainStorageEligibilityChecker() = default;
  virtual EligibilityResult checkDomainsCanBeStoredOnVolume(const std::filesystem::path& volumeURL) = 0;
};

// Asks the File Provider layer.
class DefaultDomainStorageEligibilityChecker : public DomainStorageEligibilityChecker {
 public:
  EligibilityResult checkDomainsCanBeStoredOnVolume(const std::filesystem::path& volumeURL) override;
};

// The names of the drive's domain folders at the root of a volume.
class DefaultDomainsProvider {
 public:
  virtual ~DefaultDomainsProvider() = default;
  virtual std::vector<std::string> domainFolderNames() const { return {"Kiv-Kiv"}; }
};

class DomainExistenceChecker {
 public:
  explicit DomainExistenceChecker(
      std::shared_ptr<DefaultDomainsProvider> provider = std::make_shared<DefaultDomainsProvider>())
      : provider_(std::move(provider)) {}
  // Whether anything (a link included) is at a domain folder's place below the mount path.
  bool kivFolderExistsOnVolume(const std::filesystem::path& url) const;

 private:
  std::shared_ptr<DefaultDomainsProvider> provider_;
};

// Main thread. Without a checker, the File Provider layer's own check is made.
DomainStorageEligibility getDomainStorageEligibility(
    const std::filesystem::path& url, bool isConfiguredOnSameVolume,
    const DomainExistenceChecker& domainChecker,
    DomainStorageEligibilityChecker* eligibilityChecker = nullptr);

}  // namespace kiv::ui
