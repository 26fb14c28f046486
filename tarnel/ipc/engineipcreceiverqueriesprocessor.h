// The engine's SyncToTarnel processor: the generated one, except that the answer to a folder's
// children query is encoded once, outside the engine-wide mutex, and sent while it is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "SyncToTarnel.h"
#include "shared/IPC/ipclimits.h"

namespace kiv {

// The handler builds the children's records under the engine-wide mutex; they are encoded
// without it. A handler that answers in batches (ChildListingSource, as the engine's receiver
// does) has a large listing's batches encoded and sent by a thread of the call's own while it
// builds the rest, so that the peer decodes the first records while the last are built; the
// thread is joined before the call ends, and an answer of a few records is encoded after the
// handler returned, on the server thread. The reply may be as large as the folder needs, up to
// `maxReplyBytes` (ipc::kMaxEngineMessageBytes, which the readers of the engine's messages
// accept): an answer known to pass it before anything of it is sent is answered with
// FSOperationException UNSPECIFIED_ERROR instead, and the connection goes on; one that passes it
// while it is sent, or a handler failing after it began to answer, ends the connection (logged).
// Every other call is the generated processor's. The processor's event handler, which the engine
// does not set, is not told about the children query.
class SyncToTarnelQueriesProcessor : public SyncToTarnelProcessor {
 public:
  explicit SyncToTarnelQueriesProcessor(std::shared_ptr<SyncToTarnelIf> iface,
                                        std::size_t maxReplyBytes = ipc::kMaxEngineMessageBytes);

  // The name of the call served here; every other one goes to the generated processor.
  static const std::string kChildListingCall;

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* iprot, apache::thrift::protocol::TProtocol* oprot,
                    const std::string& fname, std::int32_t seqid, void* callContext) override;

 private:
  class ReplyStream;

  void processChildListing(std::int32_t seqid, apache::thrift::protocol::TProtocol* iprot,
                           apache::thrift::protocol::TProtocol* oprot);

  std::size_t maxReplyBytes_;
};

}  // namespace kiv
