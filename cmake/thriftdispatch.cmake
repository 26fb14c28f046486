# Gives the generated processor of one service header a hash map from method name to handler.
# The generator's ordered map costs about seven string comparisons per call for a service of
# eighty methods, more than the rest of a small call's dispatch; nothing walks the map in order.
#
# cmake -DSERVICE=<gen-cpp/Service.h> -P thriftdispatch.cmake
file(READ "${SERVICE}" text)
set(ordered "typedef std::map<std::string, ProcessFunction> ProcessMap;")
string(FIND "${text}" "${ordered}" at)
if(at EQUAL -1)
  return()
endif()
string(REPLACE "${ordered}" "typedef std::unordered_map<std::string, ProcessFunction> ProcessMap;" text "${text}")
string(REPLACE "#include <thrift/TDispatchProcessor.h>\n" "#include <thrift/TDispatchProcessor.h>\n#include <unordered_map>\n"
       text "${text}")
file(WRITE "${SERVICE}" "${text}")
