/*
 * Lets listeners hear each event once the base sender has given it an id and stored and queued it,
 * and makes events even when both records are equal.
 */
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"

#include <boost/filesystem/path.hpp>

#include "nodemetadata_types.h"
#include "sync_types.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"

namespace kiv {

FpeFleSender::FpeFleSender(FpeFleFactory& fleFactory, FpeCache& cache, FpeDatabase& database,
                           IpcSender& ipcSender)
    : BaseFleSender(fleFactory, cache, database, ipcSender) {}

FpeFleSender::~FpeFleSender() {
  signal_.disconnect_all_slots();
}

boost::signals2::connection FpeFleSender::listen(const Signal::slot_type& slot) {
  return signal_.connect(slot);
}

void FpeFleSender::serializeAndSendFle(FileLevelEvent& event, const boost::optional<InodeId>& inodeId,
                                       FleOperationType type) {
  BaseFleSender::serializeAndSendFle(event, inodeId, type);
  // Must follow the base call, which sets the id that listeners store; if that call throws,
  // nothing is announced.
  signal_(event, inodeId, type);
}

std::shared_ptr<FileLevelEvent> FpeFleSender::maybeCreateFle(const NodeMetadata& oldMetadata,
                                                             const NodeMetadata& newMetadata) {
  // Only the old path is tested: a creation's is empty, not "/", so it still gets its event.
  if (boost::filesystem::path(oldMetadata.vpath) == boost::filesystem::path("/")) {
    return nullptr;
  }
  return std::make_shared<FileLevelEvent>(FpeFleFactory::manufactureFle(oldMetadata, newMetadata));
}

}  // namespace kiv
