# Generates C++ from Thrift interface files at build time, into the build tree only.
#
# kiv_thrift_library(<target> FILES <a.thrift>... [DEPENDS <included.thrift>...] [RECORDS])
# Each file yields <stem>_types.{h,cpp}, <stem>_enums.h (its enumerations alone, see
# thriftenums.cmake), <stem>_constants.{h,cpp} when it declares constants, and
# <Service>.{h,cpp} per service, whose processor looks methods up in a hash map and whose
# processor and client reach their transports without copying shared pointers
# (thriftservice.cmake). With RECORDS, also <stem>_records.{h,cpp}: each record's hash and log
# description (idl/recordtraits.py; the included units need RECORDS too). The generated code is
# compiled into one static library whose include folder holds nothing but generated headers.

set(KIV_THRIFT_ENUMS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/thriftenums.cmake)
set(KIV_THRIFT_SERVICE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/thriftservice.cmake)

function(kiv_thrift_library target)
  cmake_parse_arguments(ARG "RECORDS" "" "FILES;DEPENDS" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/gen-cpp)
  file(MAKE_DIRECTORY ${outdir})
  set(all_sources)
  set(all_thrift)
  foreach(f IN LISTS ARG_FILES ARG_DEPENDS)
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND all_thrift ${abs})
  endforeach()
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(abs ${f} ABSOLUTE)
    get_filename_component(stem ${f} NAME_WE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    file(READ ${abs} content)
    # Strip comments so that words in them do not count as declarations.
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" content "${content}")
    string(REGEX REPLACE "//[^\n]*" "" content "${content}")
    string(REGEX REPLACE "#[^\n]*" "" content "${content}")
    set(outs ${outdir}/${stem}_types.h ${outdir}/${stem}_types.cpp ${outdir}/${stem}_enums.h)
    if(content MATCHES "(^|\n)[ \t]*const[ \t]")
      list(APPEND outs ${outdir}/${stem}_constants.h ${outdir}/${stem}_constants.cpp)
    endif()
    string(REGEX MATCHALL "(^|\n)[ \t]*service[ \t]+[A-Za-z0-9_]+" services "${content}")
    set(service_commands)
    foreach(s IN LISTS services)
      string(REGEX REPLACE ".*service[ \t]+" "" name "${s}")
      list(APPEND outs ${outdir}/${name}.h ${outdir}/${name}.cpp)
      list(APPEND service_commands COMMAND ${CMAKE_COMMAND} -DSERVICE=${outdir}/${name}.h
           -DSOURCE=${outdir}/${name}.cpp -P ${KIV_THRIFT_SERVICE_SCRIPT})
    endforeach()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -I ${CMAKE_CURRENT_SOURCE_DIR} -out ${outdir} ${abs}
      COMMAND ${CMAKE_COMMAND} -DTYPES=${outdir}/${stem}_types.h -DENUMS=${outdir}/${stem}_enums.h
              -P ${KIV_THRIFT_ENUMS_SCRIPT}
      ${service_commands}
      DEPENDS ${all_thrift} ${KIV_THRIFT_ENUMS_SCRIPT} ${KIV_THRIFT_SERVICE_SCRIPT}
      COMMENT "Generating C++ from ${stem}.thrift"
      VERBATIM)
    if(ARG_RECORDS)
      set(jsondir ${CMAKE_CURRENT_BINARY_DIR}/gen-json-records/${stem})
      add_custom_command(
        OUTPUT ${outdir}/${stem}_records.h ${outdir}/${stem}_records.cpp
        COMMAND ${CMAKE_COMMAND} -E make_directory ${jsondir}
        COMMAND ${THRIFT_COMPILER} --gen json -r -I ${CMAKE_CURRENT_SOURCE_DIR} -out ${jsondir} ${abs}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/idl/recordtraits.py ${jsondir}/${stem}.json ${outdir}
        DEPENDS ${all_thrift} ${PROJECT_SOURCE_DIR}/idl/recordtraits.py
        COMMENT "Generating the record hashes and descriptions of ${stem}.thrift"
        VERBATIM)
      list(APPEND outs ${outdir}/${stem}_records.cpp)
    endif()
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cpp$")
        list(APPEND all_sources ${o})
      endif()
    endforeach()
  endforeach()
  add_library(${target} STATIC ${all_sources})
  # In batches like the libraries' own sources: a cold build reads Thrift's and boost's headers
  # once per batch instead of once per generated file (most of these files are small).
  if(KIV_UNITY_SOURCES)
    kiv_unity_batches(${target} ${KIV_UNITY_SOURCES_BATCH} "${all_sources}")
  endif()
  # Generated code is not ours to keep warning-free; consumers see it as system headers.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${outdir})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
  set_target_properties(${target} PROPERTIES KIV_THRIFT_FILES "${all_thrift}")
endfunction()

# kiv_thrift_schema(<target> FILES <a.thrift>... [SUBDIR <name>]): the JSON description of the
# given interface files (thrift --gen json), for the stand-in peers' generic codec, in gen-json
# or, with SUBDIR, in a folder of its own (readers take every description of a folder).
# Defines <target> and sets <target>_DIR in the caller's scope.
function(kiv_thrift_schema target)
  cmake_parse_arguments(ARG "" "SUBDIR" "FILES" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/gen-json)
  if(ARG_SUBDIR)
    set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_SUBDIR})
  endif()
  file(MAKE_DIRECTORY ${outdir})
  set(outs)
  set(abs_files)
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND abs_files ${abs})
  endforeach()
  foreach(abs IN LISTS abs_files)
    get_filename_component(stem ${abs} NAME_WE)
    add_custom_command(
      OUTPUT ${outdir}/${stem}.json
      COMMAND ${THRIFT_COMPILER} --gen json -I ${CMAKE_CURRENT_SOURCE_DIR} -out ${outdir} ${abs}
      DEPENDS ${abs_files}
      COMMENT "Describing ${stem}.thrift as JSON"
      VERBATIM)
    list(APPEND outs ${outdir}/${stem}.json)
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outs})
  set(${target}_DIR ${outdir} PARENT_SCOPE)
endfunction()
