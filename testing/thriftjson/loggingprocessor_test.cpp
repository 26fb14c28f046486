/*
 * Runs LoggingProcessor around a generated processor, with memory buffers in place of a
 * connection. Requests are encoded by the codec, and each outcome is checked from several sides:
 * what the handler received, what the reply buffer holds and which JSON lines the log wrote. One
 * test follows a call and a oneway message through to the end, the other has a message refused
 * between two that are served.
 */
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

// A handler that keeps what the generated processor handed it.
class RecordingHandler : public codectest::CodecSampleNull {
 public:
  // Doubling the id ties the reply to the request, so 21 must come back as 42. The shade of the
  // result is left unset on purpose of the default showing up in the reply.
  void find(codectest::Point& result, const int64_t id,
            const std::vector<codectest::Shade::type>& shades) override {
    seenId = id;
    seenShades = shades;
    result.x = id * 2;
  }
  void notify(const int64_t id, const codectest::Point&, const codectest::Shade::type) override {
    notified.push_back(id);
  }
  int64_t seenId = 0;
  std::vector<codectest::Shade::type> seenShades;
  std::vector<int64_t> notified;
};

TEST(LoggingProcessorTest, LogsCallAndReplyAndTheHandlerStillServes) {
  const Codec codec(testSchema());
  std::ostringstream lines;
  PeerLog log(lines);
  auto handler = std::make_shared<RecordingHandler>();
  LoggingProcessor processor(std::make_shared<codectest::CodecSampleProcessor>(handler), codec, "CodecSample",
                             log);

  const auto call = codec.encodeCall("CodecSample", "find", {{"id", 21}, {"shades", {"DARK"}}}, 3);
  const auto oneway = codec.encodeCall("CodecSample", "notify", {{"id", 1}}, 0);
  // Two messages stand back to back in one buffer, so the second process() call succeeds only if
  // the first consumed exactly its own bytes. The buffer observes this string without copying it,
  // so the string must outlive the reads.
  const auto both = call + oneway;
  auto request = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(both.data())),
                                                 static_cast<uint32_t>(both.size()));
  auto reply = std::make_shared<TMemoryBuffer>();
  auto in = std::make_shared<TBinaryProtocol>(request);
  auto out = std::make_shared<TBinaryProtocol>(reply);
  ASSERT_TRUE(processor.process(in, out, nullptr));
  ASSERT_TRUE(processor.process(in, out, nullptr));

  EXPECT_EQ(handler->seenId, 21);
  EXPECT_EQ(handler->seenShades, std::vector<codectest::Shade::type>{codectest::Shade::DARK});
  // LIGHT was never set by the handler; it is the default the generated struct carries.
  EXPECT_EQ(codec.decode(reply->getBufferAsString(), "CodecSample")["result"],
            json({{"success", {{"x", 42}, {"shade", "LIGHT"}}}}));

  std::vector<json> logged;
  std::istringstream text(lines.str());
  for (std::string line; std::getline(text, line);) {
    logged.push_back(json::parse(line));
  }
  // Three lines rather than four: the call logs its request and its reply, the oneway message only
  // its request.
  ASSERT_EQ(logged.size(), 3u) << lines.str();
  EXPECT_EQ(logged[0], json({{"event", "in"},
                             {"service", "CodecSample"},
                             {"method", "find"},
                             {"type", "call"},
                             {"seqid", 3},
                             {"args", {{"id", 21}, {"shades", {"DARK"}}}}}));
  EXPECT_EQ(logged[1]["event"], "out");
  EXPECT_EQ(logged[1]["result"]["success"]["x"], 42);
  EXPECT_EQ(logged[2]["method"], "notify");
  EXPECT_EQ(logged[2]["type"], "oneway");
  // A zero timeout is enough because process() notes the message before it returns. A method can
  // be awaited by its bare name or with its service in front, and each wait uses up one receipt,
  // so the second wait for notify fails.
  EXPECT_TRUE(log.awaitReceived("notify", std::chrono::milliseconds(0)));
  EXPECT_TRUE(log.awaitReceived("CodecSample.find", std::chrono::milliseconds(0)));
  EXPECT_FALSE(log.awaitReceived("notify", std::chrono::milliseconds(0))) << "used up";
}

// The real peers cannot read a string that is not UTF-8 text and give the connection up; so do
// the stand-ins, before their handler sees the call.
TEST(LoggingProcessorTest, AStringThatIsNotUtf8EndsTheConnectionUnhandled) {
  const Codec codec(testSchema());
  std::ostringstream lines;
  PeerLog log(lines);
  auto handler = std::make_shared<RecordingHandler>();
  LoggingProcessor processor(std::make_shared<codectest::CodecSampleProcessor>(handler), codec, "CodecSample",
                             log);
  // The first label ends in a complete two-byte UTF-8 sequence, the second in a lone lead byte.
  // The third shows that an embedded NUL is valid text; its explicit length keeps the constructor
  // from stopping at the NUL.
  const struct {
    std::int64_t id;
    std::string label;
    bool served;
  } cases[] = {{1, "caf\xc3\xa9", true}, {2, "caf\xe9", false}, {3, std::string("a\0b", 3), true}};
  for (const auto& c : cases) {
    // The base64 form lets the label hold bytes that JSON text cannot. The codec writes them raw
    // into the string field, so the processor meets them as a peer would send them.
    const auto call = codec.encodeCall(
        "CodecSample", "notify",
        {{"id", c.id}, {"point", {{"x", 1}, {"label", {{"base64", toBase64(c.label)}}}}}}, 0);
    auto in = std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(call.data())), static_cast<uint32_t>(call.size())));
    auto out = std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>());
    if (c.served) {
      EXPECT_TRUE(processor.process(in, out, nullptr)) << c.id;
    } else {
      EXPECT_THROW(processor.process(in, out, nullptr), TProtocolException) << c.id;
    }
  }
  // Id 3 arriving after the refused id 2 also shows that a refusal does not stop the processor
  // from serving later connections.
  EXPECT_EQ(handler->notified, (std::vector<int64_t>{1, 3})) << "only the UTF-8 labels were handled";
  EXPECT_NE(lines.str().find(R"("error":"a string is not UTF-8 text")"), std::string::npos) << lines.str();
}

}  // namespace
}  // namespace kiv::thriftjson
