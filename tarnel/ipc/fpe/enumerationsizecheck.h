// Refuses enumeration requests whose suggested page or batch size is 0 or below where they enter
// the engine, before anything is queued or tracked: such a request could never finish. The
// extension gets the error report of the request's kind instead of pages.
#pragma once

#include "fpe_enumeration_types.h"

namespace kiv {

class FpeSender;

// Each returns true for a usable size; otherwise it logs a warning, reports the request's
// enumeration error through `sender` (UNKNOWN for item enumerations) and returns false.
bool acceptFolderEnumerationRequest(const EnumerationRequest& request, FpeSender& sender);
bool acceptWorkingSetEnumerationRequest(const EnumerationRequest& request, FpeSender& sender);
bool acceptFolderChangeEnumerationRequest(const ChangeEnumerationRequest& request, FpeSender& sender);
bool acceptWorkingSetChangeEnumerationRequest(const ChangeEnumerationRequest& request, FpeSender& sender);

}  // namespace kiv
