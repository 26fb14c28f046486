#include "FileProviderExt/Services/materializedsetenumeratorobserver.h"

#include <sstream>
#include <utility>

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

MaterializedSetEnumeratorObserver::MaterializedSetEnumeratorObserver(
    std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<kp::fileprovider::Manager> fileProviderManager)
    : ipcManager_(std::move(ipcManager)),
      fileProviderManager_(std::move(fileProviderManager)),
      queue_(kp::dispatch::Queue::serial(kQueueLabel)) {}

void MaterializedSetEnumeratorObserver::enumeratedSetDidChange() {
  if (invalidated_.load()) {
    return;
  }
  KIVFP_LOG_DEBUG << "Materialized set changed; it is not read yet";
}

void MaterializedSetEnumeratorObserver::invalidate() {
  KIVFP_LOG_INFO << "Invalidating " << description();
  invalidated_.store(true);
}

std::string MaterializedSetEnumeratorObserver::description() const {
  std::ostringstream out;
  out << "<MaterializedSetEnumeratorObserver: " << static_cast<const void*>(this) << ">";
  return out.str();
}

}  // namespace kiv::extension
