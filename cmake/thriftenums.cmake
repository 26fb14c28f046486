# Moves the enumerations of one generated <stem>_types.h into <stem>_enums.h, which the
# types header then includes. Code that needs only enumeration values (the node and cache
# headers, included nearly everywhere) includes the light header and never parses Thrift's.
#
# Every enumeration also gets the wire's int32_t as its underlying type: peers may send values
# this build does not know, and the records must keep them as numbers; without a fixed type
# such a value would lie outside the enum's range (undefined behaviour, fatal under the
# sanitizers).
#
# cmake -DTYPES=<gen-cpp/stem_types.h> -DENUMS=<gen-cpp/stem_enums.h> -P thriftenums.cmake
file(READ "${TYPES}" text)
get_filename_component(enumsName "${ENUMS}" NAME)
get_filename_component(typesName "${TYPES}" NAME)
string(FIND "${text}" "#include \"${enumsName}\"" done)
if(NOT done EQUAL -1)
  return()
endif()

string(REGEX REPLACE "\n  enum type {\n" "\n  enum type : int32_t {\n" text "${text}")

# The generator writes all enumerations first, each followed by its names map and its stream
# and to_string declarations; only enumerations have a to_string of a "::type".
set(region "")
if(text MATCHES "\n(struct [A-Za-z0-9_]+ {\n  enum type : int32_t {.*::type& val\\);\n)")
  set(region "${CMAKE_MATCH_1}")
  string(REPLACE "${region}" "" text "${text}")
endif()

set(opening "")
set(closing "")
# The namespace line as the generator writes it ("namespace a { namespace b {"), closed
# with as many braces as it opens.
if(text MATCHES "\n(namespace [A-Za-z0-9_ {]+{)\n")
  set(opening "${CMAKE_MATCH_1}\n\n")
  string(REGEX REPLACE "[^{]" "" braces "${CMAKE_MATCH_1}")
  string(REPLACE "{" "}" closing "${braces}")
  set(closing "\n${closing}  // namespace\n")
endif()

string(MAKE_C_IDENTIFIER "${enumsName}" guard)
string(TOUPPER "KIV_GEN_${guard}" guard)
file(WRITE "${ENUMS}"
  "// The enumerations of ${typesName}, moved here at build time.\n"
  "#ifndef ${guard}\n#define ${guard}\n\n"
  "#include <cstdint>\n#include <iosfwd>\n#include <map>\n#include <string>\n\n"
  "${opening}${region}${closing}\n#endif\n")

# The types header includes the light one ahead of its own includes.
string(REPLACE "\n#include <iosfwd>\n" "\n#include <iosfwd>\n#include \"${enumsName}\"\n" text "${text}")
file(WRITE "${TYPES}" "${text}")
