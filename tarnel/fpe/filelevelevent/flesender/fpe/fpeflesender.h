// The event sender the engine makes: the base sender that reports unchanged items too and
// announces every queued event, with its id, on an in-process signal.
#pragma once

#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <memory>

#include "tarnel/fpe/filelevelevent/flesender/baseflesender.h"

namespace kiv {

// As BaseFleSender. The signal is emitted on the calling thread while the event is queued,
// before it is sent and before its database transaction commits; a listener's exception
// reaches the caller, whose unit then rolls back.
class FpeFleSender : public BaseFleSender {
 public:
  using Signal =
      boost::signals2::signal<void(const FileLevelEvent&, const boost::optional<InodeId>&, FleOperationType)>;

  FpeFleSender(FpeFleFactory& fleFactory, FpeCache& cache, FpeDatabase& database, IpcSender& ipcSender);
  // Disconnects every listener.
  ~FpeFleSender() override;

  boost::signals2::connection listen(const Signal::slot_type& slot);

  void serializeAndSendFle(FileLevelEvent& event, const boost::optional<InodeId>& inodeId,
                           FleOperationType type) override;
  // Only the root's event is left out.
  std::shared_ptr<FileLevelEvent> maybeCreateFle(const NodeMetadata& oldMetadata,
                                                 const NodeMetadata& newMetadata) override;

 private:
  Signal signal_;
};

}  // namespace kiv
