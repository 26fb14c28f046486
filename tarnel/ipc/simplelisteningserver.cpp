#include "tarnel/ipc/simplelisteningserver.h"

#include <poll.h>

#include <cerrno>
#include <optional>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TConnectedClient.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "shared/IPC/trustedsocket.h"
#include "shared/logging/log.h"
#include "tarnel/ipc/connectionend.h"

namespace kiv {

using apache::thrift::GlobalOutput;
using apache::thrift::TProcessor;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::server::TConnectedClient;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;
using apache::thrift::transport::TVirtualTransport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The accepted socket as the connection's buffered input transport reads it. Between messages a
// read waits for as long as it takes; while a message is being read, each read gets only the time
// left until the message's deadline, so that a peer that stops (or trickles) in the middle of a
// message loses its connection instead of holding the channel. The deadline runs from the first
// read a message needs after the bytes that came with its start, which are taken from the buffer
// first: a message that arrived whole reads no clock. Between messages the buffered transport
// above may call recv() itself when the socket lets it.
//
// Until its first byte, a connection also watches the listening socket (`listenFd`): a connection
// that has sent nothing while another peer waits to connect is dropped, so that a program that
// connects and stays silent cannot hold the channel against the peer that needs it. A connection
// that has spoken keeps the channel between messages for as long as it likes.
class MessageDeadlineReader : public TVirtualTransport<MessageDeadlineReader>, public ipc::PlainSocket {
 public:
  MessageDeadlineReader(std::shared_ptr<TSocket> socket, milliseconds timeout, int listenFd)
      : TVirtualTransport(socket->getConfiguration()),
        socket_(std::move(socket)),
        plain_(dynamic_cast<ipc::PlainSocket*>(socket_.get())),
        timeout_(timeout),
        listenFd_(listenFd) {}

  int plainReadDescriptor() const override {
    return plain_ != nullptr && !inMessage_ && recvTimeoutMs_ == 0 && listenFd_ < 0
               ? plain_->plainReadDescriptor()
               : -1;
  }
  int plainWriteDescriptor() const override {
    return plain_ != nullptr ? plain_->plainWriteDescriptor() : -1;
  }

  void startMessage() { inMessage_ = true; }
  void endMessage() {
    inMessage_ = false;
    deadline_.reset();
  }

  uint32_t read(uint8_t* buf, uint32_t len) {
    int recvTimeoutMs = 0;
    if (inMessage_ && !deadline_) {
      deadline_ = steady_clock::now() + timeout_;
    }
    if (deadline_) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline_ - steady_clock::now());
      if (left.count() <= 0) {
        drop();
      }
      recvTimeoutMs = static_cast<int>(left.count());
    }
    if (recvTimeoutMs != recvTimeoutMs_) {
      socket_->setRecvTimeout(recvTimeoutMs);
      recvTimeoutMs_ = recvTimeoutMs;
    }
    if (listenFd_ >= 0) {
      waitForFirstByte();
    }
    try {
      const uint32_t got = socket_->read(buf, len);
      if (got > 0) {
        listenFd_ = -1;
      }
      return got;
    } catch (const TTransportException& e) {
      if (deadline_ && e.getType() == TTransportException::TIMED_OUT) {
        drop();
      }
      throw;
    }
  }

  void write(const uint8_t* buf, uint32_t len) { socket_->write(buf, len); }
  bool isOpen() const override { return socket_->isOpen(); }
  bool peek() override { return socket_->peek(); }
  void open() override { socket_->open(); }
  void close() override { socket_->close(); }
  void flush() override { socket_->flush(); }
  const std::string getOrigin() const override { return socket_->getOrigin(); }

 private:
  [[noreturn]] void drop() {
    KIV_LOG_WARNING << "Dropped an IPC connection: a message did not arrive in full within "
                    << timeout_.count() << " ms";
    throw TTransportException(TTransportException::TIMED_OUT, "the message did not arrive in full in time");
  }

  // Returns once the connection has something to read (or has ended); throws when another peer
  // waits to connect first.
  void waitForFirstByte() {
    pollfd fds[2] = {{socket_->getSocketFD(), POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0 || fds[0].revents != 0) {
        return;  // the read tells what happened
      }
      if (fds[1].revents != 0) {
        KIV_LOG_WARNING << "Dropped an IPC connection that sent nothing while another peer waited";
        throw TTransportException(TTransportException::TIMED_OUT,
                                  "a silent connection gave way to a waiting one");
      }
    }
  }

  std::shared_ptr<TSocket> socket_;
  ipc::PlainSocket* plain_;
  milliseconds timeout_;
  int listenFd_;  // -1 once the connection has spoken
  bool inMessage_ = false;
  std::optional<steady_clock::time_point> deadline_;  // once a read inside the message needed it
  int recvTimeoutMs_ = 0;  // what the socket has now; accepted sockets start without one
};

// Starts each request's deadline once its first byte is in and lifts it once the processor is
// done: the processor reads the whole request before it runs the handler, so the handler's run
// time is never charged to the peer.
// `input` is the buffered transport over `reader`; both live as long as the connection.
class MessageDeadlineProcessor : public TProcessor {
 public:
  MessageDeadlineProcessor(std::shared_ptr<TProcessor> processor,
                           std::shared_ptr<MessageDeadlineReader> reader, TTransport& input)
      : processor_(std::move(processor)), reader_(std::move(reader)), input_(input) {}

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
               void* connectionContext) override {
    reader_->endMessage();
    if (!input_.peek()) {
      return false;  // the peer left between messages
    }
    reader_->startMessage();
    const bool goOn = processor_->process(std::move(in), std::move(out), connectionContext);
    reader_->endMessage();
    return goOn;
  }

 private:
  std::shared_ptr<TProcessor> processor_;
  std::shared_ptr<MessageDeadlineReader> reader_;
  TTransport& input_;
};

// Tells the processor, when it asks to hear of it, that its connection ended, however it ended.
class ConnectionEnded {
 public:
  explicit ConnectionEnded(ConnectionEnd* processor) : processor_(processor) {}
  ~ConnectionEnded() {
    if (processor_) {
      processor_->connectionEnded();
    }
  }
  ConnectionEnded(const ConnectionEnded&) = delete;
  ConnectionEnded& operator=(const ConnectionEnded&) = delete;

 private:
  ConnectionEnd* processor_;
};

// Closing on the error path must not hide the error that led here.
template <typename Transport>
void releaseOneDescriptor(const std::string& name, std::shared_ptr<Transport>& transport) {
  if (!transport) {
    return;
  }
  try {
    transport->close();
  } catch (const TTransportException& e) {
    GlobalOutput(("TServerFramework " + name + " close failed: " + e.what()).c_str());
  }
}

}  // namespace

SimpleListeningServer::SimpleListeningServer(const std::shared_ptr<TProcessor>& processor,
                                             const std::shared_ptr<TServerTransport>& serverTransport,
                                             const std::shared_ptr<TTransportFactory>& transportFactory,
                                             const std::shared_ptr<TProtocolFactory>& protocolFactory,
                                             milliseconds messageReadTimeout)
    : TServer(processor, serverTransport, transportFactory, protocolFactory),
      messageReadTimeout_(messageReadTimeout) {
  serverTransport_->listen();
}

SimpleListeningServer::~SimpleListeningServer() = default;

void SimpleListeningServer::serve() {
  if (eventHandler_) {
    eventHandler_->preServe();
  }

  std::shared_ptr<TTransport> client;
  std::shared_ptr<TTransport> inputTransport;
  std::shared_ptr<TTransport> outputTransport;
  std::shared_ptr<TProtocol> inputProtocol;
  std::shared_ptr<TProtocol> outputProtocol;

  for (;;) {
    try {
      outputProtocol.reset();
      inputProtocol.reset();
      outputTransport.reset();
      inputTransport.reset();
      client.reset();

      client = serverTransport_->accept();
      std::shared_ptr<MessageDeadlineReader> reader;
      if (auto socket = std::dynamic_pointer_cast<TSocket>(client)) {
        reader = std::make_shared<MessageDeadlineReader>(socket, messageReadTimeout_,
                                                         static_cast<int>(serverTransport_->getSocketFD()));
      }
      inputTransport = inputTransportFactory_->getTransport(reader ? reader : client);
      outputTransport = outputTransportFactory_->getTransport(client);
      inputProtocol = inputProtocolFactory_->getProtocol(inputTransport);
      outputProtocol = outputProtocolFactory_->getProtocol(outputTransport);
      std::shared_ptr<TProcessor> processor = getProcessor(inputProtocol, outputProtocol, client);
      // What the processor still does for the connection is done before the next one is served.
      const ConnectionEnded ended(dynamic_cast<ConnectionEnd*>(processor.get()));
      if (reader) {
        processor = std::make_shared<MessageDeadlineProcessor>(processor, reader, *inputTransport);
      }

      // Runs the connection's requests here until the peer leaves or the connection fails; its
      // own errors go to the global output.
      TConnectedClient(processor, inputProtocol, outputProtocol, eventHandler_, client).run();
    } catch (const TTransportException& e) {
      releaseOneDescriptor("inputTransport", inputTransport);
      releaseOneDescriptor("outputTransport", outputTransport);
      releaseOneDescriptor("client", client);
      if (e.getType() == TTransportException::TIMED_OUT) {
        continue;
      }
      if (e.getType() != TTransportException::END_OF_FILE &&
          e.getType() != TTransportException::INTERRUPTED) {
        GlobalOutput((std::string("TServerTransport died: ") + e.what()).c_str());
      }
      break;
    }
  }

  releaseOneDescriptor("serverTransport", serverTransport_);
}

void SimpleListeningServer::stop() {
  serverTransport_->interrupt();
  serverTransport_->interruptChildren();
}

}  // namespace kiv
