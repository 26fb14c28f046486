# Library, test and benchmark conventions.
#
# kiv_library(<name> [LAYER <layer>] [DIRS <dir>...] [FILES <file>...] [EXCLUDE <file>...]
#             [LINK <libs>...] [TEST_SUPPORT <headers>...] [TEST_LINK <libs>...]
#             [BENCH_LINK <libs>...] [LABELS <labels>...] [THREADS] [PCH <headers>...]
#             )
#   A static library of every *.cpp in the given folders (not recursive), of the FILES given
#   (paths from the calling folder) and, with LAYER, of every file the layer table
#   (scripts/checklayers.py) puts in that layer below the calling folder; less those named in
#   EXCLUDE. *_test.cpp, *_bench.cpp and *_main.cpp are not part of the library.
#   The *_test.cpp files form <name>_test, a GoogleTest executable registered with CTest.
#   Each *_bench.cpp becomes its own benchmark program named after the file.
#   TEST_SUPPORT headers (helpers for tests of this library and of the layers above) form
#   <name>_testsupport, which <name>_test links; other tests name it in their TEST_LINK.
#   The tests carry the label unit, or the LABELS given in its place. THREADS adds the label
#   threads for tests that start threads, executors, dispatch queues, servers or peer processes;
#   scripts/tsan.sh runs those under ThreadSanitizer.
#   The library and its tests precompile the common third-party headers and the PCH headers
#   (generated service headers, say) when they have enough sources (kiv_precompile).
#   The sources, and the test files, compile in batches (kiv_unity_batches), the same in every
#   configuration: every file of a library is one that can share its translation unit with the
#   others. A "redefinition of" error between two files of one batch (unity_<n>_cxx.cxx) is mended
#   in the files (a helper renamed, or given the namespace of its file), never by taking the file
#   out of the batches. A file that must compile on its own is a target of its own.

enable_testing()
kiv_make_precompiled_headers()

# kiv_layer_files(<var> <layer>): the files of one layer below the calling folder, relative to
# it. Adding or removing a file in a folder below re-runs the configuration. The layer table
# gives the files of every layer in one run per configuration (a run per library took most of
# the configuration's time).
function(kiv_layer_files var layer)
  file(RELATIVE_PATH under ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(read GLOBAL PROPERTY kiv_layer_files_read)
  if(NOT read)
    set(table ${PROJECT_BINARY_DIR}/kiv_layer_files.cmake)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/checklayers.py
              --root ${PROJECT_SOURCE_DIR} --cmake-files ${table}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "scripts/checklayers.py could not list the files of the layers")
    endif()
    include(${table})
    set_property(GLOBAL PROPERTY kiv_layer_files_read ON)
  endif()
  get_property(known GLOBAL PROPERTY kiv_layer_files_${layer} SET)
  if(NOT known)
    message(FATAL_ERROR "the layer table has no files for ${layer}")
  endif()
  get_property(all GLOBAL PROPERTY kiv_layer_files_${layer})
  set(listed)
  string(LENGTH "${under}/" length)
  foreach(path IN LISTS all)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${under}/")
      string(SUBSTRING "${path}" ${length} -1 tail)
      list(APPEND listed ${tail})
    endif()
  endforeach()
  get_property(watched DIRECTORY PROPERTY KIV_LAYER_FOLDERS_WATCHED)
  if(NOT watched)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    set(folders ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(e IN LISTS entries)
      if(IS_DIRECTORY ${e})
        list(APPEND folders ${e})
      endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${folders} ${PROJECT_SOURCE_DIR}/scripts/checklayers.py)
    set_property(DIRECTORY PROPERTY KIV_LAYER_FOLDERS_WATCHED ON)
  endif()
  set(${var} ${listed} PARENT_SCOPE)
endfunction()

# kiv_add_suites(<target> LABELS <labels>... [TIMEOUT <seconds>]): registers each suite of a
# GoogleTest program as one CTest test named after the suite, run in one process. Starting a
# sanitizer-built test program costs a fifth of a second; one process per test spent half of the
# test run starting programs. The suites are listed when CTest starts, so a new test needs no new
# configuration. `ctest -R <Suite>` runs a suite; `<program> --gtest_filter=<Suite>.<Test>` one test.
function(kiv_add_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_suites_include.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  set(KIV_SUITE_PROGRAM [==[$<TARGET_FILE:${target}>]==])
  set(KIV_SUITE_FILE [==[${base}_suites.cmake]==])
  set(KIV_SUITE_INCLUDE [==[${base}_suites_include.cmake]==])
  set(KIV_SUITE_LABELS [==[${ARG_LABELS}]==])
  set(KIV_SUITE_TIMEOUT ${ARG_TIMEOUT})
  # kivfpd keeps plain domain folders in tests unless a test asks for its mounts; programs keep
  # their standard error where the test runner reads it (sanitizer reports go there).
  set(KIV_SUITE_EACH [==[$<TARGET_PROPERTY:${target},KIV_EACH_TEST_SUITES>]==])
  set(KIV_SUITE_ENVIRONMENT [==[KIV_BUILD_DIR=${PROJECT_BINARY_DIR};KIV_FP_MOUNT=0;KIV_LOG_KEEP_STDERR=1]==])
  include([==[${PROJECT_SOURCE_DIR}/cmake/KivSuiteList.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()

# kiv_test_each(<target> <suite>...): registers each test of these suites of a GoogleTest program
# as its own CTest test, `<suite>.<test>`, in place of one for the suite. For suites of long tests
# that mostly wait on processes they start: CTest runs them side by side instead of one after the
# other. `ctest -R <Suite>` still runs the whole suite.
function(kiv_test_each target)
  set_property(TARGET ${target} APPEND PROPERTY KIV_EACH_TEST_SUITES ${ARGN})
endfunction()

# kiv_unity_batches(<target> <batch size> <sources>): compiles the given sources of a target in
# batches of up to <batch size> files, in their order. The batches depend on the file list alone,
# never on the build type or a file's own settings; kiv_check_unity_batches holds every
# configuration to that.
function(kiv_unity_batches target size sources)
  set(group 0)
  set(count 0)
  foreach(f IN LISTS sources)
    if(count GREATER_EQUAL size)
      math(EXPR group "${group} + 1")
      set(count 0)
    endif()
    set_property(SOURCE ${f} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${group})
    math(EXPR count "${count} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_property(GLOBAL APPEND PROPERTY KIV_UNITY_TARGETS ${target})
endfunction()

# kiv_check_unity_batches(): called once every target is defined. Fails the configuration when a
# source of a batched target is taken out of its batch (SKIP_UNITY_BUILD_INCLUSION, a property a
# build type could set for one file) or has no batch, and writes the batches to
# <build>/unity-batches.txt, one "target batch file" line per source, paths from the top folder
# (generated files from the build tree, as <build>/...).
# scripts/checkunity.sh compares that file between build trees: a file's batch must be the same in
# every configuration.
function(kiv_check_unity_batches)
  get_property(targets GLOBAL PROPERTY KIV_UNITY_TARGETS)
  set(lines)
  set(faults)
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(f IN LISTS sources)
      if(NOT f MATCHES "\\.(cpp|cxx|cc)$")
        continue()
      endif()
      get_source_file_property(skip ${f} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(group ${f} TARGET_DIRECTORY ${t} UNITY_GROUP)
      cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${abs} NORMALIZE generated)
      if(generated)
        cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_BINARY_DIR} OUTPUT_VARIABLE rel)
        set(rel "<build>/${rel}")
      else()
        cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      endif()
      if(skip)
        list(APPEND faults "${t}: ${rel} is taken out of its batch")
      elseif(NOT group AND NOT group STREQUAL "0")
        list(APPEND faults "${t}: ${rel} has no batch")
      endif()
      list(APPEND lines "${t} ${group} ${rel}")
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Every source of a batched target compiles in its batch in every "
      "configuration; a file that must compile alone is a target of its own:\n  ${text}")
  endif()
  list(SORT lines)
  list(JOIN lines "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/unity-batches.txt "${text}\n")
endfunction()

# kiv_test_program(<target> SOURCES <test files>... [PCH <headers>...]): a GoogleTest program of
# the given test files as every test program is made: in batches, with the test programs' options
# and their shared precompiled headers (or its own, with PCH headers and enough files). The caller
# links it and registers its suites (kiv_add_suites).
function(kiv_test_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PCH" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(KIV_UNITY_TESTS)
    kiv_unity_batches(${target} ${KIV_UNITY_TESTS_BATCH} "${ARG_SOURCES}")
  endif()
  target_compile_options(${target} PRIVATE ${KIV_TEST_SANITIZE_OPTIONS})
  set_target_properties(${target} PROPERTIES KIV_TEST_CODE ON)
  list(LENGTH ARG_SOURCES count)
  kiv_precompile(${target} tests ${count} ${ARG_PCH})
endfunction()

function(kiv_library name)
  cmake_parse_arguments(ARG "THREADS" "LAYER" "DIRS;FILES;EXCLUDE;LINK;TEST_SUPPORT;TEST_LINK;BENCH_LINK;LABELS;PCH" ${ARGN})
  set(candidates)
  if(ARG_LAYER)
    kiv_layer_files(layer_files ${ARG_LAYER})
    list(APPEND ARG_FILES ${layer_files})
  endif()
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND candidates ${found})
  endforeach()
  foreach(f IN LISTS ARG_FILES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "${name}: no file ${f}")
    endif()
    list(APPEND candidates ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  foreach(f IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM candidates ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()

  set(sources)
  set(tests)
  set(benches)
  foreach(f IN LISTS candidates)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    elseif(f MATCHES "\\.cpp$" AND NOT f MATCHES "_main\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
    target_link_libraries(${name} PRIVATE kiv_warnings)
    list(LENGTH sources count)
    kiv_precompile(${name} sources ${count} ${ARG_PCH})
    if(KIV_UNITY_SOURCES)
      kiv_unity_batches(${name} ${KIV_UNITY_SOURCES_BATCH} "${sources}")
    endif()
  else()
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()

  if(ARG_TEST_SUPPORT)
    add_library(${name}_testsupport INTERFACE)
    foreach(h IN LISTS ARG_TEST_SUPPORT)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${h})
        message(FATAL_ERROR "${name}: no test-support header ${h}")
      endif()
      target_sources(${name}_testsupport INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    endforeach()
    target_link_libraries(${name}_testsupport INTERFACE ${name} kiv_test_support GTest::gmock)
  endif()

  if(tests)
    kiv_test_program(${name}_test SOURCES ${tests} PCH ${ARG_PCH})
    if(ARG_TEST_SUPPORT)
      target_link_libraries(${name}_test PRIVATE ${name}_testsupport)
    endif()
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_LINK} kiv_test_support GTest::gmock GTest::gtest_main kiv_warnings)
    set(labels unit)
    if(ARG_LABELS)
      set(labels ${ARG_LABELS})
    endif()
    if(ARG_THREADS)
      list(APPEND labels threads)
    endif()
    kiv_add_suites(${name}_test LABELS ${labels})
  endif()

  if(KIV_BUILD_BENCHMARKS)
    foreach(b IN LISTS benches)
      get_filename_component(bname ${b} NAME_WE)
      add_executable(${bname} ${b})
      target_link_libraries(${bname} PRIVATE ${name} ${ARG_BENCH_LINK} kiv_warnings)
      set_target_properties(${bname} PROPERTIES KIV_TEST_CODE ON)
      set_property(GLOBAL APPEND PROPERTY KIV_BENCHMARK_TARGETS ${bname})
    endforeach()
  endif()
endfunction()

# kiv_program(<name> SOURCES <files>... LINK <libs>...): an executable of ours.
function(kiv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} kiv_warnings)
  list(LENGTH ARG_SOURCES count)
  kiv_precompile(${name} programs ${count})
endfunction()
