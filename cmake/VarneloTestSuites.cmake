# Run after every link of a test binary (cmake -P): asks the binary for its
# tests and writes the ctest entries for them into SUITES_FILE.
#
# One entry per test suite, so that a process start (about a second under
# the sanitizers) is paid per suite and not per test; a suite of more than
# MAX_TESTS_PER_ENTRY tests is cut into entries of that many ("Suite.1of3",
# ...), so that no single entry holds up the end of a parallel run. A test
# whose full name matches OWN_ENTRY_PATTERN gets an entry of its own instead, named
# "Suite.Test": the slow ones (SLOW_PATTERN) so that they start first and
# run beside the rest, and the ones `ctest -R` must find by a word of the
# test's own name. Entries are costed by their number of tests, so that the
# long suites start early.
#
# Input variables: TEST_EXECUTABLE, TARGET, SUITES_FILE, WORKING_DIRECTORY,
# SOURCE_DIR, OWN_ENTRY_PATTERN, SLOW_PATTERN, MAX_TESTS_PER_ENTRY.

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)

set(script "# Written by VarneloTestSuites.cmake from ${TARGET} --gtest_list_tests.\n")

# Appends one add_test with its properties to `script`.
function(add_entry name filter cost)
  set(body "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND body "set_tests_properties([==[${name}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " ENVIRONMENT [==[VARNELO_SOURCE_DIR=${SOURCE_DIR}]==]"
    " LABELS [==[${TARGET}]==] COST ${cost}")
  if(NOT filter MATCHES "[*:]")
    # A single test that skips is reported as skipped, not as passed. A
    # whole suite cannot be: some of its tests may have run.
    string(APPEND body " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\] 1 test,]==]")
  endif()
  string(APPEND body ")\n")
  set(script "${script}${body}" PARENT_SCOPE)
endfunction()

if(NOT result EQUAL 0)
  # The entry shows the failure and its output on every run until the
  # binary can list its tests again.
  message(WARNING "${TEST_EXECUTABLE} --gtest_list_tests failed:\n${errors}")
  set(script "${script}add_test([==[${TARGET}.ListsItsTests]==] [==[${TEST_EXECUTABLE}]==] --gtest_list_tests)\n")
  file(WRITE "${SUITES_FILE}" "${script}")
  return()
endif()

# Printed parameters ("  # GetParam() = ...") are of no use here and may
# hold any character.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("tests_of_${suite}" "")
  elseif(line MATCHES "^  ([^ ]+)$" AND DEFINED suite)
    list(APPEND "tests_of_${suite}" "${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(suite IN LISTS suites)
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    continue()
  endif()
  set(own "")
  set(rest "")
  foreach(test IN LISTS "tests_of_${suite}")
    if(test MATCHES "^DISABLED_")
      continue()
    endif()
    set(full "${suite}.${test}")
    if(full MATCHES "${OWN_ENTRY_PATTERN}" AND NOT suite MATCHES "${OWN_ENTRY_PATTERN}")
      list(APPEND own "${full}")
    elseif(SLOW_PATTERN AND full MATCHES "${SLOW_PATTERN}")
      list(APPEND own "${full}")
    else()
      list(APPEND rest "${full}")
    endif()
  endforeach()
  foreach(full IN LISTS own)
    set(cost 1)
    if(SLOW_PATTERN AND full MATCHES "${SLOW_PATTERN}")
      set(cost 1000)
    endif()
    add_entry("${full}" "${full}" ${cost})
  endforeach()
  list(LENGTH rest rest_count)
  if(rest_count EQUAL 0)
    continue()
  endif()
  if(NOT MAX_TESTS_PER_ENTRY OR rest_count LESS_EQUAL MAX_TESTS_PER_ENTRY)
    set(filter "${suite}.*")
    if(own)
      list(JOIN own ":" excluded)
      set(filter "${filter}:-${excluded}")
    endif()
    add_entry("${suite}" "${filter}" ${rest_count})
    continue()
  endif()
  # Cut in order: tests of one suite that belong together stay mostly
  # together, and the entries stay the same while the suite does.
  math(EXPR parts "(${rest_count} + ${MAX_TESTS_PER_ENTRY} - 1) / ${MAX_TESTS_PER_ENTRY}")
  math(EXPR last_part "${parts} - 1")
  foreach(part RANGE ${last_part})
    math(EXPR first "${part} * ${MAX_TESTS_PER_ENTRY}")
    list(SUBLIST rest ${first} ${MAX_TESTS_PER_ENTRY} chunk)
    list(LENGTH chunk chunk_count)
    list(JOIN chunk ":" filter)
    math(EXPR number "${part} + 1")
    add_entry("${suite}.${number}of${parts}" "${filter}" ${chunk_count})
  endforeach()
endforeach()

file(WRITE "${SUITES_FILE}" "${script}")
