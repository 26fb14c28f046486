# Build options shared by every target: warnings, sanitizers, ccache.

option(KIV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KIV_TSAN "Build with ThreadSanitizer (scripts/tsan.sh)" OFF)
option(KIV_WERROR "Treat warnings in our code as errors" OFF)
option(KIV_BUILD_BENCHMARKS "Build the benchmark programs" ON)
# The menu-bar application's gtkmm-3 backend (KIV_UI_BACKEND=gtk) and its gui tests under Xvfb;
# gtkmm is read only by its own library, so the other targets compile the same either way.
option(KIV_BUILD_GTK "Build the gtkmm-3 backend of the view layer and the gui tests" OFF)
# Real web pages in the gtk build's web views (WebKitGTK, webkit2gtk-4.1): a person's build; CI
# keeps the headless fakes.
option(KIV_UI_WEBKIT "Draw the gtk build's web views with WebKitGTK" OFF)
option(KIV_PCH "Precompile the third-party headers of the targets with many sources" ON)
# Test programs compile several test files per translation unit: the headers they share (gtest,
# the generated services, the engine's) are read once per batch instead of once per file, and the
# templates they instantiate alike (containers of our types, gtest's printers) are compiled once.
# Batches of sixteen take a fourth less compiler time than batches of eight, and a program of 48
# files compiled as one batch a third less than as three: every program is one batch up to 64
# files. The size is no cache entry: a tree configured earlier takes the same batches as a new one.
option(KIV_UNITY_TESTS "Compile the test files of a program in batches" ON)
set(KIV_UNITY_TESTS_BATCH 64)
# Libraries compile their sources in batches as well: a cold build reads the engine's, Thrift's
# and boost's headers once per batch instead of once per file.
option(KIV_UNITY_SOURCES "Compile the sources of a library in batches" ON)
set(KIV_UNITY_SOURCES_BATCH 16 CACHE STRING "Library sources per batch")

# The maker's code-signing team, and the common name of the certificate that signs its installer
# packages; the test authorities (testing/fixtures) issue theirs under these names.
set(KIV_TEAM_IDENTIFIER "KIVTEAM123" CACHE STRING "The maker's code-signing team identifier")
set(KIV_AU_INSTALLER_COMMON_NAME "Developer ID Installer: Kiv (${KIV_TEAM_IDENTIFIER})" CACHE STRING
  "Common name of the certificate that signs the maker's installer packages")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(KIV_CCACHE ccache)
if(KIV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KIV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KIV_CCACHE})
endif()

# lld links the large sanitizer-instrumented test programs several times faster than ld.bfd.
find_program(KIV_LLD ld.lld)
if(KIV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Every program here runs threads: compiling all of it with -pthread keeps the options the same for
# every target, so the shared precompiled headers fit those that read gtk's flags (-pthread) too.
add_compile_options(-pthread)
add_link_options(-pthread)

# Warnings apply to our own targets only (kiv_warnings); generated and system code is exempt.
add_library(kiv_warnings INTERFACE)
target_compile_options(kiv_warnings INTERFACE -Wall -Wextra)
if(KIV_WERROR)
  target_compile_options(kiv_warnings INTERFACE -Werror)
endif()
# Clang checks the locks against what the code declares they guard (shared/threads/threadsafety.h):
# the asan and tsan trees are Clang's. Test and benchmark programs (property KIV_TEST_CODE) have
# their annotations checked but leave the analysis out: their fixtures hold the engine-wide lock
# in a member across a test's body and let it go and take it again there, which the analysis
# cannot follow; the product's code they call is checked where it is compiled.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(kiv_warnings INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:KIV_TEST_CODE>>,-Wthread-safety-attributes,-Wthread-safety>)
endif()
# GCC 12's optimiser reports overlapping copies inside std::string concatenation that cannot
# happen (its bug 105651); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kiv_warnings INTERFACE -Wno-restrict)
endif()

if(KIV_SANITIZE AND KIV_TSAN)
  message(FATAL_ERROR "KIV_SANITIZE and KIV_TSAN cannot be combined: ThreadSanitizer does not "
    "run together with AddressSanitizer; configure a separate build folder for each")
endif()
if(KIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Clang's vptr check tests that a vtable is readable through a pipe, so in a process out of file
  # descriptors, as some tests make the stand-ins on purpose, every such check fails.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=address,undefined)
  # The tests start these programs over a thousand times. Linked position-independent, each start
  # spent half its time applying relocations, since every sanitizer check keeps a record pointing
  # into the program; linked at a fixed address there are next to none.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
# Test objects leave out UBSan's alignment and null-pointer checks, which cost them a sixth of
# their compile time; the product's own objects keep every check, and ASan still stops a null
# access anywhere.
set(KIV_TEST_SANITIZE_OPTIONS)
if(KIV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KIV_TEST_SANITIZE_OPTIONS -fno-sanitize=alignment,null)
endif()
if(KIV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Debian's boost 1.74 headers trip deprecation pragmas we cannot fix.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS)

# Third-party headers nearly every source reads. They are precompiled three times for the whole
# build, once for library sources, once for test programs and once for the entry points of our
# programs (kiv_pch_sources, kiv_pch_tests and kiv_pch_programs, made by
# kiv_make_precompiled_headers), and every target reads one of them (kiv_precompile): each
# target precompiling its own spent a tenth of a cold build parsing the same headers again. A
# target with extra headers of its own (generated service headers, say) precompiles its own set
# only when it compiles at least KIV_PCH_MIN_OWN_UNITS translation units: making a set takes 8 to
# 14 s, and the engine's generated headers cost a translation unit one or two, so that for the
# engine's libraries and tests of two to five batches their own sets cost more than they saved.
# (GCC makes a set for every target of KIV_PCH_MIN_SOURCES sources.) Only headers we never
# configure with macros of our own belong here, so that a source reads them the same with or
# without the precompiled form. nlohmann's JSON is among them: a third of the library batches read
# it, for two seconds each.
set(KIV_PCH_MIN_SOURCES 8)
set(KIV_PCH_MIN_OWN_UNITS 10)
set(KIV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <deque> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map>
  <unordered_set> <vector>
  <boost/chrono/duration.hpp> <boost/date_time/posix_time/posix_time.hpp> <boost/exception_ptr.hpp>
  <boost/filesystem.hpp> <boost/function.hpp> <boost/optional.hpp> <boost/signals2.hpp>
  <boost/thread.hpp> <boost/thread/future.hpp> <boost/variant.hpp>
  <thrift/TDispatchProcessor.h> <thrift/protocol/TBinaryProtocol.h> <thrift/transport/TBufferTransports.h>
  <nlohmann/json.hpp>)
set(KIV_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# kiv_make_precompiled_headers(): the three targets whose precompiled headers the others read. A
# precompiled header is read only with the options it was made with where they change the language
# (position-independent code or executable), so each owner compiles as its readers do; the macros
# of the boost libraries are the ones nearly every target has.
function(kiv_make_precompiled_headers)
  if(NOT KIV_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/kiv_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Compiled only to make the shared precompiled headers.\n")
  add_library(kiv_pch_sources OBJECT ${stub})
  target_link_libraries(kiv_pch_sources PRIVATE kiv_boost PkgConfig::THRIFT nlohmann_json::nlohmann_json
    kiv_warnings)
  target_precompile_headers(kiv_pch_sources PRIVATE ${KIV_PCH_HEADERS})
  # Test programs are executables: position-independent executable code, and the test options.
  add_library(kiv_pch_tests OBJECT ${stub})
  set_target_properties(kiv_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF KIV_TEST_CODE ON)
  target_compile_options(kiv_pch_tests PRIVATE -fPIE ${KIV_TEST_SANITIZE_OPTIONS})
  target_link_libraries(kiv_pch_tests PRIVATE kiv_boost PkgConfig::THRIFT GTest::gmock
    nlohmann_json::nlohmann_json kiv_warnings)
  target_precompile_headers(kiv_pch_tests PRIVATE ${KIV_PCH_HEADERS} ${KIV_PCH_TEST_HEADERS})
  # The programs' entry points (kiv_program) are executables with every check of the product: each
  # of them read the same headers for up to seven seconds.
  add_library(kiv_pch_programs OBJECT ${stub})
  set_target_properties(kiv_pch_programs PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kiv_pch_programs PRIVATE -fPIE)
  target_link_libraries(kiv_pch_programs PRIVATE kiv_boost PkgConfig::THRIFT nlohmann_json::nlohmann_json
    kiv_warnings)
  target_precompile_headers(kiv_pch_programs PRIVATE ${KIV_PCH_HEADERS})
endfunction()

# kiv_precompile(<target> <sources|tests|programs> <source count> [headers...]): gives a library's
# sources, a test program or a program the shared precompiled headers, or, with headers of its own
# and enough translation units, precompiles KIV_PCH_HEADERS (and for tests KIV_PCH_TEST_HEADERS)
# with its headers.
function(kiv_precompile target kind count)
  if(NOT KIV_PCH)
    return()
  endif()
  set(own)
  if(kind STREQUAL "tests")
    set(own ${KIV_PCH_TEST_HEADERS})
  endif()
  # GCC reads a precompiled header only when made with the very same options: there every target
  # with enough sources makes its own.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    if(count GREATER_EQUAL KIV_PCH_MIN_SOURCES)
      target_precompile_headers(${target} PRIVATE ${KIV_PCH_HEADERS} ${own} ${ARGN})
    endif()
    return()
  endif()
  # The translation units the target compiles: its batches (kiv_unity_batches).
  set(units ${count})
  if(kind STREQUAL "tests" AND KIV_UNITY_TESTS)
    math(EXPR units "(${count} + ${KIV_UNITY_TESTS_BATCH} - 1) / ${KIV_UNITY_TESTS_BATCH}")
  elseif(kind STREQUAL "sources" AND KIV_UNITY_SOURCES)
    math(EXPR units "(${count} + ${KIV_UNITY_SOURCES_BATCH} - 1) / ${KIV_UNITY_SOURCES_BATCH}")
  endif()
  if(ARGN AND units GREATER_EQUAL KIV_PCH_MIN_OWN_UNITS)
    target_precompile_headers(${target} PRIVATE ${KIV_PCH_HEADERS} ${own} ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM kiv_pch_${kind})
  endif()
endfunction()
