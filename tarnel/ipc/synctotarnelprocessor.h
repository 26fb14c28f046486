// The processor of the engine's SyncToTarnel server: the queries processor, with the chunks of
// file data read into a buffer that is kept from one chunk to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SyncToTarnel.h"
#include "tarnel/ipc/engineipcreceiverqueriesprocessor.h"

namespace kiv {

// The generated processor makes a new argument record for every call. For `sendFileData` and
// `sendFileDataAsync` the record's string of a chunk's size is then allocated and zero-filled
// before the chunk is read into it, which costs about as much as reading the chunk. This one
// reads each chunk into the buffer of the previous one instead; everything else, the records'
// other fields, the replies and the errors, is the generated processor's, and every other call
// is SyncToTarnelQueriesProcessor's. A processor serves one call at a time (one server thread),
// as the engine's servers do. With an event handler set, the chunks take the generated road too.
class SyncToTarnelChunkProcessor : public SyncToTarnelQueriesProcessor {
 public:
  explicit SyncToTarnelChunkProcessor(std::shared_ptr<SyncToTarnelIf> handler);

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    const std::string& name, std::int32_t seqid, void* callContext) override;

 private:
  void sendFileData(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    std::int32_t seqid);
  void sendFileDataAsync(apache::thrift::protocol::TProtocol* in);

  std::shared_ptr<SyncToTarnelIf> handler_;
  // The last chunk's bytes, or nothing; what it holds is never handed to a handler again.
  std::string chunkBuffer_;
};

}  // namespace kiv
