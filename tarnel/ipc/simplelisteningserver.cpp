#include "tarnel/ipc/simplelisteningserver.h"

#include <string>

#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TConnectedClient.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TTransportException.h>

namespace kiv {

using apache::thrift::GlobalOutput;
using apache::thrift::TProcessor;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::server::TConnectedClient;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace {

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
                                             const std::shared_ptr<TProtocolFactory>& protocolFactory)
    : TServer(processor, serverTransport, transportFactory, protocolFactory) {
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
      inputTransport = inputTransportFactory_->getTransport(client);
      outputTransport = outputTransportFactory_->getTransport(client);
      inputProtocol = inputProtocolFactory_->getProtocol(inputTransport);
      outputProtocol = outputProtocolFactory_->getProtocol(outputTransport);
      std::shared_ptr<TProcessor> processor = getProcessor(inputProtocol, outputProtocol, client);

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
