# Warnings are errors in our own code, never in generated or third-party code.
set(VARNELO_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# Clang checks the lock annotations of base/thread_annotations.h, which
# g++ ignores: in the library, its stubs and the tests of its folders a
# guarded member touched without its mutex fails the build. (The test
# cluster's services annotate std::mutex members, which clang cannot
# check, and so go without.)
set(VARNELO_LOCK_CHECKS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VARNELO_LOCK_CHECKS -Wthread-safety)
endif()
if(VARNELO_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source but the batch file counts as an included one,
  # so that a class of a source with a member of a type from its anonymous
  # namespace would be reported as if a header held it.
  list(APPEND VARNELO_WARNINGS -Wno-subobject-linkage)
endif()

# Tests that ctest runs as entries of their own rather than inside their
# suite's entry (see VarneloTestSuites.cmake). The concurrency tests are
# what `make tsan` picks by name (TSAN_TESTS in the Makefile), and a word
# in the test's name must find them even when their suite has none. The
# slow tests, several seconds each, start first and run beside the rest
# instead of ending the run.
set(VARNELO_CONCURRENCY_TESTS "Stress|Concurren|Threaded")
set(VARNELO_SLOW_TESTS "^StatusPagesTest\\.Chromium|^CodedExerciser(Crash)?Test\\.")

# A suite of more tests than this gets several entries: the long suites
# then run on several cores, and a run's end waits for no single one.
set(VARNELO_MAX_TESTS_PER_ENTRY 4)

set(VARNELO_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VarneloTestSuites.cmake)

# Batches the sources of `target` for a unity build (VARNELO_UNITY_BUILD):
# files of one folder only, `max_batch` at most (the optional second
# argument; VARNELO_UNITY_BATCH_SIZE by default), in the order of their
# names. Names at file level must then be unique within a folder, not
# across the library.
function(varnelo_unity_batches target)
  if(NOT VARNELO_UNITY_BUILD)
    return()
  endif()
  set(max_batch ${VARNELO_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(max_batch ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cc|cpp)$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # Compiled alone: a file that includes one of the kernel's network
    # headers, which define what glibc's define too, and one that defines
    # the tracepoints of a provider before it includes the provider's
    # header, which another file of a batch would include first.
    file(STRINGS ${path} alone REGEX
      "^#include <linux/(if|tcp|if_[a-z]+|rtnetlink|netlink)\\.h>|^#define LTTNG_UST_TRACEPOINT_DEFINE")
    if(alone)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    get_filename_component(folder ${path} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${max_batch}")
    math(EXPR count_${key} "${count_${key}} + 1")
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${name}" name)
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP "${name}_${batch}")
  endforeach()
endfunction()

# One gtest binary per source directory: keeps link time down under the
# sanitizers. The binary is named after the directory's path below src/
# ("util/status" gives util_status_tests) and ctest gets one entry per test
# suite, listed from the binary after each link, so new files and suites
# need no change here.
function(varnelo_directory_tests dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(NOT test_sources)
    return()
  endif()
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/src ${dir})
  string(REPLACE "/" "_" name "${name}")
  set(target ${name}_tests)
  add_executable(${target} ${test_sources})
  varnelo_unity_batches(${target} ${VARNELO_TEST_UNITY_BATCH_SIZE})
  target_compile_options(${target} PRIVATE ${VARNELO_WARNINGS} ${VARNELO_LOCK_CHECKS})
  target_link_libraries(${target} PRIVATE varnelo_static GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VARNELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARNELO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  varnelo_test_suites(${target})
endfunction()

# Gives ctest one entry per test suite of the gtest binary `target`, listed
# from the binary after each link.
#
# In the Debug configurations (the sanitizer builds) the binary's own
# sources compile without optimisation: they are half the build's compile
# time at -O1, and twice as quick at -O0. The libraries they test, the
# test cluster's services included, keep CMAKE_CXX_FLAGS_DEBUG, and every
# source keeps the sanitizers and the warnings.
function(varnelo_test_suites target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(list_suites ${CMAKE_COMMAND}
    -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
    -D TARGET=${target}
    -D SUITES_FILE=${suites_file}
    -D WORKING_DIRECTORY=${PROJECT_BINARY_DIR}
    -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -D OWN_ENTRY_PATTERN=${VARNELO_CONCURRENCY_TESTS}
    -D SLOW_PATTERN=${VARNELO_SLOW_TESTS}
    -D MAX_TESTS_PER_ENTRY=${VARNELO_MAX_TESTS_PER_ENTRY}
    -P ${VARNELO_TEST_SUITES_SCRIPT})
  # Listing after the link runs beside the rest of the build, not at the
  # start of every ctest run.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${list_suites}
    BYPRODUCTS ${suites_file}
    VERBATIM)
  # Read by ctest on every run. It lists again only when the entries are
  # older than the binary or than this file (the patterns above changed);
  # a binary not built yet shows as a failing entry, not as no tests.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  list(JOIN list_suites "]==] [==[" quoted_command)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(varnelo_executable [==[$<TARGET_FILE:${target}>]==])
set(varnelo_suites [==[${suites_file}]==])
if(EXISTS \"\${varnelo_executable}\" AND
   (NOT EXISTS \"\${varnelo_suites}\" OR
    \"\${varnelo_executable}\" IS_NEWER_THAN \"\${varnelo_suites}\" OR
    [==[${include_file}]==] IS_NEWER_THAN \"\${varnelo_suites}\"))
  execute_process(COMMAND [==[${quoted_command}]==])
endif()
if(EXISTS \"\${varnelo_suites}\")
  include(\"\${varnelo_suites}\")
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
