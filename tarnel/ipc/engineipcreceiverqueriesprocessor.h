// The engine's SyncToTarnel processor: the generated one, except that the answer to a folder's
// children query is encoded once, into one buffer, and written from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipclimits.h"

namespace kiv {

// The handler builds the children's records under the engine-wide mutex and returns; the records
// are encoded after that, without the mutex. The reply may be as large as the folder needs, up to
// `maxReplyBytes` (ipc::kMaxEngineMessageBytes, which the readers of the engine's messages accept);
// a listing past it is answered with FSOperationException UNSPECIFIED_ERROR instead, and the
// connection goes on. Every other call is the generated processor's. The processor's event handler, which the
// engine does not set, is not told about the children query.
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
  void processChildListing(std::int32_t seqid, apache::thrift::protocol::TProtocol* iprot,
                           apache::thrift::protocol::TProtocol* oprot);
  // Encodes the successful answer into one buffer and writes it.
  void sendRecords(std::int32_t seqid, std::int64_t folder, const std::vector<NodeMetadata>& records,
                   apache::thrift::protocol::TProtocol& oprot);

  std::size_t maxReplyBytes_;
};

}  // namespace kiv
