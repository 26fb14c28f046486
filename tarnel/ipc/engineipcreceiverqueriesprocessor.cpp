#include "tarnel/ipc/engineipcreceiverqueriesprocessor.h"

#include <thrift/TApplicationException.h>

#include <algorithm>

#include "shared/IPC/messagebuffer.h"
#include "shared/logging/log.h"
#include "tarnel/ipc/ipcexception.h"

namespace kiv {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;

namespace {

using ChildListingArgs = SyncToTarnel_getAllSyncableChildItemMetadatasByParentInode_args;
using ChildListingResult = SyncToTarnel_getAllSyncableChildItemMetadatasByParentInode_result;

// The message header besides the call's name, the result's field and list headers, the stop byte.
constexpr std::size_t kEnvelopeBytes = 32;

// Encoded records go out in pieces of this size while the rest are encoded.
constexpr std::size_t kSendPieceBytes = 256 * 1024;

// The most a record takes besides its strings and ancestors: every field with its 3-byte header,
// the fixed-size values, the lengths of the strings, the ancestor list's header, the stop byte.
constexpr std::size_t kRecordBytesBesidesVariable = 146;

std::size_t recordBytesAtMost(const NodeMetadata& record) {
  return kRecordBytesBesidesVariable + record.name.size() + record.vpath.size() + record.checksum.size() +
         record.kivId.size() + 8 * record.ancestorIds.size();
}

void writeSmallReply(TProtocol& oprot, const std::string& name, TMessageType type, std::int32_t seqid,
                     const auto& body) {
  oprot.writeMessageBegin(name, type, seqid);
  body.write(&oprot);
  oprot.writeMessageEnd();
  oprot.getTransport()->writeEnd();
  oprot.getTransport()->flush();
}

}  // namespace

const std::string SyncToTarnelQueriesProcessor::kChildListingCall =
    "getAllSyncableChildItemMetadatasByParentInode";

SyncToTarnelQueriesProcessor::SyncToTarnelQueriesProcessor(std::shared_ptr<SyncToTarnelIf> iface,
                                                           std::size_t maxReplyBytes)
    : SyncToTarnelProcessor(std::move(iface)),
      // A write takes at most 4 GiB, and no reader of ours accepts more than this.
      maxReplyBytes_(std::min<std::size_t>(maxReplyBytes, ipc::kMaxEngineMessageBytes)) {}

bool SyncToTarnelQueriesProcessor::dispatchCall(TProtocol* iprot, TProtocol* oprot, const std::string& fname,
                                                std::int32_t seqid, void* callContext) {
  if (fname != kChildListingCall) {
    return SyncToTarnelProcessor::dispatchCall(iprot, oprot, fname, seqid, callContext);
  }
  processChildListing(seqid, iprot, oprot);
  return true;
}

void SyncToTarnelQueriesProcessor::processChildListing(std::int32_t seqid, TProtocol* iprot,
                                                       TProtocol* oprot) {
  ChildListingArgs args;
  args.read(iprot);
  iprot->readMessageEnd();
  iprot->getTransport()->readEnd();

  ChildListingResult result;
  try {
    iface_->getAllSyncableChildItemMetadatasByParentInode(result.success, args.parentInodeId);
    result.__isset.success = true;
  } catch (FSOperationException& error) {
    result.error = std::move(error);
    result.__isset.error = true;
    writeSmallReply(*oprot, kChildListingCall, apache::thrift::protocol::T_REPLY, seqid, result);
    return;
  } catch (const std::exception& e) {
    writeSmallReply(*oprot, kChildListingCall, apache::thrift::protocol::T_EXCEPTION, seqid,
                    TApplicationException(e.what()));
    return;
  }

  sendRecords(seqid, args.parentInodeId, result.success, *oprot);
}

void SyncToTarnelQueriesProcessor::sendRecords(std::int32_t seqid, std::int64_t folder,
                                               const std::vector<NodeMetadata>& records, TProtocol& oprot) {
  apache::thrift::transport::TTransport& out = *oprot.getTransport();
  // Sized for the largest encoding of the records, so that the buffer never grows.
  std::size_t capacity = kEnvelopeBytes + kChildListingCall.size();
  for (const NodeMetadata& record : records) {
    capacity += recordBytesAtMost(record);
  }
  // Records that fit the bound at their largest go out while the rest are encoded, and the reader
  // decodes them meanwhile; otherwise the answer is encoded whole first, and refused whole when it
  // does not fit.
  const bool fits = capacity <= maxReplyBytes_;
  auto buffer = std::make_shared<ipc::MessageBuffer>(capacity);
  ipc::MessageBufferProtocol encoder(buffer);
  std::size_t sent = 0;
  auto sendEncoded = [&] {
    out.write(buffer->data() + sent, static_cast<std::uint32_t>(buffer->size() - sent));
    sent = buffer->size();
  };

  // The generated result's encoding, with the success field set.
  encoder.writeMessageBegin(kChildListingCall, apache::thrift::protocol::T_REPLY, seqid);
  encoder.writeStructBegin("result");
  encoder.writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
  encoder.writeListBegin(apache::thrift::protocol::T_STRUCT, static_cast<std::uint32_t>(records.size()));
  for (const NodeMetadata& record : records) {
    record.write(&encoder);
    if (fits && buffer->size() - sent >= kSendPieceBytes) {
      sendEncoded();
    }
  }
  encoder.writeListEnd();
  encoder.writeFieldEnd();
  encoder.writeFieldStop();
  encoder.writeStructEnd();
  encoder.writeMessageEnd();

  if (buffer->size() > maxReplyBytes_) {
    KIV_LOG_ERROR << "The children of folder " << folder << " take " << buffer->size()
                  << " bytes, more than the " << maxReplyBytes_ << " a message may hold; answering an error";
    ChildListingResult refusal;
    refusal.error = util::ipc::IpcFSException(FSErrorCode::UNSPECIFIED_ERROR);
    refusal.__isset.error = true;
    writeSmallReply(oprot, kChildListingCall, apache::thrift::protocol::T_REPLY, seqid, refusal);
    return;
  }
  sendEncoded();
  out.writeEnd();
  out.flush();
}

}  // namespace kiv
