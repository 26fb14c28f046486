// The engine's handler of the File Provider extension's FileProviderExtensionToTarnel calls: the
// shape that the extension IPC endpoint forwards every call to (readiness, lookups, enumeration
// entry, item operations, preferences, metrics, known-folder redirection).
#pragma once

#include "FileProviderExtensionToTarnel.h"
#include "tarnel/util/noncopyable.h"

namespace kiv {

// The 33 operations of the service, in the service's order, each translating its failures for the
// extension. Handlers never run concurrently with one another: the channel serves one call at a
// time.
class FpeIpcReceiver : public virtual FileProviderExtensionToTarnelIf, private NonCopyable {
 public:
  ~FpeIpcReceiver() override = default;
};

}  // namespace kiv
