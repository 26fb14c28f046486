# Library, test and benchmark conventions.
#
# kiv_library(<name> DIRS <dir>... [LINK <libs>...] [TEST_LINK <libs>...] [LABELS <labels>...])
#   A static library of every *.cpp in the given folders (not recursive), except
#   *_test.cpp, *_bench.cpp and *_main.cpp. The *_test.cpp files of those folders form
#   <name>_test, a GoogleTest executable registered with CTest. Each *_bench.cpp becomes
#   its own benchmark program named after the file.

include(GoogleTest)
enable_testing()

function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK;TEST_LINK;BENCH_LINK;LABELS" ${ARGN})
  set(sources)
  set(tests)
  set(benches)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(f MATCHES "_bench\\.cpp$")
        list(APPEND benches ${f})
      elseif(NOT f MATCHES "_main\\.cpp$")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()

  if(NOT sources)
    # A folder without sources yet still gives a static library, so that libraries
    # that reference each other stay linkable.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "")
    endif()
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  target_link_libraries(${name} PRIVATE kiv_warnings)

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_LINK} kiv_test_support GTest::gmock GTest::gtest_main kiv_warnings)
    set(labels unit)
    if(ARG_LABELS)
      set(labels ${ARG_LABELS})
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "KIV_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()

  if(KIV_BUILD_BENCHMARKS)
    foreach(b IN LISTS benches)
      get_filename_component(bname ${b} NAME_WE)
      add_executable(${bname} ${b})
      target_link_libraries(${bname} PRIVATE ${name} ${ARG_BENCH_LINK} kiv_warnings)
    endforeach()
  endif()
endfunction()

# kiv_program(<name> SOURCES <files>... LINK <libs>...): an executable of ours.
function(kiv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} kiv_warnings)
endfunction()
