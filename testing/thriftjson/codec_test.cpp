/*
 * Tests the JSON codec against generated Thrift code, hand-built messages and malformed input. The
 * round trips build a sample value from the schema itself, encode it, pass it through the
 * generated args record and compare what comes back, with macro lists supplying one case per
 * method. The other tests check how schemas load, which JSON the encoder accepts or refuses, how
 * the decoder treats fields and methods it does not know, and the base64 and log-line helpers. The
 * sample builders and the buffer helpers at the top are shared by several tests.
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

// A value of every field, none of them the type's zero, so that a field the generated reader
// skipped or misread would come back different.
json sample(const Schema& schema, const Type& type, int seed, int depth);

// Seeds each field with its id plus the depth, so that fields of the same type in one record get
// different values and a mix-up between them shows. A union stops after its first field, since it
// can carry only one. Calls sample() for the values, which calls back here for nested records.
json sampleRecord(const Schema& schema, const Record& record, int depth) {
  json obj = json::object();
  for (const auto& f : record.fields) {
    obj[f.name] = sample(schema, f.type, f.id + depth, depth + 1);
    if (record.isUnion) {
      break;
    }
  }
  return obj;
}

json sample(const Schema& schema, const Type& type, int seed, int depth) {
  switch (type.kind) {
    case Kind::Bool:
      return true;
    case Kind::I8:
      // Stays within a signed byte: seed 7 gives 8, and seed 99 gives 100.
      return seed % 100 + 1;
    case Kind::I16:
      return 1000 + seed;
    case Kind::I32:
      return 100000 + seed;
    case Kind::I64:
      // Above 32 bits, so a value cut down to an i32 on the way would not compare equal.
      return (int64_t{1} << 40) + seed;
    case Kind::Double:
      // A half is exact in binary, so the doubles can be compared for equality after the trip.
      return seed + 0.5;
    case Kind::String:
      // Ends in a two-byte UTF-8 character, so text beyond ASCII is covered as well.
      return "s" + std::to_string(seed) + "\xc3\xbc";
    case Kind::Binary:
      // The length 2 is needed because the literal begins with a NUL, which would otherwise end
      // the string at once. The bytes are not valid UTF-8, which binary fields must carry
      // unharmed.
      return toBase64(std::string("\x00\xff", 2) + char(seed));
    case Kind::Enum: {
      const auto& members = schema.enumeration(type.name)->members;
      // The decoder gives members by name, so the sample does too. The remainder keeps the index
      // in range: with three members, seed 7 picks index 1.
      return members[static_cast<size_t>(seed) % members.size()].first;
    }
    case Kind::Struct:
      // Ends the recursion for records that contain themselves: a record met at depth 9 or more is
      // left as an empty object.
      return depth > 8 ? json::object() : sampleRecord(schema, schema.record(type.name), depth);
    case Kind::List:
      return json::array(
          {sample(schema, type.params[0], seed, depth), sample(schema, type.params[0], seed + 1, depth)});
    case Kind::Set:
      // One element: a generated std::set would reorder several.
      return json::array({sample(schema, type.params[0], seed, depth)});
    case Kind::Map: {
      json key = sample(schema, type.params[0], seed, depth);
      json value = sample(schema, type.params[1], seed + 1, depth);
      // The key's form has to match what the decoder produces, or the comparison in roundTrip()
      // would fail on correct bytes. Strings and enumeration members serve as object keys
      // directly, integers become decimal text (an i32 key with seed 7 is "100007"), and other
      // kinds need a [key, value] pair.
      const auto k = type.params[0].kind;
      if (k == Kind::String || k == Kind::Enum) {
        return json::object({{key.get<std::string>(), value}});
      }
      if (k == Kind::I8 || k == Kind::I16 || k == Kind::I32 || k == Kind::I64) {
        return json::object({{key.dump(), value}});
      }
      return json::array({json::array({key, value})});
    }
    case Kind::Void:
      break;
  }
  return nullptr;
}

// Serialises a generated record without a message header, which is the form Codec::decodeRecord()
// reads.
template <typename Record>
std::string writeGenerated(const Record& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  record.write(&out);
  return buffer->getBufferAsString();
}

// The counterpart of writeGenerated(): fills `record` from bytes that hold one record and no
// message header.
template <typename Record>
void readGenerated(const std::string& bytes, Record& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  TBinaryProtocol in(buffer);
  record.read(&in);
}

// JSON -> binary -> the generated args record -> binary -> JSON must give the same value.
template <typename Args>
void roundTrip(const Schema& schema, const char* service, const char* method, int& count) {
  SCOPED_TRACE(std::string(service) + "." + method);
  // Counted before the checks, so a failing method still counts and the callers' comparison of
  // totals reports only cases absent from the lists. The ASSERT below leaves just this function,
  // so the remaining methods still run.
  ++count;
  const Codec codec(schema);
  const Function* fn = schema.function(schema.service(service), method);
  ASSERT_NE(fn, nullptr);
  const json value = sampleRecord(schema, fn->args, 0);
  Args args;
  // The codec writes and generated code reads, then the reverse. A mistake made the same way in
  // both directions of the codec would therefore still be caught.
  readGenerated(codec.encodeRecord(fn->args, value), args);
  EXPECT_EQ(codec.decodeRecord(writeGenerated(args), fn->args), value);

  // The second pass covers the message header, which the record functions leave out. One-way calls
  // are expected with sequence id 0 although 42 was passed in.
  const json message = codec.decode(codec.encodeCall(service, method, value, 42), service);
  EXPECT_EQ(message["method"], method);
  EXPECT_EQ(message["type"], fn->oneway ? "oneway" : "call");
  EXPECT_EQ(message["seqid"], fn->oneway ? 0 : 42);
  EXPECT_EQ(message["args"], value);
}

// Gives the number of cases a complete macro list must run, so that a method added to the schema
// but not to the list fails the test.
size_t functionCount(const Schema& schema) {
  size_t n = 0;
  for (const auto& name : schema.serviceNames()) {
    n += schema.service(name).functions.size();
  }
  return n;
}

TEST(CodecRoundTrip, EveryEngineMethodThroughItsGeneratedArgsRecord) {
  int count = 0;
// Pastes the name of the generated args struct together: service CodecSample and method find would
// give CodecSample_find_args.
#define KIV_CASE(ns, svc, m) roundTrip<ns::svc##_##m##_args>(engineSchema(), #svc, #m, count);
  KIV_ENGINE_ROUNDTRIP_CASES(KIV_CASE)
#undef KIV_CASE
  EXPECT_EQ(static_cast<size_t>(count), functionCount(engineSchema()));
  // A floor of 178 methods. Without it, an empty schema and an empty case list would agree with
  // each other and pass.
  EXPECT_GE(count, 80 + 43 + 33 + 22);
}

// The shell's records carry the engine's node metadata: the two folders make one schema.
TEST(CodecRoundTrip, EveryShellMethodBesideTheEnginesThroughItsGeneratedArgsRecord) {
  const Schema& schema = engineAndShellSchema();
  int count = 0;
// Both lists run against the one combined schema, so the count has to equal the methods of the two
// folders together.
#define KIV_CASE(ns, svc, m) roundTrip<ns::svc##_##m##_args>(schema, #svc, #m, count);
  KIV_SHELL_ROUNDTRIP_CASES(KIV_CASE)
  KIV_ENGINE_ROUNDTRIP_CASES(KIV_CASE)
#undef KIV_CASE
  EXPECT_EQ(static_cast<size_t>(count), functionCount(schema));
  // Each service still knows which module it came from after the merge, and methods in both
  // directions can be looked up.
  EXPECT_EQ(schema.service("ShellToSync").module, "shell");
  EXPECT_NE(schema.function(schema.service("ShellToSync"), "fpeReady"), nullptr);
  EXPECT_NE(schema.function(schema.service("SyncToShell"), "returnSearch"), nullptr);
}

// Naming one folder twice makes each description in it a duplicate. Loading must fail with a
// message that says so, not let the later copy replace the earlier one.
TEST(CodecSchema, AFileDescribedInTwoFoldersIsRefused) {
  try {
    (void)Schema::load(
        std::vector<std::filesystem::path>{KIV_SHELL_SCHEMA_JSON_DIR, KIV_SHELL_SCHEMA_JSON_DIR});
    FAIL() << "loaded the same descriptions twice";
  } catch (const SchemaError& e) {
    EXPECT_NE(std::string(e.what()).find("described twice"), std::string::npos) << e.what();
  }
  // No folders at all is an error too, not a schema without services.
  EXPECT_THROW((void)Schema::load(std::vector<std::filesystem::path>{}), SchemaError);
}

// Runs on the test schema, whose records are made to cover the value kinds. The fixed count of 6
// notices a case list that has shrunk or grown.
TEST(CodecRoundTrip, EveryKindOfValueThroughGeneratedRecords) {
  int count = 0;
#define KIV_CASE(ns, svc, m) roundTrip<ns::svc##_##m##_args>(testSchema(), #svc, #m, count);
  KIV_CODECTEST_ROUNDTRIP_CASES(KIV_CASE)
#undef KIV_CASE
  EXPECT_EQ(count, 6);
}

TEST(CodecSchema, ArgumentsCarryTheirDeclaredNamesInOrder) {
  struct Case {
    const char* service;
    const char* method;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"TarnelToSync",
       "requestFileDownload",
       {"requestId", "itemInodeId", "size", "type", "downloadReason", "processName",
        "isDescendantOfRedirectedFolder"}},
      {"TarnelToSync", "getSyncPid", {}},
      {"SyncToTarnel",
       "moveItem",
       {"itemInodeId", "newParentInodeId", "oldParentInodeId", "newName", "oldName"}},
      {"SyncToTarnel", "sendFileData", {"requestId", "data", "offset"}},
      {"FileProviderExtensionToTarnel", "getItemByParentAndName", {"parentInodeId", "name"}},
      {"TarnelToFileProviderExtension",
       "reportFetchItemContentsProgress",
       {"inodeId", "bytesCompleted", "totalBytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + c.method);
    const Function* fn = engineSchema().function(engineSchema().service(c.service), c.method);
    ASSERT_NE(fn, nullptr);
    std::vector<std::string> names;
    // Ids must run from 1 without gaps, in the declared order: for moveItem, itemInodeId is 1 and
    // oldName is 5. Checking names alone would miss arguments whose ids were swapped.
    for (size_t i = 0; i < fn->args.fields.size(); ++i) {
      names.push_back(fn->args.fields[i].name);
      EXPECT_EQ(fn->args.fields[i].id, static_cast<int16_t>(i + 1));
    }
    EXPECT_EQ(names, c.names);
  }
  const auto* download =
      engineSchema().function(engineSchema().service("TarnelToSync"), "requestFileDownload");
  // Index 3 is `type`, the fourth argument of requestFileDownload.
  EXPECT_EQ(download->args.fields[3].type.kind, Kind::Enum);
  EXPECT_EQ(engineSchema().service("SyncToTarnel").functions.size(), 80u);
}

TEST(CodecSchema, EnumerationsAreRecoveredThroughTypedefsAndContainers) {
  const auto& everything = testSchema().record("codectest.Everything");
  EXPECT_EQ(everything.fieldByName("shade")->type.kind, Kind::Enum);
  EXPECT_EQ(everything.fieldByName("shade")->type.name, "codectest_base.Shade");
  EXPECT_EQ(everything.fieldByName("aliased")->type.kind, Kind::Enum);
  EXPECT_EQ(everything.fieldByName("shades")->type.params.at(0).kind, Kind::Enum);
  EXPECT_EQ(everything.fieldByName("byShade")->type.params.at(0).kind, Kind::Enum);
  // A field that stays a plain i32, which shows that integers are not turned into enumerations
  // wholesale.
  EXPECT_EQ(everything.fieldByName("medium")->type.kind, Kind::I32);

  const auto& sample = testSchema().service("CodecSample");
  EXPECT_EQ(testSchema().function(sample, "notify")->args.fieldById(3)->type.kind, Kind::Enum);
  // In a Thrift result record, field 0 is the return value; here it is a container whose element
  // or key type is the enumeration.
  EXPECT_EQ(testSchema().function(sample, "tally")->result.fieldById(0)->type.params.at(0).kind, Kind::Enum);
  EXPECT_NE(testSchema().function(sample, "ping"), nullptr) << "inherited from CodecBase";
  // Inherited methods come before the service's own.
  EXPECT_EQ(testSchema().functions(sample).front()->name, "ping");

  // Without the XML descriptions the enumerations read as plain numbers, and still work.
  const Schema plain = Schema::load(KIV_CODECTEST_SCHEMA_JSON_DIR);
  // Only the type information is poorer: the field falls back to i32, the form in which Thrift
  // sends enumerations.
  EXPECT_EQ(plain.record("codectest.Everything").fieldByName("shade")->type.kind, Kind::I32);
}

TEST(CodecEncode, EnumerationsByNameOrNumberAndUnknownNumbersKept) {
  const Codec codec(testSchema());
  const auto& everything = testSchema().record("codectest.Everything");
  // DARK has the number 2, so the name and the number must decode alike. 7 belongs to no member
  // and has to come back as the number, not be refused or lost.
  const json byName = codec.decodeRecord(codec.encodeRecord(everything, {{"shade", "DARK"}}), everything);
  const json byNumber = codec.decodeRecord(codec.encodeRecord(everything, {{"shade", 2}}), everything);
  const json outside = codec.decodeRecord(codec.encodeRecord(everything, {{"shade", 7}}), everything);
  EXPECT_EQ(byName, json({{"shade", "DARK"}}));
  EXPECT_EQ(byNumber, byName);
  EXPECT_EQ(outside, json({{"shade", 7}}));
}

TEST(CodecEncode, RequiredFieldsLeftOutAreWrittenAsZero) {
  const Codec codec(testSchema());
  // `point` is given without its required x, which must come back as 0. The arguments left out of
  // the call itself must not appear.
  const json sent = {{"id", 1}, {"point", {{"label", "no x"}}}};
  EXPECT_EQ(codec.decode(codec.encodeCall("CodecSample", "notify", sent, 0), "CodecSample")["args"],
            json({{"id", 1}, {"point", {{"x", 0}, {"label", "no x"}}}}))
      << "x is required; the optional and default fields stay absent";
}

TEST(CodecEncode, MapsAcceptObjectsAndPairs) {
  const Codec codec(testSchema());
  const auto& everything = testSchema().record("codectest.Everything");
  // A braced list becomes a JSON object only when each entry is a pair starting with a string. So
  // byNumber and byList are arrays of pairs here, while byShade is an object, and both input forms
  // are covered.
  const json pairs = {{"byNumber", {{-5, "minus"}, {12, "twelve"}}},
                      {"byShade", {{"DARK", {{"x", 1}}}}},
                      {"byList", {{{1, 2}, "a"}}}};
  const json decoded = codec.decodeRecord(codec.encodeRecord(everything, pairs), everything);
  // Whichever form went in, integer keys come out as object keys in decimal text, and list keys
  // come out as pairs.
  EXPECT_EQ(decoded["byNumber"], json({{"-5", "minus"}, {"12", "twelve"}}));
  EXPECT_EQ(decoded["byShade"], json({{"DARK", {{"x", 1}}}}));
  EXPECT_EQ(decoded["byList"], json::array({json::array({{1, 2}, "a"})}));
}

TEST(CodecEncode, AStringGivenAsBase64CarriesBytesThatAreNotUtf8) {
  const Codec codec(testSchema());
  const auto& everything = testSchema().record("codectest.Everything");
  // Four bytes: a letter, one byte that is not valid UTF-8, a NUL and another letter. The NUL is
  // appended as a char because a literal would end there.
  const std::string bytes = std::string("a\xff") + '\0' + 'b';
  const json decoded = codec.decodeRecord(
      codec.encodeRecord(everything, {{"text", {{"base64", toBase64(bytes)}}}}), everything);
  EXPECT_EQ(decoded["text"].get<std::string>(), bytes);
  EXPECT_THROW(codec.encodeRecord(everything, {{"text", {{"base64", "not base64!"}}}}), CodecError);
  // "YQ==" is valid base64, so the refusal here is due to the extra key beside it.
  EXPECT_THROW(codec.encodeRecord(everything, {{"text", {{"base64", "YQ=="}, {"more", 1}}}}), CodecError);
}

TEST(CodecEncode, RefusesWhatDoesNotFitWithTheFieldsPath) {
  const Codec codec(testSchema());
  struct Case {
    const char* method;
    json args;
    const char* error;
  };
  // Each expected text is a part of the message, beginning with the path to the value where there
  // is one; list positions count from 0, so "shades[1]" is GREY. 18446744073709551615 is the
  // largest unsigned 64-bit number, beyond what a signed i64 can hold.
  const Case cases[] = {
      {"nope", json::object(), "unknown method 'nope' of CodecSample"},
      {"Find", json::object(), "unknown method 'Find' of CodecSample"},
      {"find", {{"idd", 1}}, "args: unknown field 'idd' of CodecSample_find_args"},
      {"find", {{"id", "1"}}, "args.id: expected an integer, got string"},
      {"find", {{"id", 1.5}}, "args.id: expected an integer, got number"},
      {"find", {{"shades", {"LIGHT", "GREY"}}}, "args.shades[1]: 'GREY' is not a member of"},
      {"find", json::array(), "args: expected an object for CodecSample_find_args"},
      {"echo", {{"value", {{"tiny", 300}}}}, "args.value.tiny: integer 300 out of range"},
      {"echo", {{"value", {{"large", 18446744073709551615u}}}}, "args.value.large: integer"},
      {"echo", {{"value", {{"blob", "not base64!"}}}}, "args.value.blob: "},
      {"echo", {{"value", {{"flag", 1}}}}, "args.value.flag: expected true or false"},
      {"echo", {{"value", {{"byNumber", {{"x1", "a"}}}}}}, "map key 'x1' is not an integer"},
      {"echo", {{"value", {{"byList", {{"k", "v"}}}}}}, "[key, value] pairs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    try {
      codec.encodeCall("CodecSample", c.method, c.args, 1);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted " << c.method;
    } catch (const CodecError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(codec.encodeCall("NoSuchService", "ping", json::object(), 1), CodecError);

  const Codec engine(engineSchema());
  try {
    // Differs from getItem only in the case of one letter: method names must match exactly.
    engine.encodeCall("SyncToTarnel", "getitem", json::object(), 1);
    ADD_FAILURE() << "accepted getitem";
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), "unknown method 'getitem' of SyncToTarnel");
  }
}

// A message built by hand, with what the schema does not explain in it.
std::string handMadeCall(const std::function<void(TBinaryProtocol&)>& args,
                         const std::string& method = "find") {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeMessageBegin(method, P::T_CALL, 9);
  // The binary protocol does not send struct or field names, only field ids and types, so the
  // names written here and in the callers have no effect on the bytes.
  out.writeStructBegin("x");
  args(out);
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

TEST(CodecDecode, FieldsTheSchemaDoesNotExplainAreKeptUnderTheirIds) {
  const Codec codec(testSchema());
  const auto message = handMadeCall([](TBinaryProtocol& out) {
    out.writeFieldBegin("id", P::T_STRING, 1);  // declared i64
    out.writeString(std::string("wrong type"));
    out.writeFieldEnd();
    out.writeFieldBegin("extra", P::T_LIST, 99);
    out.writeListBegin(P::T_I16, 2);
    out.writeI16(3);
    out.writeI16(4);
    out.writeListEnd();
    out.writeFieldEnd();
  });
  // Both fields survive under their ids: "1" because the wire type differs from the declared one,
  // "99" because the schema has no such id.
  EXPECT_EQ(codec.decode(message, "CodecSample"), json({{"method", "find"},
                                                        {"type", "call"},
                                                        {"seqid", 9},
                                                        {"args", {{"1", "wrong type"}, {"99", {3, 4}}}}}));
}

TEST(CodecDecode, UnknownMethodIsReadWholeAndTheStreamStaysInStep) {
  const Codec codec(testSchema());
  const auto unknown = handMadeCall(
      [](TBinaryProtocol& out) {
        out.writeFieldBegin("m", P::T_MAP, 1);
        out.writeMapBegin(P::T_STRING, P::T_BOOL, 1);
        out.writeString(std::string("k"));
        out.writeBool(true);
        out.writeMapEnd();
        out.writeFieldEnd();
      },
      "GetItem");
  const auto known = codec.encodeCall("CodecSample", "ping", {{"value", 5}}, 3);
  TBinaryProtocol in(std::make_shared<TMemoryBuffer>());
  auto* buffer = static_cast<TMemoryBuffer*>(in.getTransport().get());
  // Both messages lie in one buffer, so any byte of the first left unread, or read too far, would
  // spoil the second.
  const auto both = unknown + known;
  buffer->write(reinterpret_cast<const uint8_t*>(both.data()), static_cast<uint32_t>(both.size()));

  const json first = codec.readMessage(in, "CodecSample");
  EXPECT_EQ(first["error"], "unknown method 'GetItem' of CodecSample");
  // Without a schema the keys have only a wire type, so even string keys give pairs and not an
  // object.
  EXPECT_EQ(first["args"], json::parse(R"({"1": [["k", true]]})")) << "a map of unknown types: pairs";
  const json second = codec.readMessage(in, "CodecSample");
  EXPECT_EQ(second["args"], json({{"value", 5}}));
}

TEST(CodecDecode, ApplicationExceptionsAndRepliesOfGeneratedProcessors) {
  const Codec codec(testSchema());
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  // Written by hand in the form a Thrift server uses to answer an unknown method; the decoder must
  // give the exception's type by name.
  out.writeMessageBegin("Find", P::T_EXCEPTION, 4);
  TApplicationException(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'Find'").write(&out);
  out.writeMessageEnd();
  EXPECT_EQ(codec.decode(buffer->getBufferAsString(), "CodecSample"),
            json({{"method", "Find"},
                  {"type", "exception"},
                  {"seqid", 4},
                  {"exception", {{"message", "Invalid method name: 'Find'"}, {"type", "UNKNOWN_METHOD"}}}}));

  // The reply of a generated processor to a call the codec wrote.
  auto processor =
      std::make_shared<codectest::CodecSampleProcessor>(std::make_shared<codectest::CodecSampleNull>());
  auto request = std::make_shared<TMemoryBuffer>();
  const auto call = codec.encodeCall("CodecSample", "find", {{"id", 1}}, 77);
  request->write(reinterpret_cast<const uint8_t*>(call.data()), static_cast<uint32_t>(call.size()));
  auto reply = std::make_shared<TMemoryBuffer>();
  // The generated Null handler does nothing, so the reply holds the result's default values. The
  // sequence id 77 must come back from the request.
  ASSERT_TRUE(processor->process(std::make_shared<TBinaryProtocol>(request),
                                 std::make_shared<TBinaryProtocol>(reply), nullptr));
  EXPECT_EQ(codec.decode(reply->getBufferAsString(), "CodecSample"),
            json({{"method", "find"},
                  {"type", "reply"},
                  {"seqid", 77},
                  {"result", {{"success", {{"x", 0}, {"shade", "LIGHT"}}}}}}));
}

TEST(CodecDecode, HostileNestingFailsAsAProtocolError) {
  const Codec codec(testSchema());
  const auto message = handMadeCall([](TBinaryProtocol& out) {
    // Opens 200 structs, each inside the last, and the second loop closes them from the inside
    // out. The message is well formed, so only its depth can be the reason for refusing it.
    for (int i = 0; i < 200; ++i) {
      out.writeFieldBegin("n", P::T_STRUCT, 50);
      out.writeStructBegin("n");
    }
    for (int i = 0; i < 200; ++i) {
      out.writeFieldStop();
      out.writeStructEnd();
      out.writeFieldEnd();
    }
  });
  try {
    codec.decode(message, "CodecSample");
    ADD_FAILURE() << "decoded 200 levels";
  } catch (const TProtocolException& e) {
    // The type is checked so that a failure for another reason, such as running out of bytes, does
    // not pass for the depth limit.
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
  // This buffer only observes the bytes and does not copy them, so `message` must outlive it. The
  // const_cast is there because the constructor takes a non-const pointer.
  TBinaryProtocol in(std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(message.data())), static_cast<uint32_t>(message.size())));
  EXPECT_THROW(readRawMessage(in), TProtocolException);

  // Cut short anywhere: an exception, never a crash or a hang.
  const auto whole = codec.encodeCall(
      "CodecSample", "echo",
      {{"value", sampleRecord(testSchema(), testSchema().record("codectest.Everything"), 0)}}, 1);
  // Cuts at 0, 7, 14 and so on, always short of the full length, so each piece is incomplete and
  // must throw.
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    EXPECT_ANY_THROW(codec.decode(whole.substr(0, cut), "CodecSample")) << cut;
  }
}

TEST(CodecRaw, CopiesOneMessageExactly) {
  const Codec codec(testSchema());
  const auto everything = sampleRecord(testSchema(), testSchema().record("codectest.Everything"), 0);
  const auto first = codec.encodeCall("CodecSample", "echo", {{"value", everything}}, 5);
  const auto second = codec.encodeCall("CodecSample", "nothing", json::object(), 6);
  const auto both = first + second;
  TBinaryProtocol in(std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(both.data())), static_cast<uint32_t>(both.size())));
  // The first read must stop exactly at the end of its message, or the second would not match. The
  // second has no arguments, which covers the shortest kind of body.
  EXPECT_EQ(readRawMessage(in), first);
  EXPECT_EQ(readRawMessage(in), second);
}

TEST(CodecText, Base64OfTheStandardVectorsAndRefusals) {
  // The test vectors of RFC 4648: lengths 0 to 6 cover each padding case, with and without full
  // groups before it.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(toBase64(plain), encoded);
    EXPECT_EQ(fromBase64(encoded), plain);
  }
  const std::string bytes("\x00\xff\x80\x7f", 4);
  EXPECT_EQ(fromBase64(toBase64(bytes)), bytes);
  // In turn: a length that is not a multiple of 4, a letter after padding, padding in the first
  // place, padding in the second, a character outside the alphabet, and a letter after padding
  // again.
  for (const char* bad : {"Zg=", "Zg=a", "====", "Z===", "Zm9v!A==", "Zm=v"}) {
    EXPECT_THROW(fromBase64(bad), CodecError) << bad;
  }
}

TEST(CodecText, LinesSurviveStringsThatAreNotUtf8) {
  // The literal is split because "\xffb" would be read as one longer hex escape. The invalid byte
  // must come out as U+FFFD, whose UTF-8 bytes are ef bf bd, with the letters around it kept.
  const std::string line = toLine({{"name", std::string("a\xff"
                                                        "b")}});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("a\xef\xbf\xbd"
                      "b"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv::thriftjson
