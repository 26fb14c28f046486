/*
 * Answers Thrift calls from a scripted list, so that a test decides what a client gets back.
 * loadShellAnswers reads and checks the list, and ScriptedProcessor::process takes that shape as
 * given, indexing "method" and "result" without looking again. Each call is decoded to JSON
 * through the codec and matched against the answers in order, then offered to the fallback, and
 * the chosen record is encoded as the reply. The remaining "times" counts are the state that calls
 * share, kept under the mutex.
 */
#include "testing/syncpeer/shellserver.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "shared/IPC/groupsocketpath.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/peerprocess.h"
#include "testing/thriftjson/peerrunner.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;
namespace P = apache::thrift::protocol;

fs::path shellSocketPath(const std::string& product) {
  return kiv::ipc::shellToSyncSocketPath(product);
}

json loadShellAnswers(const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    throw std::runtime_error("cannot read " + file.string());
  }
  // With exceptions off, bad JSON gives a discarded value, which is no array and so ends in the
  // same error below.
  json answers =
      json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
  bool fits = answers.is_array();
  // Once fits is false the remaining checks are skipped; "times": 0 is refused here.
  for (const auto& a : fits ? answers : json::array()) {
    fits = fits && a.is_object() && a.contains("method") && a["method"].is_string() && a.contains("result") &&
           a["result"].is_object() && (!a.contains("args") || a["args"].is_object()) &&
           (!a.contains("times") || (a["times"].is_number_integer() && a["times"].get<int64_t>() > 0));
  }
  if (!fits) {
    throw std::runtime_error(file.string() + " must hold an array of {\"method\", \"args\", \"result\"}");
  }
  return answers;
}

ScriptedProcessor::ScriptedProcessor(const thriftjson::Codec& codec, std::string service, json answers,
                                     Fallback fallback)
    : codec_(codec),
      service_(std::move(service)),
      answers_(std::move(answers)),
      fallback_(std::move(fallback)) {}

bool ScriptedProcessor::process(std::shared_ptr<P::TProtocol> in, std::shared_ptr<P::TProtocol> out, void*) {
  const json call = codec_.readMessage(*in, service_);
  const std::string method = call.value("method", "");
  const auto seqid = call.value("seqid", 0);
  const auto& schema = codec_.schema();
  const auto* fn = schema.function(schema.service(service_), method);
  if (fn == nullptr || call.contains("error")) {
    apache::thrift::TApplicationException x(apache::thrift::TApplicationException::UNKNOWN_METHOD,
                                            "Invalid method name: '" + method + "'");
    out->writeMessageBegin(method, P::T_EXCEPTION, seqid);
    x.write(out.get());
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    return true;
  }
  std::optional<json> result;
  {
    // Finding an answer and lowering its count are one step, so two calls at once cannot both take
    // the last one.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : answers_) {
      if (a["method"] == method && (!a.contains("times") || a["times"].get<int64_t>() > 0) &&
          (!a.contains("args") || thriftjson::hasFields(call.value("args", json::object()), a["args"]))) {
        result = a["result"];
        // With "times": 2 the count goes 2, 1, 0, and the third call falls to a later answer that
        // fits.
        if (a.contains("times")) {
          a["times"] = a["times"].get<int64_t>() - 1;
        }
        break;
      }
    }
  }
  if (!result && fallback_) {
    result = fallback_(method, call.value("args", json::object()));
  }
  // A one-way call gets no reply, yet it may have used up a count above.
  if (fn->oneway) {
    return true;
  }
  if (!result) {
    result = json::object();
  }
  // Written before the header, so that an answer that does not fit the method fails the call
  // with nothing sent.
  const std::string body = codec_.encodeRecord(fn->result, *result);
  out->writeMessageBegin(method, P::T_REPLY, seqid);
  out->getTransport()->write(reinterpret_cast<const uint8_t*>(body.data()),
                             static_cast<uint32_t>(body.size()));
  out->writeMessageEnd();
  out->getTransport()->writeEnd();
  out->getTransport()->flush();
  return true;
}

}  // namespace kiv::peers::cloud
