// The protocol's readers: type codes checked before they become enumerations, strings and
// containers held to their limits, element counts backed by the bytes of the message.
#include "shared/IPC/limitedbinaryprotocol.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "shared/IPC/ipclimits.h"
#include "shared/IPC/messageboundedtransport.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;
namespace proto = apache::thrift::protocol;

namespace {

constexpr bool kStrictRead = false;  // peers may still send the unversioned message header
constexpr bool kStrictWrite = true;

// A protocol error that has its log record already, so that nested reads (skip) log it once.
class LoggedProtocolError : public TProtocolException {
 public:
  using TProtocolException::TProtocolException;
};

// Logs first, then throws the type that marks the error as logged. The kind is kept, so callers
// that look at getType() see the real cause.
[[noreturn]] void refuse(TProtocolException::TProtocolExceptionType kind, const std::string& what) {
  KIV_LOG_WARNING << "Malformed IPC message: " << what;
  throw LoggedProtocolError(kind, what);
}

// Runs one read; a limit or format error is logged before it ends the message.
template <typename Read>
std::uint32_t logged(const char* what, Read read) {
  // Transport exceptions pass through untouched and unlogged; only protocol errors are turned into
  // logged ones, with `what` put in front of their text.
  try {
    return read();
  } catch (const LoggedProtocolError&) {
    // This handler has to stand before the one for the base class, which would also catch a
    // LoggedProtocolError and log it a second time.
    throw;
  } catch (const TProtocolException& e) {
    refuse(e.getType(), std::string(what) + ": " + e.what());
  }
}

// The type codes the binary protocol writes for values.
bool isValueType(std::int8_t code) {
  // T_STOP is not among them: it ends a record and is no value, so readFieldBegin has to test for
  // it before it asks for a value type.
  switch (code) {
    case proto::T_BOOL:
    case proto::T_BYTE:
    case proto::T_DOUBLE:
    case proto::T_I16:
    case proto::T_I32:
    case proto::T_I64:
    case proto::T_STRING:
    case proto::T_STRUCT:
    case proto::T_MAP:
    case proto::T_SET:
    case proto::T_LIST:
      return true;
    default:
      return false;
  }
}

// The one way from a wire byte to a TType for fields and containers. The cast comes after the
// check, so the switches over types further on see known codes.
TType requireValueType(std::int8_t code) {
  if (!isValueType(code)) {
    refuse(TProtocolException::INVALID_DATA, "unknown type code " + std::to_string(code));
  }
  return static_cast<TType>(code);
}

// What a map or set keeps beside each entry: the links and colour of its tree node.
constexpr std::uint64_t kTreeNodeBytes = 32;

// Read ahead in pieces, so that memory grows with the bytes that arrive, not with the count claimed.
constexpr std::uint32_t kReadAheadPiece = 64 * 1024;

}  // namespace

// For error texts. A type without a name still yields something readable, such as "type 0" for
// T_STOP.
std::string typeName(TType type) {
  switch (type) {
    case proto::T_BOOL:
      return "bool";
    case proto::T_BYTE:
      return "byte";
    case proto::T_I16:
      return "i16";
    case proto::T_I32:
      return "i32";
    case proto::T_I64:
      return "i64";
    case proto::T_DOUBLE:
      return "double";
    case proto::T_STRING:
      return "string";
    case proto::T_STRUCT:
      return "struct";
    case proto::T_MAP:
      return "map";
    case proto::T_SET:
      return "set";
    case proto::T_LIST:
      return "list";
    default:
      return "type " + std::to_string(static_cast<int>(type));
  }
}

// Sits between the base class and the transport while it holds bytes read ahead for a container:
// hands those out first and passes everything else straight through. `route` is the base class's
// transport pointer; it points here only while bytes are held, so that the many small reads of a
// message cost one call into the transport and nothing more.
class LimitedBinaryProtocol::ReadAhead : public TVirtualTransport<ReadAhead> {
 public:
  // Both are kept by reference: `source` is the real transport, `route` the pointer that reroute()
  // rewrites. This object must not outlive either.
  ReadAhead(TTransport& source, TTransport*& route) : source_(source), route_(route) {}

  bool isOpen() const override { return source_.isOpen(); }
  bool peek() override { return held() > 0 || source_.peek(); }
  void open() override { source_.open(); }
  void close() override { source_.close(); }
  void flush() override { source_.flush(); }
  std::uint32_t readEnd() override { return source_.readEnd(); }
  std::uint32_t writeEnd() override { return source_.writeEnd(); }
  const std::string getOrigin() const override { return source_.getOrigin(); }

  // May return less than asked, as a transport's read is allowed to: with 10 bytes held and 16
  // wanted it gives the 10 and leaves the source alone.
  std::uint32_t read(std::uint8_t* buf, std::uint32_t len) {
    if (held() == 0) {
      return source_.read(buf, len);
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, held()));
    take(buf, n);
    return n;
  }

  // Has to deliver the full length, so it may span both places: with 3 bytes held and 8 wanted, 3
  // are copied from here and 5 read from the source. Taking the last held byte already switches
  // the route back, which does not disturb this call.
  std::uint32_t readAll(std::uint8_t* buf, std::uint32_t len) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, held()));
    take(buf, n);
    if (n < len) {
      source_.readAll(buf + n, len - n);
    }
    return len;
  }

  // Lends the held bytes without a copy and sets *len to how many there are. A request that
  // reaches past them gets null, the transport's way of saying that the caller must read instead.
  // The pointer is good until bytes are next consumed or read ahead.
  const std::uint8_t* borrow(std::uint8_t* buf, std::uint32_t* len) {
    if (held() == 0) {
      return source_.borrow(buf, len);
    }
    if (*len > held()) {
      return nullptr;
    }
    *len = static_cast<std::uint32_t>(std::min<std::uint64_t>(held(), UINT32_MAX));
    return bytes_.data() + next_;
  }

  void consume(std::uint32_t len) {
    if (held() == 0) {
      source_.consume(len);
      return;
    }
    if (len > held()) {
      throw TTransportException(TTransportException::BAD_ARGS, "consume did not follow a borrow");
    }
    take(nullptr, len);
  }

  void write(const std::uint8_t* buf, std::uint32_t len) { source_.write(buf, len); }

  // next_ never passes the end of bytes_, so the difference cannot wrap.
  std::uint64_t held() const { return bytes_.size() - next_; }

  // Reads from the source until `count` bytes are held; the source's exception (END_OF_FILE when
  // the stream ends) if it cannot.
  void fill(std::uint64_t count) {
    // Nothing to do, and the route already points here if anything is held.
    if (held() >= count) {
      return;
    }
    // Drops the part handed out already, so that bytes_.size() equals the number of bytes held;
    // the loop below counts on that.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    while (bytes_.size() < count) {
      // For 150000 bytes with none held, the pieces are 65536, 65536 and 18928. A peer that claims
      // much and sends little costs one piece more than it sent, not the whole claim.
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(count - bytes_.size(), kReadAheadPiece));
      const std::size_t at = bytes_.size();
      bytes_.resize(at + piece);
      try {
        source_.readAll(bytes_.data() + at, piece);
      } catch (...) {
        // Cuts off the piece that did not arrive, whose bytes are not message data. Complete
        // pieces stay held, so the route must be set before the exception leaves.
        bytes_.resize(at);
        reroute();
        throw;
      }
    }
    reroute();
  }

 private:
  // Hands out `n` held bytes, or drops them when `buf` is null. Callers make sure that n <=
  // held(). Returning early on 0 keeps readAll from copying out of an empty buffer.
  void take(std::uint8_t* buf, std::uint32_t n) {
    if (n == 0) {
      return;
    }
    if (buf != nullptr) {
      std::memcpy(buf, bytes_.data() + next_, n);
    }
    next_ += n;
    if (next_ == bytes_.size()) {
      // A long-lived connection keeps no buffer of its largest container.
      std::vector<std::uint8_t>().swap(bytes_);
      next_ = 0;
      reroute();
    }
  }

  // The single place that changes the route. It must run after each change that can make held()
  // become zero or stop being zero; otherwise bytes would be read out of order.
  void reroute() { route_ = held() > 0 ? static_cast<TTransport*>(this) : &source_; }

  TTransport& source_;
  TTransport*& route_;
  // Bytes before next_ have been handed out; those from next_ on are still held.
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

// Takes all of `bytes` or nothing, from several threads at once. Testing `bytes` against the
// maximum first keeps the subtraction from wrapping: with a maximum of 100 and 70 used, 40 is
// refused because 70 > 60. When another thread changes the total in between, the exchange fails,
// reloads `used`, and the test is made afresh.
bool ElementMemoryBudget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load();
  do {
    if (bytes > maxBytes_ || used > maxBytes_ - bytes) {
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

// The base is built before the members, so ptrans_ and trans_ are valid here, while `transport`
// has been moved from and must not be used. bounded_ stays null for any other kind of transport;
// the shortcuts through its buffer are then skipped and reads go through trans_.
LimitedBinaryProtocol::LimitedBinaryProtocol(std::shared_ptr<TTransport> transport,
                                             std::int32_t containerLimit,
                                             std::shared_ptr<ElementMemoryBudget> budget)
    : Base(std::move(transport), kMaxStringBytes, containerLimit, kStrictRead, kStrictWrite),
      readAhead_(std::make_shared<ReadAhead>(*ptrans_, trans_)),
      bounded_(dynamic_cast<MessageBoundedTransport*>(ptrans_.get())),
      budget_(std::move(budget)) {}

// A charge is otherwise returned when the next message begins, and the last message of a
// connection has no next one.
LimitedBinaryProtocol::~LimitedBinaryProtocol() {
  if (budget_) {
    budget_->giveBack(charged_);
  }
}

// An estimate of what one element takes in its container, not counting what it points to: a nested
// container is charged when its own header is read. The int instances stand for containers of any
// element type. Needs a budget, so callers test budget_ first.
std::uint64_t LimitedBinaryProtocol::elementMemory(TType type) const {
  switch (type) {
    case proto::T_STRUCT:
      return budget_->recordBytes();
    case proto::T_STRING:
      return sizeof(std::string);
    case proto::T_MAP:
      return sizeof(std::map<int, int>);
    case proto::T_SET:
      return sizeof(std::set<int>);
    case proto::T_LIST:
      return sizeof(std::vector<int>);
    default:
      return sizeof(std::int64_t);
  }
}

// Called before the element count is returned to the caller, thus before a container is sized by
// it. A list of 1000 i32 is charged 1000 * 8 = 8000 bytes.
void LimitedBinaryProtocol::chargeElements(const char* container, std::uint32_t count,
                                           std::uint64_t elementBytes) {
  // The 64-bit element size makes this a 64-bit product; in 32 bits a large count could wrap to a
  // small charge.
  const std::uint64_t bytes = count * elementBytes;
  if (!budget_ || bytes == 0) {
    return;
  }
  if (!budget_->take(bytes)) {
    refuse(TProtocolException::SIZE_LIMIT, std::string(container) + " of " + std::to_string(count) +
                                               " elements would take " + std::to_string(bytes) +
                                               " bytes, more than is left of the " +
                                               std::to_string(budget_->maxBytes()) + " for messages read");
  }
  // Added after the budget has agreed, so that what is given back later equals what was taken.
  charged_ += bytes;
}

// The fewest bytes a value can take on the wire, a lower bound used to test element counts. Too
// high a figure here would refuse valid messages. An unknown type gives 0, which disables the
// test.
int LimitedBinaryProtocol::getMinSerializedSize(TType type) {
  switch (type) {
    case proto::T_BOOL:
    case proto::T_BYTE:
    case proto::T_STRUCT:  // its stop byte
      return 1;
    case proto::T_I16:
      return 2;
    case proto::T_I32:
    case proto::T_STRING:  // its length
      return 4;
    case proto::T_I64:
    case proto::T_DOUBLE:
      return 8;
    case proto::T_LIST:
    case proto::T_SET:  // element type and count
      return 5;
    case proto::T_MAP:  // key type, value type and count
      return 6;
    default:
      return 0;
  }
}

// An upper bound on what the current message can still supply. With a limit of 1000, 300 bytes
// charged and 50 of those still held, it is 700 + 50 = 750. Without a bounded transport the bytes
// read so far are unknown, so the whole limit is returned.
std::uint64_t LimitedBinaryProtocol::bytesLeftInMessage() const {
  const auto limit = static_cast<std::uint64_t>(ptrans_->getConfiguration()->getMaxMessageSize());
  if (bounded_ == nullptr) {
    return limit;
  }
  // The bytes read ahead are charged to the message already but not read by us yet.
  const std::uint64_t read = bounded_->messageBytes();
  // A message already at or over its limit gives 0 here rather than a wrapped, huge number.
  return (read < limit ? limit - read : 0) + readAhead_->held();
}

// Makes sure that `count` elements can be there before the caller allocates for them: first
// against the message limit, which costs no reading, then by having the bytes arrive. A map of
// 1000 entries from string to i64 needs at least 1000 * (4 + 8) = 12000 bytes.
void LimitedBinaryProtocol::requireElementBytes(const char* container, std::uint32_t count,
                                                std::uint64_t elementBytes) {
  const std::uint64_t needed = count * elementBytes;
  if (needed == 0) {
    return;
  }
  // Built on refusal only, so that a good container pays for no text.
  auto claim = [&] {
    return std::string(container) + " of " + std::to_string(count) + " elements needs at least " +
           std::to_string(needed) + " bytes";
  };
  const std::uint64_t left = bytesLeftInMessage();
  if (needed > left) {
    refuse(TProtocolException::SIZE_LIMIT,
           claim() + ", more than the " + std::to_string(left) + " left in the message");
  }
  // Holds only while nothing is read ahead: bytes held come before those in the transport's
  // buffer, so the two would have to be counted together.
  if (readAhead_->held() == 0 && bounded_ != nullptr && bounded_->bufferedBytes() >= needed) {
    return;  // they have arrived already: a record's small lists cost no copy
  }
  try {
    readAhead_->fill(needed);
  } catch (const TTransportException& e) {
    // Only the end of the stream shows that the count was false. Other transport errors say
    // nothing about the message and go on unchanged.
    if (e.getType() != TTransportException::END_OF_FILE) {
      throw;
    }
    refuse(TProtocolException::SIZE_LIMIT, claim() + ", but the message ended before them");
  }
}

// The shortcut into the transport's buffer is open only while trans_ is the transport itself. With
// bytes read ahead it would skip over them and deliver later ones first. If the buffer cannot
// serve the read, the ordinary one does.
inline void LimitedBinaryProtocol::take(std::uint8_t* buf, std::uint32_t len) {
  if (bounded_ == nullptr || trans_ != ptrans_.get() || !bounded_->readBuffered(buf, len)) {
    trans_->readAll(buf, len);
  }
}

std::uint32_t LimitedBinaryProtocol::takeByte(std::int8_t& value) {
  std::uint8_t byte = 0;
  take(&byte, 1);
  value = static_cast<std::int8_t>(byte);
  return 1;
}

// Numbers are big-endian on the wire: the bytes 01 02 become 258. The conversion is done on the
// unsigned type and the sign comes from the final cast; takeI32 and takeI64 work alike.
std::uint32_t LimitedBinaryProtocol::takeI16(std::int16_t& value) {
  std::uint16_t wire = 0;
  take(reinterpret_cast<std::uint8_t*>(&wire), 2);
  value = static_cast<std::int16_t>(proto::TNetworkBigEndian::fromWire16(wire));
  return 2;
}

std::uint32_t LimitedBinaryProtocol::takeI32(std::int32_t& value) {
  std::uint32_t wire = 0;
  take(reinterpret_cast<std::uint8_t*>(&wire), 4);
  value = static_cast<std::int32_t>(proto::TNetworkBigEndian::fromWire32(wire));
  return 4;
}

std::uint32_t LimitedBinaryProtocol::takeI64(std::int64_t& value) {
  std::uint64_t wire = 0;
  take(reinterpret_cast<std::uint8_t*>(&wire), 8);
  value = static_cast<std::int64_t>(proto::TNetworkBigEndian::fromWire64(wire));
  return 8;
}

std::uint32_t LimitedBinaryProtocol::takeStringBody(std::string& value, std::int32_t size) {
  // Sizes the base class refuses, and strings that are not all in the buffer, take its road.
  if (size > 0 && (string_limit_ <= 0 || size <= string_limit_) && bounded_ != nullptr &&
      trans_ == ptrans_.get()) {
    // The pointer leads into the transport's buffer, so the bytes are copied out before anything
    // else is read.
    if (const std::uint8_t* bytes = bounded_->takeBuffered(static_cast<std::uint32_t>(size))) {
      // Cheaper than assign() for the short strings most fields and every method name are.
      value.clear();
      value.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
      return static_cast<std::uint32_t>(size);
    }
  }
  // Also reached for empty and negative sizes; its errors carry no log record yet, which is why
  // readString and readBinary wrap the call in logged().
  return Base::readStringBody(value, size);
}

// The result counts the length field as well: "abc" gives 4 + 3 = 7.
std::uint32_t LimitedBinaryProtocol::takeString(std::string& value) {
  std::int32_t size = 0;
  const std::uint32_t result = takeI32(size);
  return result + takeStringBody(value, size);
}

// Starts a message: settles what the one before left behind, then reads either form of header. The
// sign of the first i32 tells them apart, as a versioned header has its top bit set and a name
// length does not.
std::uint32_t LimitedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& messageType,
                                                      std::int32_t& seqid) {
  if (charged_ != 0) {
    // The message before has been handled and its values freed.
    budget_->giveBack(charged_);
    charged_ = 0;
  }
  frames_.clear();  // what a message before this one left half read
  if (bounded_ != nullptr && trans_ == ptrans_.get()) {
    bounded_->awaitBytes();  // the header then comes straight from the buffer
  }
  std::uint32_t result = 0;
  std::int32_t header = 0;
  result += takeI32(header);
  std::int8_t type = 0;
  if (header < 0) {
    // The upper half holds the version and the lowest byte the message type: 0x80010001 is version
    // 1 with type 1, a call.
    if ((header & VERSION_MASK) != VERSION_1) {
      refuse(TProtocolException::BAD_VERSION, "bad version identifier");
    }
    type = static_cast<std::int8_t>(header & 0xff);
    std::int32_t size = 0;
    result += takeI32(size);
    result += readMethodName(name, size);
  } else {
    // In the unversioned form the first i32 was the length of the name, and the type follows the
    // name as a single byte.
    if (strict_read_) {
      refuse(TProtocolException::BAD_VERSION, "no version identifier");
    }
    result += readMethodName(name, header);
    result += takeByte(type);
  }
  // Checked before the cast, for both forms of header.
  if (type < proto::T_CALL || type > proto::T_ONEWAY) {
    refuse(TProtocolException::INVALID_DATA, "unknown message type " + std::to_string(type));
  }
  messageType = static_cast<TMessageType>(type);
  result += takeI32(seqid);
  return result;
}

// Has a limit of its own, tested before any byte of the name is read. In the unversioned form the
// length is whatever the peer's first four bytes happen to say.
std::uint32_t LimitedBinaryProtocol::readMethodName(std::string& name, std::int32_t size) {
  if (size < 0 || size > kMaxMethodNameBytes) {
    refuse(TProtocolException::SIZE_LIMIT, "method name of " + std::to_string(size) + " bytes");
  }
  return takeStringBody(name, size);
}

// Leaves the name alone, as the wire carries none. Returns 3 bytes for a field, 1 for a stop.
std::uint32_t LimitedBinaryProtocol::readFieldBegin(std::string&, TType& fieldType, std::int16_t& fieldId) {
  std::int8_t type = 0;
  std::uint32_t result = takeByte(type);
  // No field id follows a stop byte; reading one would eat into the data after the record.
  if (type == proto::T_STOP) {
    fieldType = proto::T_STOP;
    fieldId = 0;
    return result;
  }
  fieldType = requireValueType(type);
  return result + takeI16(fieldId);
}

std::uint32_t LimitedBinaryProtocol::readContainerSize(std::uint32_t& size) {
  std::int32_t count = 0;
  std::uint32_t result = takeI32(count);
  // Must come before the cast below, which would turn -1 into 4294967295.
  if (count < 0) {
    refuse(TProtocolException::NEGATIVE_SIZE, "negative container size " + std::to_string(count));
  }
  // Unlike the string limit, a container limit of 0 does not mean "no limit": it lets through
  // empty containers only.
  if (count > container_limit_) {
    refuse(TProtocolException::SIZE_LIMIT, "container of " + std::to_string(count) + " elements, more than " +
                                               std::to_string(container_limit_));
  }
  size = static_cast<std::uint32_t>(count);
  return result;
}

// The order matters: types are checked before their sizes are looked up, the budget is charged
// before any waiting for bytes, and the frame is pushed last, so a refused map leaves none. An
// empty map passes the type checks too, but is charged nothing.
std::uint32_t LimitedBinaryProtocol::readMapBegin(TType& keyType, TType& valueType, std::uint32_t& size) {
  expect(proto::T_MAP);
  std::int8_t key = 0;
  std::int8_t value = 0;
  std::uint32_t result = takeByte(key);
  result += takeByte(value);
  keyType = requireValueType(key);
  valueType = requireValueType(value);
  result += readContainerSize(size);
  if (budget_) {
    chargeElements("map", size, elementMemory(keyType) + elementMemory(valueType) + kTreeNodeBytes);
  }
  requireElementBytes(
      "map", size,
      static_cast<std::uint64_t>(getMinSerializedSize(keyType) + getMinSerializedSize(valueType)));
  // Starts at the key; valueRead() then alternates between key and value.
  frames_.push_back(Frame{keyType, valueType, false, true});
  return result;
}

std::uint32_t LimitedBinaryProtocol::readListBegin(TType& elementType, std::uint32_t& size) {
  expect(proto::T_LIST);
  std::int8_t element = 0;
  std::uint32_t result = takeByte(element);
  elementType = requireValueType(element);
  result += readContainerSize(size);
  // A list's elements lie side by side, so there is no cost per node as for maps and sets.
  if (budget_) {
    chargeElements("list", size, elementMemory(elementType));
  }
  // A list of 500 i16 must be backed by 1000 bytes.
  requireElementBytes("list", size, static_cast<std::uint64_t>(getMinSerializedSize(elementType)));
  frames_.push_back(Frame{elementType, proto::T_STOP, false, false});
  return result;
}

std::uint32_t LimitedBinaryProtocol::readSetBegin(TType& elementType, std::uint32_t& size) {
  expect(proto::T_SET);
  std::int8_t element = 0;
  std::uint32_t result = takeByte(element);
  elementType = requireValueType(element);
  result += readContainerSize(size);
  if (budget_) {
    chargeElements("set", size, elementMemory(elementType) + kTreeNodeBytes);
  }
  requireElementBytes("set", size, static_cast<std::uint64_t>(getMinSerializedSize(elementType)));
  frames_.push_back(Frame{elementType, proto::T_STOP, false, false});
  return result;
}

// Refuses a value whose type differs from the one its container declared, since the byte count was
// checked for the declared type. In a map from string to i32, reading a string where the value is
// due is refused as "a map value of type i32 read as string". Inside a record, and outside any
// frame, nothing is tested: there each field brings its own type.
void LimitedBinaryProtocol::expect(TType type) {
  if (frames_.empty() || frames_.back().record) {
    return;
  }
  const Frame& frame = frames_.back();
  const TType wanted = frame.map && frame.atValue ? frame.second : frame.first;
  if (type != wanted) {
    refuse(TProtocolException::INVALID_DATA, std::string(frame.map ? "a map " : "a container ") +
                                                 (frame.map ? (frame.atValue ? "value" : "key") : "element") +
                                                 " of type " + typeName(wanted) + " read as " +
                                                 typeName(type));
  }
}

// Call once for each complete value. Lists and sets have a single element type, so only a map has
// a state to turn.
void LimitedBinaryProtocol::valueRead() {
  if (!frames_.empty() && frames_.back().map) {
    frames_.back().atValue = !frames_.back().atValue;
  }
}

// Ends a record or container, which is itself one value of whatever encloses it. The pop has to
// come first, so that valueRead() turns the outer frame: in a map from string to list, the end of
// the list makes the map expect a key again.
void LimitedBinaryProtocol::leave(bool record) {
  if (!frames_.empty() && frames_.back().record == record) {
    frames_.pop_back();
  }
  valueRead();
}

// The frame of every reader for a simple value: type check, read, then advance. When the read
// throws, the position in the container stays as it was.
template <typename Read>
std::uint32_t LimitedBinaryProtocol::element(TType type, Read read) {
  expect(type);
  const std::uint32_t result = read();
  valueRead();
  return result;
}

std::uint32_t LimitedBinaryProtocol::readString(std::string& value) {
  return element(proto::T_STRING, [&] { return logged("string", [&] { return takeString(value); }); });
}

std::uint32_t LimitedBinaryProtocol::readBinary(std::string& value) {
  return element(proto::T_STRING, [&] { return logged("binary", [&] { return takeString(value); }); });
}

std::uint32_t LimitedBinaryProtocol::readStructBegin(std::string& name) {
  expect(proto::T_STRUCT);
  name.clear();  // the binary protocol carries no record names
  // Shields the enclosing container: while this frame is on top, the record's fields are neither
  // compared with the container's element type nor counted as its values.
  frames_.push_back(Frame{proto::T_STOP, proto::T_STOP, true, false});
  return 0;
}

std::uint32_t LimitedBinaryProtocol::readStructEnd() {
  const std::uint32_t result = Base::readStructEnd();
  leave(true);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readMapEnd() {
  const std::uint32_t result = Base::readMapEnd();
  leave(false);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readListEnd() {
  const std::uint32_t result = Base::readListEnd();
  leave(false);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readSetEnd() {
  const std::uint32_t result = Base::readSetEnd();
  leave(false);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readBool(bool& value) {
  return element(proto::T_BOOL, [&] {
    std::int8_t byte = 0;
    const std::uint32_t result = takeByte(byte);
    // Any byte other than zero is true.
    value = byte != 0;
    return result;
  });
}

// A vector<bool> element is a proxy and cannot bind to bool&. Going through the other overload
// also keeps the check and the advance to one each.
std::uint32_t LimitedBinaryProtocol::readBool(std::vector<bool>::reference value) {
  bool read = false;
  const std::uint32_t result = readBool(read);
  value = read;
  return result;
}

std::uint32_t LimitedBinaryProtocol::readByte(std::int8_t& value) {
  return element(proto::T_BYTE, [&] { return takeByte(value); });
}

std::uint32_t LimitedBinaryProtocol::readI16(std::int16_t& value) {
  return element(proto::T_I16, [&] { return takeI16(value); });
}

std::uint32_t LimitedBinaryProtocol::readI32(std::int32_t& value) {
  return element(proto::T_I32, [&] { return takeI32(value); });
}

std::uint32_t LimitedBinaryProtocol::readI64(std::int64_t& value) {
  return element(proto::T_I64, [&] { return takeI64(value); });
}

std::uint32_t LimitedBinaryProtocol::readDouble(double& value) {
  return element(proto::T_DOUBLE, [&] {
    std::int64_t bits = 0;
    const std::uint32_t result = takeI64(bits);
    // Carries the bit pattern over after the byte order has been put right; a cast would convert
    // the integer's value instead.
    std::memcpy(&value, &bits, sizeof value);
    return result;
  });
}

// From here on, the entry points for callers that hold a plain TProtocol. They forward to the
// readers above; a reader without its override would send such callers to the base class, past the
// checks and the frames.
std::uint32_t LimitedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                           std::int32_t& seqid) {
  return readMessageBegin(name, messageType, seqid);
}

std::uint32_t LimitedBinaryProtocol::readFieldBegin_virt(std::string& name, TType& fieldType,
                                                         std::int16_t& fieldId) {
  return readFieldBegin(name, fieldType, fieldId);
}

std::uint32_t LimitedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valueType,
                                                       std::uint32_t& size) {
  return readMapBegin(keyType, valueType, size);
}

std::uint32_t LimitedBinaryProtocol::readListBegin_virt(TType& elementType, std::uint32_t& size) {
  return readListBegin(elementType, size);
}

std::uint32_t LimitedBinaryProtocol::readSetBegin_virt(TType& elementType, std::uint32_t& size) {
  return readSetBegin(elementType, size);
}

std::uint32_t LimitedBinaryProtocol::readString_virt(std::string& value) {
  return readString(value);
}

std::uint32_t LimitedBinaryProtocol::readBinary_virt(std::string& value) {
  return readBinary(value);
}

std::uint32_t LimitedBinaryProtocol::readStructBegin_virt(std::string& name) {
  return readStructBegin(name);
}

std::uint32_t LimitedBinaryProtocol::readStructEnd_virt() {
  return readStructEnd();
}

std::uint32_t LimitedBinaryProtocol::readMapEnd_virt() {
  return readMapEnd();
}

std::uint32_t LimitedBinaryProtocol::readListEnd_virt() {
  return readListEnd();
}

std::uint32_t LimitedBinaryProtocol::readSetEnd_virt() {
  return readSetEnd();
}

std::uint32_t LimitedBinaryProtocol::readBool_virt(bool& value) {
  return readBool(value);
}

std::uint32_t LimitedBinaryProtocol::readBool_virt(std::vector<bool>::reference value) {
  return readBool(value);
}

std::uint32_t LimitedBinaryProtocol::readByte_virt(std::int8_t& value) {
  return readByte(value);
}

std::uint32_t LimitedBinaryProtocol::readI16_virt(std::int16_t& value) {
  return readI16(value);
}

std::uint32_t LimitedBinaryProtocol::readI32_virt(std::int32_t& value) {
  return readI32(value);
}

std::uint32_t LimitedBinaryProtocol::readI64_virt(std::int64_t& value) {
  return readI64(value);
}

std::uint32_t LimitedBinaryProtocol::readDouble_virt(double& value) {
  return readDouble(value);
}

// Passing *this makes the skip use this class's own readers, so an unknown field is held to the
// same limits, budget and type checks as a known one. Errors of the skip itself get their record
// here, while those the readers have refused pass through logged() unchanged.
std::uint32_t LimitedBinaryProtocol::skip_virt(TType type) {
  return logged("skipped field", [&] { return proto::skip(*this, type); });
}

// Each protocol has its own frames and read-ahead buffer, but all from one factory share budget_,
// so the memory limit covers their messages together.
std::shared_ptr<TProtocol> LimitedBinaryProtocolFactory::getProtocol(std::shared_ptr<TTransport> transport) {
  return std::make_shared<LimitedBinaryProtocol>(std::move(transport), containerLimit_, budget_);
}

}  // namespace kiv::ipc
