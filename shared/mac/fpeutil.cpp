/*
 * Lists, finds and removes the file provider domains of the system, turning its callback-based
 * calls into calls that wait up to a time limit. Each request shares a promise with its callback
 * and waits on the matching future until a deadline. Finding builds on listing, and removal builds
 * on finding: it looks the domain up, on version 15 or later releases its replicated known
 * folders, and only then asks for the removal. Removal keeps apart a domain that is absent, which
 * counts as success, and a listing that failed, which does not. The remaining functions supply the
 * release message and convert identifiers.
 */
#include "shared/mac/fpeutil.h"

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <memory>
#include <utility>

#include "platform/foundation/bundle.h"
#include "platform/foundation/os.h"
#include "shared/logging/log.h"
#include "shared/mac/localizedformat.h"

namespace kiv {

namespace fp = platform::fileprovider;

namespace {

constexpr char kVolumeUUIDKey[] = "VOLUME_UUID";
// The text is both the lookup key and the fallback; its numbered placeholders let a translation
// put the product and the folders in another order.
constexpr char kReleaseReasonFormat[] = "%1$@ is releasing your %2$@ & %3$@ folders.";
constexpr char kReleaseReasonProduct[] = "Kiv Drive";

// The end of a wait of whole seconds; a negative, fractional below one or NaN interval ends at
// once, and a huge one is capped far in the future instead of overflowing the clock.
std::chrono::steady_clock::time_point deadlineAfter(double timeoutSeconds) {
  // A hundred years is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which leaves room below
  // the 9.22e18 a signed 64-bit count can hold.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  // 2.9 waits two seconds; 0.5 becomes 0 and -3.5 becomes -3, and the test on the next line turns
  // both into no wait.
  const double whole = std::isnan(timeoutSeconds) ? 0.0 : std::trunc(std::min(timeoutSeconds, kLongest));
  const auto seconds = std::chrono::seconds(whole > 0 ? static_cast<std::int64_t>(whole) : 0);
  return std::chrono::steady_clock::now() + seconds;
}

template <typename T>
bool answeredBy(std::future<T>& future, std::chrono::steady_clock::time_point deadline) {
  return future.wait_until(deadline) == std::future_status::ready;
}

std::string localized(const std::string& key) {
  if (const auto bundle = platform::Bundle::main()) {
    return bundle->localizedString(key, "", "");
  }
  return key;
}

// What the system answered to a listing.
struct Listing {
  // Set only when the system gave a list, which may be empty. When it answers that the provider
  // was not found, both members stay empty.
  std::optional<std::vector<fp::Domain>> domains;
  std::optional<fp::Error> underlying;
};

// What the system answered to a removal.
struct Removal {
  bool removed = false;
  std::optional<std::filesystem::path> preserved;
  std::optional<fp::Error> error;
};

}  // namespace

// Copies the system's own domain, code and description to the top level, with nothing underlying;
// a failed listing instead wraps the system's error inside one of this class's own.
FPEUtil::Error FPEUtil::Error::fromFramework(const fp::Error& error) {
  return Error{error.domain, error.code, error.description, std::nullopt};
}

std::string FPEUtil::volumeUUIDKey() {
  return kVolumeUUIDKey;
}

// Without a main bundle the keys serve as the text, giving "Kiv Drive is releasing your Desktop &
// Documents folders." The product name is not looked up for translation.
std::string FPEUtil::knownFolderReleaseReason() {
  return formatLocalized(localized(kReleaseReasonFormat),
                         {kReleaseReasonProduct, localized("Desktop"), localized("Documents")});
}

std::optional<std::vector<FPEUtil::Domain>> FPEUtil::listExistingDomainsWithTimeout(
    double timeoutSeconds, std::optional<Error>* error) {
  if (error) {
    error->reset();
  }
  // Taken before the request, so time spent inside the call itself counts against the limit.
  const auto deadline = deadlineAfter(timeoutSeconds);
  // The callback holds its own share of the promise. If it comes after the wait was given up, it
  // still has something valid to write to, where a promise on this stack frame would be gone.
  auto answer = std::make_shared<std::promise<Listing>>();
  auto future = answer->get_future();
  fp::Manager::getDomains(
      [answer](const std::vector<fp::Domain>& domains, const std::optional<fp::Error>& failure) {
        Listing listing;
        if (!failure) {
          // A provider that was not found is not reported as an error: the caller gets no list and
          // no error, which removeFpe then reads as nothing to remove.
          listing.domains = domains;
        } else if (!(failure->domain == fp::kFileProviderErrorDomain &&
                     failure->code == fp::code::kProviderNotFound)) {
          KIV_LOG_ERROR << "Failed to get domains from system with error: " << failure->description;
          listing.underlying = failure;
        }
        answer->set_value(std::move(listing));
      });

  if (!answeredBy(future, deadline)) {
    KIV_LOG_ERROR << "FPE getDomain callback never called";
    if (error) {
      *error = Error{kErrorDomain, kListingTimedOut, "getDomainsWithCompletionHandler never called back",
                     std::nullopt};
    }
    return std::nullopt;
  }
  Listing listing = future.get();
  if (listing.underlying && error) {
    *error = Error{kErrorDomain, kListingFailed, "", listing.underlying};
  }
  return std::move(listing.domains);
}

std::optional<FPEUtil::Domain> FPEUtil::findExistingDomain(const std::string& name, double timeoutSeconds,
                                                           bool requireVolumeUUIDMatch,
                                                           const VolumeUUID& volumeUUID,
                                                           std::optional<Error>* error) {
  const auto domains = listExistingDomainsWithTimeout(timeoutSeconds, error);
  if (domains) {
    for (const auto& domain : *domains) {
      // The first domain in the system's order that passes both tests wins. One with the right
      // name but the wrong volume is passed over and the search goes on, since a later one may
      // share the display name.
      if (domain.displayName != name) {
        continue;
      }
      if (requireVolumeUUIDMatch && shouldSkipDomainDueToVolumeUUIDMismatch(domain, volumeUUID)) {
        continue;
      }
      KIV_LOG_INFO << "Domain found";
      KIV_LOG_INFO << "Found existing domain with display name: " << name;
      return domain;
    }
  }
  // Also reached when the listing failed; the error filled in by the listing is what tells the two
  // apart.
  KIV_LOG_INFO << "No existing domain was found with display name: " << name;
  return std::nullopt;
}

bool FPEUtil::shouldSkipDomainDueToVolumeUUIDMismatch(const Domain& domain, const VolumeUUID& volumeUUID) {
  // Below version 15 the volume is not compared at all, so the name alone decides.
  if (platform::os::version() < platform::os::Version{15, 0, 0}) {
    return false;
  }
  // The mark in the user info says that the domain was tied to a volume. With both a mark and a
  // wanted volume the identifiers must be equal, and a missing or unreadable one counts as
  // different. With just one of the two the domain is skipped, and with neither it is kept.
  const bool marked = domain.userInfo.count(kVolumeUUIDKey) > 0;
  const bool wanted = volumeUUID.has_value();
  if (marked && wanted) {
    const auto own = domain.volumeUUID ? parseUUID(*domain.volumeUUID) : std::nullopt;
    return own != volumeUUID;
  }
  return marked || wanted;
}

int FPEUtil::removeFpe(const std::string& name, double timeoutSeconds, bool preserve,
                       bool requireVolumeUUIDMatch, const VolumeUUID& volumeUUID,
                       std::optional<Error>* error) {
  // A domain that could not be listed may well exist: that is a failure, not "nothing to remove".
  std::optional<Error> listingError;
  // Listing, release and removal each get the full limit, so a call with 30 seconds can take about
  // 90.
  const auto domain =
      findExistingDomain(name, timeoutSeconds, requireVolumeUUIDMatch, volumeUUID, &listingError);
  if (!domain) {
    if (listingError) {
      KIV_LOG_ERROR << "Cannot remove the domain named '" << name << "': the domains could not be listed";
      if (error) {
        *error = listingError;
      }
      return kRemoveFailed;
    }
    KIV_LOG_INFO << "No domain named '" << name << "' was found, returning";
    // Removing a domain that is not there succeeds, so the call can be repeated.
    return kRemoveSucceeded;
  }

  if (platform::os::version() >= platform::os::Version{15, 0, 0}) {
    // The release comes before the removal because it is asked of the manager of a domain that
    // still exists. No folders, or no manager, only skips this step.
    if (domain->replicatedKnownFolders == 0) {
      KIV_LOG_INFO << "No replicated known folders to release before domain removal";
    } else if (const auto manager = fp::Manager::forDomain(*domain); !manager) {
      KIV_LOG_ERROR << "Cannot create a file provider manager to release known folders before domain removal";
    } else {
      KIV_LOG_INFO << "Releasing replicated known folders before domain removal";
      const auto deadline = deadlineAfter(timeoutSeconds);
      auto released = std::make_shared<std::promise<std::optional<fp::Error>>>();
      auto future = released->get_future();
      manager->releaseKnownFolders(
          domain->replicatedKnownFolders, knownFolderReleaseReason(),
          [released](const std::optional<fp::Error>& failure) { released->set_value(failure); });
      // No answer in time ends the whole removal here, while a release that the system reports as
      // failed is logged and the removal still goes ahead.
      if (!answeredBy(future, deadline)) {
        KIV_LOG_ERROR << "Timed out releasing known folders before domain removal";
        return kRemoveFailed;
      }
      if (const auto failure = future.get()) {
        KIV_LOG_ERROR << "Failed to release known folders before domain removal: "
                      << (failure->description.empty() ? std::string("No error provided")
                                                       : failure->description);
      } else {
        KIV_LOG_INFO << "Released known folders before domain removal";
      }
    }
  }

  const auto deadline = deadlineAfter(timeoutSeconds);
  auto answer = std::make_shared<std::promise<Removal>>();
  auto future = answer->get_future();
  // Decides what happens to user data: preserving keeps changes not yet uploaded and may yield a
  // folder for them, the other mode removes everything.
  const auto mode = preserve ? fp::RemovalMode::PreserveDirtyUserData : fp::RemovalMode::RemoveAll;
  fp::Manager::removeDomain(*domain, mode,
                            [answer](const std::optional<std::filesystem::path>& preserved,
                                     const std::optional<fp::Error>& failure) {
                              Removal removal;
                              if (failure) {
                                removal.error = failure;
                              } else {
                                removal.removed = true;
                                removal.preserved = preserved;
                              }
                              answer->set_value(std::move(removal));
                            });

  int result = kRemoveFailed;
  std::optional<fp::Error> removalError;
  if (!answeredBy(future, deadline)) {
    KIV_LOG_ERROR << "Timed out removing FPE for " << name;
  } else {
    Removal removal = future.get();
    removalError = removal.error;
    if (removal.removed) {
      KIV_LOG_INFO << "Successfully removed FPE for " << name;
      // The place of the kept data goes to standard output as a result for the user, apart from
      // the log, and only when preserving was asked for.
      if (preserve) {
        if (removal.preserved) {
          std::cout << removal.preserved->string() << "\n";
        } else {
          std::cout << "There was no data to archive and so no archive folder was created\n";
        }
        std::cout.flush();
      }
      result = kRemoveSucceeded;
    } else if (removalError) {
      KIV_LOG_ERROR << "An unknown error occurred: " << removalError->description;
    }
  }
  // Filled only when the system itself reported a failure and otherwise cleared, so the return
  // value is what decides whether the removal worked.
  if (error) {
    *error = removalError ? std::optional<Error>(Error::fromFramework(*removalError)) : std::nullopt;
  }
  return result;
}

// Inode ids 1 and 2 stand for the trash and the root, which have fixed identifiers; others become
// their decimal text, so 17 gives "17".
fp::ItemIdentifier FPEUtil::convertInodeIdtoItemId(std::uint64_t inodeId) {
  switch (inodeId) {
    case 1:
      return fp::kTrashContainerItemIdentifier;
    case 2:
      return fp::kRootContainerItemIdentifier;
    default:
      return std::to_string(inodeId);
  }
}

FPEUtil::VolumeUUID FPEUtil::parseUUID(const std::string& text) {
  // The canonical 8-4-4-4-12 form only, as the system's UUID parser takes it.
  if (text.size() != 36) {
    return std::nullopt;
  }
  try {
    return boost::uuids::string_generator()(text);
  } catch (const std::exception&) {
    // The generator throws on malformed text; here that becomes an empty result, which the volume
    // comparison treats as a mismatch.
    return std::nullopt;
  }
}

}  // namespace kiv
