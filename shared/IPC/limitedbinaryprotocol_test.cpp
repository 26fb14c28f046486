// A container's element count must be backed by the bytes of its message before the count reaches a
// generated reader, which sizes the container from it.
#include "shared/IPC/limitedbinaryprotocol.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <thrift/TToString.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/messageboundedtransport.h"

namespace kiv::ipc {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
namespace proto = apache::thrift::protocol;

std::string written(const std::function<void(TProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  write(protocol);
  return buffer->getBufferAsString();
}

// The read side of a channel: our protocol over a message-bounded transport, here over the bytes of
// one message that ends where they end.
struct Reader {
  explicit Reader(const std::string& bytes, std::shared_ptr<ElementMemoryBudget> budget = nullptr)
      : transport(std::make_shared<MessageBoundedTransport>(
            std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                            static_cast<std::uint32_t>(bytes.size()), TMemoryBuffer::COPY),
            kBufferBytes, createConfiguration())),
        protocol(transport, kMaxContainerElements, std::move(budget)) {}

  std::shared_ptr<MessageBoundedTransport> transport;
  LimitedBinaryProtocol protocol;
};

// The smallest value of each type on the wire.
void writeSmallest(TProtocol& p, TType type) {
  switch (type) {
    case proto::T_BOOL:
      p.writeBool(false);
      break;
    case proto::T_BYTE:
      p.writeByte(0);
      break;
    case proto::T_I16:
      p.writeI16(0);
      break;
    case proto::T_I32:
      p.writeI32(0);
      break;
    case proto::T_I64:
      p.writeI64(0);
      break;
    case proto::T_DOUBLE:
      p.writeDouble(0);
      break;
    case proto::T_STRING:
      p.writeString("");
      break;
    case proto::T_STRUCT:
      p.writeFieldStop();
      break;
    case proto::T_LIST:
      p.writeListBegin(proto::T_I32, 0);
      break;
    case proto::T_SET:
      p.writeSetBegin(proto::T_I32, 0);
      break;
    case proto::T_MAP:
      p.writeMapBegin(proto::T_I32, proto::T_I32, 0);
      break;
    default:
      FAIL() << "no smallest value for type " << type;
  }
}

struct Container {
  TType kind;                    // T_LIST, T_SET or T_MAP
  TType first;                   // the element type, or the key type of a map
  TType second = proto::T_STOP;  // the value type of a map
};

std::string describe(const Container& c) {
  return typeName(c.kind) + "<" + typeName(c.first) +
         (c.kind == proto::T_MAP ? "," + typeName(c.second) : "") + ">";
}

// The container's header and `count` smallest elements.
std::string smallestContainer(const Container& c, std::uint32_t count) {
  return written([&](TProtocol& p) {
    if (c.kind == proto::T_MAP) {
      p.writeMapBegin(c.first, c.second, count);
    } else if (c.kind == proto::T_SET) {
      p.writeSetBegin(c.first, count);
    } else {
      p.writeListBegin(c.first, count);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      writeSmallest(p, c.first);
      if (c.kind == proto::T_MAP) {
        writeSmallest(p, c.second);
      }
    }
  });
}

std::uint32_t readHeader(LimitedBinaryProtocol& p, const Container& c) {
  TType first = proto::T_STOP;
  TType second = proto::T_STOP;
  std::uint32_t size = 0;
  if (c.kind == proto::T_MAP) {
    p.readMapBegin(first, second, size);
  } else if (c.kind == proto::T_SET) {
    p.readSetBegin(first, size);
  } else {
    p.readListBegin(first, size);
  }
  return size;
}

// Every type's smallest value as an element: a message that holds exactly the elements claimed is
// read, and one byte less is refused by the header, before anyone could size a container from it.
TEST(LimitedBinaryProtocolTest, ElementCountMustFitTheBytesOfTheMessage) {
  std::vector<Container> cases;
  for (TType element :
       {proto::T_BOOL, proto::T_BYTE, proto::T_I16, proto::T_I32, proto::T_I64, proto::T_DOUBLE,
        proto::T_STRING, proto::T_STRUCT, proto::T_LIST, proto::T_SET, proto::T_MAP}) {
    cases.push_back({proto::T_LIST, element});
  }
  cases.push_back({proto::T_SET, proto::T_I64});
  cases.push_back({proto::T_MAP, proto::T_I16, proto::T_STRUCT});
  cases.push_back({proto::T_MAP, proto::T_STRING, proto::T_MAP});

  constexpr std::uint32_t kCount = 1000;
  for (const Container& c : cases) {
    SCOPED_TRACE(describe(c));
    const std::string message = smallestContainer(c, kCount);

    Reader whole(message);
    ASSERT_EQ(readHeader(whole.protocol, c), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      whole.protocol.skip(c.first);
      if (c.kind == proto::T_MAP) {
        whole.protocol.skip(c.second);
      }
    }
    EXPECT_EQ(whole.transport->messageBytes(), message.size());

    Reader shortByOne(message.substr(0, message.size() - 1));
    try {
      readHeader(shortByOne.protocol, c);
      ADD_FAILURE() << "a count the message cannot hold was accepted";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
    }
  }
}

// A few bytes claiming a million records made the generated reader allocate them all (hundreds of
// megabytes) before it found out that none had come.
TEST(LimitedBinaryProtocolTest, MillionRecordsClaimedByASmallMessageAreRefusedBeforeAllocation) {
  const std::string claim = written([](TProtocol& p) {
    p.writeStructBegin("args");
    p.writeFieldBegin("nodeMetadataList", proto::T_LIST, 1);
    p.writeListBegin(proto::T_STRUCT, kMaxContainerElements);
    p.writeFieldStop();
  });
  Reader reader(claim);
  kiv::TarnelToSync_getContextMenuForNodeMetadataAsync_args args;
  try {
    args.read(&reader.protocol);
    ADD_FAILURE() << "read a million records from " << claim.size() << " bytes";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
  }
  EXPECT_EQ(args.nodeMetadataList.capacity(), 0u) << "the reader allocated for records that never came";

  // The same count of records that are all there is read.
  const Container structs{proto::T_LIST, proto::T_STRUCT};
  const std::string message = smallestContainer(structs, static_cast<std::uint32_t>(kMaxContainerElements));
  Reader whole(message);
  ASSERT_EQ(readHeader(whole.protocol, structs), static_cast<std::uint32_t>(kMaxContainerElements));
  for (std::int32_t i = 0; i < kMaxContainerElements; ++i) {
    whole.protocol.skip(proto::T_STRUCT);
  }
  EXPECT_EQ(whole.transport->messageBytes(), message.size());
}

// Empty records are a byte each on the wire and hundreds of bytes once read. With a memory limit, a
// container whose elements would pass what is left of it is refused at its header, whichever reader
// holds the rest; a message's share comes back when its reader begins the next message or ends.
TEST(LimitedBinaryProtocolTest, ElementMemoryIsSharedByReadersAndGivenBackAfterTheMessage) {
  constexpr std::uint32_t kRecordBytes = 500;
  auto budget = std::make_shared<ElementMemoryBudget>(1000 * kRecordBytes, kRecordBytes);
  const Container records{proto::T_LIST, proto::T_STRUCT};
  const std::string begin = written([](TProtocol& p) { p.writeMessageBegin("m", proto::T_CALL, 1); });
  const std::string twice = begin + smallestContainer(records, 600) + begin + smallestContainer(records, 600);
  const auto refused = [&](LimitedBinaryProtocol& protocol, const Container& c) {
    try {
      readHeader(protocol, c);
      return false;
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
      return true;
    }
  };
  std::string name;
  proto::TMessageType type;
  std::int32_t seqid = 0;

  auto first = std::make_unique<Reader>(twice, budget);
  first->protocol.readMessageBegin(name, type, seqid);
  ASSERT_EQ(readHeader(first->protocol, records), 600u);
  {
    Reader second(twice, budget);
    second.protocol.readMessageBegin(name, type, seqid);
    EXPECT_TRUE(refused(second.protocol, records)) << "600 more records fit in what the first left";
  }
  for (int i = 0; i < 600; ++i) {
    first->protocol.skip(proto::T_STRUCT);
  }
  first->protocol.readMessageBegin(name, type, seqid);
  {
    Reader second(twice, budget);
    second.protocol.readMessageBegin(name, type, seqid);
    EXPECT_EQ(readHeader(second.protocol, records), 600u) << "the first message's share came back";
    EXPECT_TRUE(refused(first->protocol, records));
  }
  first.reset();
  Reader third(twice, budget);
  third.protocol.readMessageBegin(name, type, seqid);
  EXPECT_EQ(readHeader(third.protocol, records), 600u) << "an ended reader's share came back";

  // Map entries count their key, their value and their node: 96 bytes for two strings.
  auto small = std::make_shared<ElementMemoryBudget>(96 * 100, kRecordBytes);
  const Container strings{proto::T_MAP, proto::T_STRING, proto::T_STRING};
  Reader fits(smallestContainer(strings, 100), small);
  EXPECT_EQ(readHeader(fits.protocol, strings), 100u);
  Reader over(smallestContainer(strings, 1), small);
  EXPECT_TRUE(refused(over.protocol, strings));
}

// The generated readers read a container's elements as the declared types without looking at its
// header: a map of numbers where strings are declared was read as lengths and bytes, and over a
// socket the reader then waited for bytes that never came. An element read as another type than
// its header gives is refused; a field of the wrong type is still skipped, as Thrift's readers do.
TEST(LimitedBinaryProtocolTest, ContainerElementsMustBeReadAsTheTypesTheirHeaderGives) {
  const auto metricWith = [](const std::function<void(TProtocol&)>& tags) {
    return written([&](TProtocol& p) {
      p.writeStructBegin("args");
      p.writeFieldBegin("moduleName", proto::T_STRING, 1);
      p.writeString("m");
      p.writeFieldEnd();
      p.writeFieldBegin("pointTags", proto::T_MAP, 5);
      tags(p);
      p.writeFieldEnd();
      p.writeFieldBegin("metricValue", proto::T_I64, 4);
      p.writeI64(7);
      p.writeFieldEnd();
      p.writeFieldStop();
      p.writeStructEnd();
    });
  };
  const struct {
    const char* what;
    std::string message;
  } refusedCases[] = {
      {"map<i32,i32> for map<string,string>", metricWith([](TProtocol& p) {
         p.writeMapBegin(proto::T_I32, proto::T_I32, 2);
         for (std::int32_t v : {1, 2, 3, 4}) {
           p.writeI32(v);
         }
       })},
      {"map<string,i64> for map<string,string>", metricWith([](TProtocol& p) {
         p.writeMapBegin(proto::T_STRING, proto::T_I64, 1);
         p.writeString("k");
         p.writeI64(1);
       })},
      {"map<struct,string> for map<string,string>", metricWith([](TProtocol& p) {
         p.writeMapBegin(proto::T_STRUCT, proto::T_STRING, 1);
         p.writeFieldStop();
         p.writeString("v");
       })},
  };
  for (const auto& c : refusedCases) {
    SCOPED_TRACE(c.what);
    Reader reader(c.message);
    kiv::TarnelToSync_sendMetric_args args;
    try {
      args.read(&reader.protocol);
      ADD_FAILURE() << "read as declared: " << apache::thrift::to_string(args.pointTags);
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA) << e.what();
    }
  }

  const std::string numbers = written([](TProtocol& p) {
    p.writeStructBegin("args");
    p.writeFieldBegin("processNames", proto::T_LIST, 1);
    p.writeListBegin(proto::T_I64, 2);
    p.writeI64(5);
    p.writeI64(6);
    p.writeFieldStop();
  });
  Reader listReader(numbers);
  kiv::SyncToTarnel_sendServerBlockedProcesses_args processes;
  EXPECT_THROW(processes.read(&listReader.protocol), TProtocolException);

  // Well typed, and with a field of another type than declared (skipped), the same reader goes on:
  // the field after it is read, and so is the next message's record.
  const std::string good = metricWith([](TProtocol& p) {
    p.writeMapBegin(proto::T_STRING, proto::T_STRING, 1);
    p.writeString("k");
    p.writeString("v");
  });
  const std::string mistypedField = written([](TProtocol& p) {
    p.writeStructBegin("args");
    p.writeFieldBegin("pointTags", proto::T_LIST, 5);
    p.writeListBegin(proto::T_MAP, 1);
    p.writeMapBegin(proto::T_I32, proto::T_STRING, 1);
    p.writeI32(1);
    p.writeString("x");
    p.writeFieldBegin("metricValue", proto::T_I64, 4);
    p.writeI64(9);
    p.writeFieldStop();
  });
  Reader both(good + mistypedField);
  kiv::TarnelToSync_sendMetric_args first;
  first.read(&both.protocol);
  EXPECT_EQ(first.pointTags, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(first.metricValue, 7);
  kiv::TarnelToSync_sendMetric_args second;
  second.read(&both.protocol);
  EXPECT_TRUE(second.pointTags.empty());
  EXPECT_EQ(second.metricValue, 9);
}

// A record of `bytes` bytes on the wire, made of binary fields as large as the string limit allows.
std::string recordOfSize(std::size_t bytes) {
  constexpr std::size_t kFieldOverhead = 7;  // type, id and length
  return written([&](TProtocol& p) {
    std::size_t left = bytes - 1;  // the stop byte
    for (std::int16_t id = 1; left > 0; ++id) {
      const std::size_t data = std::min<std::size_t>(kMaxStringBytes, left - kFieldOverhead);
      p.writeFieldBegin("data", proto::T_STRING, id);
      p.writeBinary(std::string(data, 'x'));
      left -= kFieldOverhead + data;
    }
    p.writeFieldStop();
  });
}

// The message limit with the configuration of our channels: a message of exactly the limit is read,
// one byte more is refused by the transport.
TEST(LimitedBinaryProtocolTest, MessageOfTheLimitIsReadAndOneByteMoreIsRefused) {
  const auto limit = static_cast<std::size_t>(kMaxMessageBytes);
  const std::string atLimit = recordOfSize(limit);
  ASSERT_EQ(atLimit.size(), limit);
  Reader whole(atLimit);
  whole.protocol.skip(proto::T_STRUCT);
  EXPECT_EQ(whole.transport->readEnd(), limit);

  const std::string overLimit = recordOfSize(limit + 1);
  ASSERT_EQ(overLimit.size(), limit + 1);
  Reader over(overLimit);
  try {
    over.protocol.skip(proto::T_STRUCT);
    ADD_FAILURE() << "read a message over the limit";
  } catch (const apache::thrift::transport::TTransportException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::CORRUPTED_DATA) << e.what();
  }
}

// Our writers put the binary protocol's own bytes, and our readers take them back, whether the
// values lie inside the transport's buffer or across its edges (a buffer of a few bytes) and whether
// a string fits in the buffer or not.
TEST(LimitedBinaryProtocolTest, WritesTheBinaryProtocolsBytesAndReadsThemBackAcrossBufferEdges) {
  const std::string big(100 * 1024, 'b');  // more than a buffer of kBufferBytes
  const auto writeAll = [&](TProtocol& p) {
    p.writeMessageBegin("sendFileData", proto::T_CALL, -7);
    p.writeStructBegin("args");
    p.writeFieldBegin("a", proto::T_BOOL, 1);
    p.writeBool(true);
    p.writeFieldBegin("b", proto::T_BYTE, -2);
    p.writeByte(-5);
    p.writeFieldBegin("c", proto::T_I16, 300);
    p.writeI16(-300);
    p.writeFieldBegin("d", proto::T_I32, 4);
    p.writeI32(-70000);
    p.writeFieldBegin("e", proto::T_I64, 5);
    p.writeI64(-(std::int64_t{1} << 40) - 3);
    p.writeFieldBegin("f", proto::T_DOUBLE, 6);
    p.writeDouble(-2.5);
    p.writeFieldBegin("g", proto::T_STRING, 7);
    p.writeString("");
    p.writeFieldBegin("h", proto::T_STRING, 8);
    p.writeString("name");
    p.writeFieldBegin("i", proto::T_STRING, 9);
    p.writeBinary(big);
    p.writeFieldBegin("j", proto::T_LIST, 10);
    p.writeListBegin(proto::T_I32, 2);
    p.writeI32(1);
    p.writeI32(-1);
    p.writeFieldBegin("k", proto::T_SET, 11);
    p.writeSetBegin(proto::T_STRING, 1);
    p.writeString("x");
    p.writeFieldBegin("l", proto::T_MAP, 12);
    p.writeMapBegin(proto::T_I16, proto::T_BOOL, 1);
    p.writeI16(9);
    p.writeBool(false);
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  };
  const std::string expected = written(writeAll);

  for (const std::uint32_t bufferBytes : {kBufferBytes, 5u}) {
    SCOPED_TRACE("buffer of " + std::to_string(bufferBytes) + " bytes");
    auto sink = std::make_shared<TMemoryBuffer>();
    auto out = std::make_shared<MessageBoundedTransport>(sink, bufferBytes, createConfiguration());
    LimitedBinaryProtocol writer(out);
    writeAll(writer);
    out->flush();
    ASSERT_EQ(sink->getBufferAsString(), expected);

    auto in = std::make_shared<MessageBoundedTransport>(
        std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(expected.data())),
                                        static_cast<std::uint32_t>(expected.size()), TMemoryBuffer::COPY),
        bufferBytes, createConfiguration());
    LimitedBinaryProtocol p(in);
    std::string name;
    proto::TMessageType messageType{};
    std::int32_t seqid = 0;
    p.readMessageBegin(name, messageType, seqid);
    EXPECT_EQ(name, "sendFileData");
    EXPECT_EQ(messageType, proto::T_CALL);
    EXPECT_EQ(seqid, -7);
    p.readStructBegin(name);
    TType type{};
    std::int16_t id = 0;
    const auto field = [&](TType wanted, std::int16_t wantedId) {
      p.readFieldBegin(name, type, id);
      EXPECT_EQ(type, wanted);
      EXPECT_EQ(id, wantedId);
    };
    bool flag = false;
    field(proto::T_BOOL, 1);
    p.readBool(flag);
    EXPECT_TRUE(flag);
    std::int8_t byte = 0;
    field(proto::T_BYTE, -2);
    p.readByte(byte);
    EXPECT_EQ(byte, -5);
    std::int16_t i16 = 0;
    field(proto::T_I16, 300);
    p.readI16(i16);
    EXPECT_EQ(i16, -300);
    std::int32_t i32 = 0;
    field(proto::T_I32, 4);
    p.readI32(i32);
    EXPECT_EQ(i32, -70000);
    std::int64_t i64 = 0;
    field(proto::T_I64, 5);
    p.readI64(i64);
    EXPECT_EQ(i64, -(std::int64_t{1} << 40) - 3);
    double number = 0;
    field(proto::T_DOUBLE, 6);
    p.readDouble(number);
    EXPECT_EQ(number, -2.5);
    std::string text = "left over";
    field(proto::T_STRING, 7);
    p.readString(text);
    EXPECT_EQ(text, "");
    field(proto::T_STRING, 8);
    p.readString(text);
    EXPECT_EQ(text, "name");
    field(proto::T_STRING, 9);
    p.readBinary(text);
    EXPECT_EQ(text, big);
    std::uint32_t size = 0;
    TType elementType{};
    TType valueType{};
    field(proto::T_LIST, 10);
    p.readListBegin(elementType, size);
    ASSERT_EQ(size, 2u);
    p.readI32(i32);
    EXPECT_EQ(i32, 1);
    p.readI32(i32);
    EXPECT_EQ(i32, -1);
    p.readListEnd();
    field(proto::T_SET, 11);
    p.readSetBegin(elementType, size);
    ASSERT_EQ(size, 1u);
    p.readString(text);
    EXPECT_EQ(text, "x");
    p.readSetEnd();
    field(proto::T_MAP, 12);
    p.readMapBegin(elementType, valueType, size);
    ASSERT_EQ(size, 1u);
    p.readI16(i16);
    EXPECT_EQ(i16, 9);
    p.readBool(flag);
    EXPECT_FALSE(flag);
    p.readMapEnd();
    field(proto::T_STOP, 0);
    p.readStructEnd();
    p.readMessageEnd();
    EXPECT_EQ(in->readEnd(), expected.size());
  }
}

}  // namespace
}  // namespace kiv::ipc
