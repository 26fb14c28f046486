// The File Provider domain operations that the engine, the extension and the control tool share:
// listing the user's domains, finding one by display name (optionally on one volume), removing
// one after releasing its known folders, and the special item identifiers.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"

namespace kiv {

// Class operations only. Each may run on any thread and blocks it while the framework answers
// on its own threads; an answer that comes after its wait gave up is dropped. Every time-out is
// used in whole seconds: the interval is truncated toward zero, so 0.5 s does not wait at all.
class FPEUtil {
 public:
  using Domain = platform::fileprovider::Domain;
  using VolumeUUID = std::optional<boost::uuids::uuid>;

  // An error of these operations: one of ours in kErrorDomain (with the framework's error
  // underneath when there was one), or the framework's own.
  struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    std::optional<platform::fileprovider::Error> underlying;

    static Error fromFramework(const platform::fileprovider::Error& error);
    bool operator==(const Error&) const = default;
  };

  static constexpr char kErrorDomain[] = "com.kiv.fpe";
  // Codes in kErrorDomain.
  static constexpr std::int64_t kListingFailed = 0;
  static constexpr std::int64_t kListingTimedOut = 2;

  // Results of removeFpe.
  static constexpr int kRemoveSucceeded = 0;
  static constexpr int kRemoveFailed = 2;

  // The user-info key under which a domain on an external volume records the volume's UUID.
  static std::string volumeUUIDKey();
  // The reason the system shows while the domain's Desktop and Documents go back to the user.
  static std::string knownFolderReleaseReason();

  // The calling application's domains. Empty (no list) when the system answered with an error
  // or not in time; `error` (when given) then says which, and is reset otherwise. No extension
  // registered for the application is no failure: no list and no error.
  static std::optional<std::vector<Domain>> listExistingDomainsWithTimeout(double timeoutSeconds,
                                                                           std::optional<Error>* error);

  // The first listed domain of that display name that the volume check does not skip (when
  // `requireVolumeUUIDMatch`); empty when there is none or the listing failed (`error` says so).
  static std::optional<Domain> findExistingDomain(const std::string& name, double timeoutSeconds,
                                                  bool requireVolumeUUIDMatch, const VolumeUUID& volumeUUID,
                                                  std::optional<Error>* error);

  // From macOS 15 on: whether a domain does not belong to the wanted volume (none wanted: the
  // default location). Always false on older systems.
  static bool shouldSkipDomainDueToVolumeUUIDMismatch(const Domain& domain, const VolumeUUID& volumeUUID);

  // kRemoveSucceeded when the domain was removed or no such domain exists; kRemoveFailed when
  // the domains could not be listed (`error` gets the listing's error), the known-folder release
  // timed out (`error` untouched), or the removal failed or timed out (`error` gets the
  // removal's error, empty when there was none). With `preserve`, the folder that keeps the
  // unsynced files is written to standard output. Each of the three waits gets the full
  // time-out.
  static int removeFpe(const std::string& name, double timeoutSeconds, bool preserve,
                       bool requireVolumeUUIDMatch, const VolumeUUID& volumeUUID,
                       std::optional<Error>* error);

  // 1: the trash container, 2: the root container, others: the decimal number.
  static platform::fileprovider::ItemIdentifier convertInodeIdtoItemId(std::uint64_t inodeId);

  // A UUID from its text in any letter case; empty when the text is not one.
  static VolumeUUID parseUUID(const std::string& text);
};

}  // namespace kiv
