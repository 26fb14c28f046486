# Run by CTest before the tests (see kiv_add_suites in KivTesting.cmake): lists the suites of one
# GoogleTest program and registers each as one test, `<suite>`, that runs the suite's tests in one
# process. Input variables: KIV_SUITE_PROGRAM, KIV_SUITE_FILE (the generated list), KIV_SUITE_INCLUDE (the file that sets these), KIV_SUITE_LABELS,
# KIV_SUITE_TIMEOUT, KIV_SUITE_ENVIRONMENT, KIV_SUITE_EACH (the suites registered test by test).

if(NOT EXISTS "${KIV_SUITE_FILE}" OR NOT "${KIV_SUITE_FILE}" IS_NEWER_THAN "${KIV_SUITE_PROGRAM}"
   OR NOT "${KIV_SUITE_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}"
   OR NOT "${KIV_SUITE_FILE}" IS_NEWER_THAN "${KIV_SUITE_INCLUDE}")
  execute_process(COMMAND "${KIV_SUITE_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listed ERROR_VARIABLE listed RESULT_VARIABLE failed TIMEOUT 60)
  get_filename_component(program_name "${KIV_SUITE_PROGRAM}" NAME)
  if(failed)
    # One test that fails with the program's own words, instead of none at all.
    set(script "add_test([==[${program_name}.list]==] \"${KIV_SUITE_PROGRAM}\" --gtest_list_tests)\n")
  else()
    set(script "")
    string(REPLACE ";" "\\;" listed "${listed}")
    string(REPLACE "\n" ";" lines "${listed}")
    set(suite "")
    set(count 0)
    # A suite line names the suite ("Suite." or "Prefix/Suite/0.  # TypeParam = int"); the lines
    # below it, indented, name its tests.
    set(each OFF)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #]+)\\.")
        if(NOT suite STREQUAL "" AND NOT each)
          string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES COST ${count})\n")
        endif()
        set(suite "${CMAKE_MATCH_1}")
        set(count 0)
        string(APPEND script "list(APPEND suites [==[${suite}]==])\n")
        list(FIND KIV_SUITE_EACH "${suite}" found)
        if(found GREATER -1)
          set(each ON)
        else()
          set(each OFF)
          string(APPEND script
            "add_test([==[${suite}]==] \"${KIV_SUITE_PROGRAM}\" [==[--gtest_filter=${suite}.*]==])\n"
            "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${KIV_SUITE_LABELS}]==]"
            " TIMEOUT ${KIV_SUITE_TIMEOUT} ENVIRONMENT [==[${KIV_SUITE_ENVIRONMENT}]==])\n")
        endif()
      elseif(line MATCHES "^  ([^ ]+)")
        math(EXPR count "${count} + 1")
        if(each)
          # A suite of long tests, each its own CTest test `<suite>.<test>`, so that they run side by
          # side; a test of its own costs more than most suites.
          set(test "${suite}.${CMAKE_MATCH_1}")
          string(APPEND script
            "add_test([==[${test}]==] \"${KIV_SUITE_PROGRAM}\" [==[--gtest_filter=${test}]==])\n"
            "set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${KIV_SUITE_LABELS}]==]"
            " TIMEOUT ${KIV_SUITE_TIMEOUT} ENVIRONMENT [==[${KIV_SUITE_ENVIRONMENT}]==] COST 100)\n")
        endif()
      endif()
    endforeach()
    if(NOT suite STREQUAL "" AND NOT each)
      # CTest starts the costliest first when it has no times of earlier runs; more tests, more cost.
      string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES COST ${count})\n")
    endif()
  endif()
  file(WRITE "${KIV_SUITE_FILE}" "${script}")
endif()
set(suites "")
include("${KIV_SUITE_FILE}")
# The suites known to take long cost their seconds, ahead of every suite costed by its count.
include("${CMAKE_CURRENT_LIST_DIR}/KivTestCosts.cmake")
set(kiv_costed_tests ${KIV_TEST_SECONDS})
while(kiv_costed_tests)
  list(POP_FRONT kiv_costed_tests kiv_costed_test kiv_costed_seconds)
  string(REGEX REPLACE "\\..*" "" kiv_costed_suite "${kiv_costed_test}")
  list(FIND suites "${kiv_costed_suite}" kiv_costed_found)
  if(kiv_costed_found GREATER -1)
    math(EXPR kiv_costed_seconds "${kiv_costed_seconds} * 1000")
    set_tests_properties("${kiv_costed_test}" PROPERTIES COST ${kiv_costed_seconds})
  endif()
endwhile()
# Two programs with a suite of one name would make two tests of one name; the second fails, named.
foreach(suite IN LISTS suites)
  get_property(owner GLOBAL PROPERTY "kiv_suite ${suite}")
  if(owner)
    add_test("${suite}.named-twice" /bin/sh -c
      "echo 'the suite ${suite} is in ${owner} and in ${KIV_SUITE_PROGRAM}; rename one'; exit 1")
  else()
    set_property(GLOBAL PROPERTY "kiv_suite ${suite}" "${KIV_SUITE_PROGRAM}")
  endif()
endforeach()
