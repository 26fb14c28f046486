# Tunes the generated code of one service for small calls; the bytes on the wire stay the same.
# - The processor looks methods up in a hash map: the generator's ordered map costs about seven
#   string comparisons per call for a service of eighty methods, more than the rest of a small
#   call's dispatch; nothing walks the map in order. Its hash reads three words of the name
#   (method names are identifiers, told apart by length, start, middle and end) instead of every
#   byte.
# - The processor and the client reach the transport under a protocol without copying its shared
#   pointer: getTransport() returns one by value, and each copy costs two atomic operations, three
#   times per call on each end.
#
# cmake -DSERVICE=<gen-cpp/Service.h> -DSOURCE=<gen-cpp/Service.cpp> -P thriftservice.cmake
file(READ "${SERVICE}" text)
set(ordered "typedef std::map<std::string, ProcessFunction> ProcessMap;")
string(FIND "${text}" "${ordered}" at)
if(NOT at EQUAL -1)
  string(CONCAT hashed
    "struct MethodNameHash {\n"
    "    std::size_t operator()(const std::string& name) const {\n"
    "      const std::size_t size = name.size();\n"
    "      const char* bytes = name.data();\n"
    "      std::uint64_t hash = size * 0x9e3779b97f4a7c15ULL;\n"
    "      if (size < 8) {\n"
    "        for (std::size_t i = 0; i < size; ++i) {\n"
    "          hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;\n"
    "        }\n"
    "      } else {\n"
    "        std::uint64_t words[3];\n"
    "        std::memcpy(&words[0], bytes, 8);\n"
    "        std::memcpy(&words[1], bytes + size / 2 - 4, 8);\n"
    "        std::memcpy(&words[2], bytes + size - 8, 8);\n"
    "        for (const std::uint64_t word : words) {\n"
    "          hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;\n"
    "          hash ^= hash >> 31;\n"
    "        }\n"
    "      }\n"
    "      return static_cast<std::size_t>(hash ^ (hash >> 29));\n"
    "    }\n"
    "  };\n"
    "  typedef std::unordered_map<std::string, ProcessFunction, MethodNameHash> ProcessMap;")
  string(REPLACE "${ordered}" "${hashed}" text "${text}")
  string(REPLACE "#include <thrift/TDispatchProcessor.h>\n"
         "#include <thrift/TDispatchProcessor.h>\n#include <cstdint>\n#include <cstring>\n#include <unordered_map>\n"
         text "${text}")
  file(WRITE "${SERVICE}" "${text}")
endif()

if(SOURCE)
  file(READ "${SOURCE}" text)
  get_filename_component(header "${SERVICE}" NAME)
  set(include "#include \"${header}\"\n")
  string(FIND "${text}" "${include}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE} does not include ${header}")
  endif()
  # A pointer to the protected member, named through a class derived from TProtocol, reads it from
  # any protocol.
  string(CONCAT peek
    "${include}\n"
    "// Once for a batch of services compiled as one unit.\n"
    "#ifndef KIV_THRIFT_TRANSPORT_UNDER_PROTOCOL\n"
    "#define KIV_THRIFT_TRANSPORT_UNDER_PROTOCOL\n"
    "namespace {\n"
    "struct TransportUnderProtocol : ::apache::thrift::protocol::TProtocol {\n"
    "  static ::apache::thrift::transport::TTransport* of(::apache::thrift::protocol::TProtocol* protocol) {\n"
    "    return (protocol->*&TransportUnderProtocol::ptrans_).get();\n"
    "  }\n"
    "};\n"
    "}  // namespace\n"
    "#endif\n")
  string(REPLACE "${include}" "${peek}" text "${text}")
  string(REGEX REPLACE "([A-Za-z_]+)->getTransport\\(\\)->" "TransportUnderProtocol::of(\\1)->" text "${text}")
  file(WRITE "${SOURCE}" "${text}")
endif()
