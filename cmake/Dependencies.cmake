# Every dependency is a Debian package (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options regex)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# Only the probe library of the trace events links it; libvarnelo opens
# the tracepoint library at run time.
pkg_check_modules(LTTNG_UST REQUIRED IMPORTED_TARGET lttng-ust)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio_standalone INTERFACE)
target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Whether asio allocates with aligned_alloc depends on which standard header
# a file happened to include before asio's own; files that differ free with
# the wrong call. One allocator everywhere keeps them in step.
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC)
