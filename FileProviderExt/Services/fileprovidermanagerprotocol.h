// What the extension's observers take of the framework for their domain beyond its manager: the
// enumerator of the materialized items and the global progress of each kind of transfer. The
// extension host offers both; tests hand in their own.
#pragma once

#include <memory>

#include "platform/fileprovider/extension.h"
#include "platform/foundation/progress.h"

namespace kiv::extension {

class FileProviderManagerProtocol {
 public:
  virtual ~FileProviderManagerProtocol() = default;
  // Null when the framework offers none.
  virtual std::shared_ptr<kp::fileprovider::Enumerator> enumeratorForMaterializedItems() = 0;
  virtual std::shared_ptr<kp::Progress> globalProgress(kp::fileprovider::FileOperationKind kind) = 0;
};

}  // namespace kiv::extension
