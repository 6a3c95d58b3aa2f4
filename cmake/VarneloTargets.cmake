# Warnings are errors in our own code, never in generated or third-party code.
set(VARNELO_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

# One gtest binary per source directory: keeps link time down under the
# sanitizers while ctest still sees every test case by name.
function(varnelo_directory_tests dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(NOT test_sources)
    return()
  endif()
  get_filename_component(name ${dir} NAME)
  set(target ${name}_tests)
  add_executable(${target} ${test_sources})
  target_compile_options(${target} PRIVATE ${VARNELO_WARNINGS})
  target_link_libraries(${target} PRIVATE varnelo_static GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VARNELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARNELO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "VARNELO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
