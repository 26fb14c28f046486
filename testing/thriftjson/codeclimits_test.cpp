#include "testing/thriftjson/codec.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "TarnelToSync.h"
#include "codectestroundtripcases.h"
#include "engineroundtripcases.h"
#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/limitedbinaryprotocol.h"
#include "shellroundtripcases.h"
#include "testing/thriftjson/codectestschemas.h"
#include "testing/thriftjson/loggingprocessor.h"
#include "testing/thriftjson/peerlog.h"

// Every operator new of this test program is counted, so that a test can bound the memory a call
// takes by what it allocates rather than by timing it. Clang's ThreadSanitizer runtime defines
// the global operators itself, so its builds count nothing.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_CODEC_TEST_UNCOUNTED 1
#endif
#endif
#ifndef KIV_CODEC_TEST_UNCOUNTED
namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

// Each block starts with its size, in a header that keeps the block's alignment.
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);

void* countedAllocate(std::size_t size) noexcept {
  void* block = std::malloc(size + kHeaderBytes);
  if (block == nullptr) {
    return nullptr;
  }
  *static_cast<std::size_t*>(block) = size;
  const std::size_t live = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kHeaderBytes;
}

void countedFree(void* pointer) noexcept {
  if (pointer == nullptr) {
    return;
  }
  void* block = static_cast<char*>(pointer) - kHeaderBytes;
  liveBytes.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

void* countedNew(std::size_t size) {
  if (void* pointer = countedAllocate(size)) {
    return pointer;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return countedNew(size);
}
void* operator new[](std::size_t size) {
  return countedNew(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return countedAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return countedAllocate(size);
}
void operator delete(void* pointer) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer) noexcept {
  countedFree(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  countedFree(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  countedFree(pointer);
}
#endif

namespace kiv::thriftjson {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using nlohmann::json;
namespace P = apache::thrift::protocol;

using testschemas::engineAndShellSchema;
using testschemas::engineSchema;
using testschemas::testSchema;

#ifndef KIV_CODEC_TEST_UNCOUNTED
constexpr bool kCountsAllocations = true;

// The most bytes `body` had allocated through operator new at once, beyond those live before it.
std::size_t peakAllocation(const std::function<void()>& body) {
  const std::size_t before = liveBytes.load();
  peakBytes.store(before);
  body();
  return peakBytes.load() - before;
}
#else
constexpr bool kCountsAllocations = false;

std::size_t peakAllocation(const std::function<void()>& body) {
  body();
  return 0;
}
#endif

// A one-way getContextMenuForNodeMetadataAsync whose list claims `count` records and holds that
// many empty ones: a byte each on the wire, where a NodeMetadata has nine required fields.
std::string listOfEmptyRecords(uint32_t count) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeMessageBegin("getContextMenuForNodeMetadataAsync", P::T_ONEWAY, 0);
  out.writeStructBegin("args");
  out.writeFieldBegin("nodeMetadataList", P::T_LIST, 1);
  out.writeListBegin(P::T_STRUCT, count);
  for (uint32_t i = 0; i < count; ++i) {
    out.writeFieldStop();
  }
  out.writeListEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

// A protocol over `bytes` with the limits of our channels, as a connection of the peers reads.
std::shared_ptr<TProtocol> channelReaderOf(const std::string& bytes) {
  return std::make_shared<kiv::ipc::LimitedBinaryProtocol>(std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()),
      TMemoryBuffer::OBSERVE, kiv::ipc::createConfiguration()));
}

class ContextMenuHandler : public kiv::TarnelToSyncNull {
 public:
  void getContextMenuForNodeMetadataAsync(const std::vector<kiv::NodeMetadata>& nodes, const int64_t,
                                          const bool) override {
    received.push_back(nodes.size());
  }
  std::vector<size_t> received;
};

// A million empty records in a megabyte made the peers build a JSON object and a generated record
// for each: hundreds of megabytes per message. The records' required fields cannot fit in the
// message, so the list is refused before anything is built for it; complete records are served.
TEST(CodecLimits, ListOfEmptyRecordsIsRefusedBeforeAnythingIsBuiltForIt) {
  if (!kCountsAllocations) {
    GTEST_SKIP() << "this build does not count allocations";
  }
  constexpr std::size_t kMemoryBound = 64'000'000;
  const Codec codec(engineSchema());
  const std::string amplifying = listOfEmptyRecords(uint32_t{1} << 20);

  const std::size_t decoding = peakAllocation([&] {
    try {
      codec.decode(amplifying, "TarnelToSync");
      ADD_FAILURE() << "decoded a million empty records";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
    }
  });
  EXPECT_LT(decoding, kMemoryBound);

  std::ostringstream lines;
  PeerLog log(lines);
  auto handler = std::make_shared<ContextMenuHandler>();
  LoggingProcessor processor(std::make_shared<kiv::TarnelToSyncProcessor>(handler), codec, "TarnelToSync",
                             log);
  const std::size_t serving = peakAllocation([&] {
    EXPECT_THROW(
        processor.process(channelReaderOf(amplifying),
                          std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>()), nullptr),
        TProtocolException);
  });
  EXPECT_LT(serving, kMemoryBound);
  EXPECT_TRUE(handler->received.empty());
  EXPECT_NE(lines.str().find(R"("event":"error")"), std::string::npos) << lines.str();

  // Records with their required fields, even zero ones, are what the engine sends.
  const std::string complete =
      codec.encodeCall("TarnelToSync", "getContextMenuForNodeMetadataAsync",
                       {{"nodeMetadataList", json(std::vector<json>(1000, json::object()))},
                        {"requestId", 1},
                        {"isMfo", false}},
                       0);
  EXPECT_EQ(codec.decode(complete, "TarnelToSync")["args"]["nodeMetadataList"].size(), 1000u);
  EXPECT_TRUE(processor.process(channelReaderOf(complete),
                                std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>()),
                                nullptr));
  EXPECT_EQ(handler->received, std::vector<size_t>{1000});
}

// The engine's count limit holds whatever protocol the codec is handed.
TEST(CodecLimits, ContainersAboveTheEnginesCountAreRefused) {
  const std::string message = listOfEmptyRecords(static_cast<uint32_t>(kiv::ipc::kMaxContainerElements) + 1);
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "the channels' protocol" : "a plain protocol");
    const std::shared_ptr<TProtocol> in =
        limited ? channelReaderOf(message)
                : std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>(
                      reinterpret_cast<uint8_t*>(const_cast<char*>(message.data())),
                      static_cast<uint32_t>(message.size())));
    try {
      readRawMessage(*in);
      ADD_FAILURE() << "copied a list above the limit";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
    }
  }
}

}  // namespace
}  // namespace kiv::thriftjson
