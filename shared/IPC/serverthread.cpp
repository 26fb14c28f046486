/*
 * Runs a server's blocking serve() on its own thread and reports how it went in one of two places.
 * The constructor and the thread share a promise that can be answered once: preServe() answers it
 * when the server listens, or the thread does if serve() ends first. The constructor waits for
 * that answer, and an end that comes later goes to the owner's callback unless stop() has begun.
 */
#include "shared/IPC/serverthread.h"

#include <pthread.h>

#include <future>
#include <utility>

#include <thrift/server/TServer.h>

namespace kiv::ipc {

namespace {

using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::transport::TTransport;

// Passes every event on to the server's own handler and says when the server listens: serve()
// calls preServe() right after its socket listens.
class ListeningSignal : public TServerEventHandler {
 public:
  ListeningSignal(std::shared_ptr<TServerEventHandler> inner, std::shared_ptr<std::promise<void>> listening)
      : inner_(std::move(inner)), listening_(std::move(listening)) {}

  void preServe() override {
    if (inner_) {
      inner_->preServe();
    }
    // Set after the inner handler's preServe() has returned, so that handler has finished with the
    // event before the constructor can return.
    listening_->set_value();
  }
  void* createContext(std::shared_ptr<TProtocol> input, std::shared_ptr<TProtocol> output) override {
    return inner_ ? inner_->createContext(std::move(input), std::move(output)) : nullptr;
  }
  void deleteContext(void* context, std::shared_ptr<TProtocol> input,
                     std::shared_ptr<TProtocol> output) override {
    if (inner_) {
      inner_->deleteContext(context, std::move(input), std::move(output));
    }
  }
  void processContext(void* context, std::shared_ptr<TTransport> transport) override {
    if (inner_) {
      inner_->processContext(context, std::move(transport));
    }
  }

 private:
  const std::shared_ptr<TServerEventHandler> inner_;
  const std::shared_ptr<std::promise<void>> listening_;
};

// False when the promise had its answer already: the server had listened.
bool answered(std::promise<void>& listening, std::exception_ptr error) {
  // A promise takes one answer; a second one throws future_error, which is how a late outcome is
  // recognised.
  try {
    if (error) {
      listening.set_exception(std::move(error));
    } else {
      listening.set_value();
    }
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

ServerThread::ServerThread(std::shared_ptr<apache::thrift::server::TServer> server, const std::string& name,
                           Ended ended)
    : server_(std::move(server)) {
  auto listening = std::make_shared<std::promise<void>>();
  std::future<void> listened = listening->get_future();
  server_->setServerEventHandler(std::make_shared<ListeningSignal>(server_->getEventHandler(), listening));
  thread_ = std::thread([this, listening, name = name.substr(0, 15), ended = std::move(ended)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    std::exception_ptr error;
    try {
      server_->serve();
    } catch (...) {
      error = std::current_exception();
    }
    // Before it listened the constructor takes the outcome; after, it is the owner's to hear.
    if (!answered(*listening, error) && !stopping_ && ended) {
      ended(error);
    }
  });
  try {
    listened.get();
  } catch (...) {
    // Destroying a joinable std::thread terminates the process, and ~ServerThread() does not run
    // when the constructor throws.
    thread_.join();
    throw;
  }
}

ServerThread::~ServerThread() {
  stop();
}

void ServerThread::stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (!thread_.joinable()) {
    return;
  }
  // Set before the server is told to stop, so that the thread does not report the resulting return
  // of serve() to the owner.
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string ServerThread::describe(const std::exception_ptr& error) {
  if (!error) {
    return "its socket stopped accepting connections";
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace kiv::ipc
