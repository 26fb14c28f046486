// The error an item shows for a failed upload: what Finder tells the user about an item that
// does not sync, with the machine-readable reason underneath.
#pragma once

#include <optional>
#include <string>

#include "FileProviderExt/fperror.h"
#include "fpenodemetadata_types.h"
#include "shared_types.h"

namespace kiv::extension {

// The user-info key of the reason text in the inner error.
inline constexpr char kFailureReasonErrorKey[] = "KQFailureReasonErrorKey";
// The inner error's domain when the main bundle has no identifier.
inline constexpr char kUploadingErrorFallbackDomain[] = "com.kiv.desktop.kivfileprovider";
// Names filling the texts' placeholders: the service ("%@", "%2$@") and the product ("%1$@").
inline constexpr char kServiceDisplayName[] = "Kiv";
inline constexpr char kProductDisplayName[] = "Kiv Drive";

// ".IGNORED_ITEM" and so on: the reason's name after a dot; RETRY_AFTER reads ".RETRY_ACKED",
// and every value outside the table ".UNKNOWN".
std::string uploadingFailureReasonText(int reason);

// The English user text for the reason and the kind of item (type and symbolic-link flag),
// placeholders unfilled; the key of its translations.
std::string uploadingErrorUserText(int reason, int itemType, bool isSymlink);

// None for NONE. Otherwise NSFileProviderErrorDomain -2005 with the localized, filled user
// text as its description, over an error in the bundle's domain whose code is the reason and
// whose user info holds the reason text. Every call builds new error objects.
std::optional<FpeError> makeUploadingError(int reason, int itemType, bool isSymlink);

}  // namespace kiv::extension
