# The two commands of the quick start, and the rest of the daily work.
#   make demo   builds the release library, starts a cluster on loopback and
#               runs the demo program against it through the C interface
#   make test   builds with ASan and UBSan and runs every test
#   make tsan   builds with ThreadSanitizer and runs the concurrency tests
#   make format-check  checks that the sources are as clang-format leaves
#               them (make test runs it first); names the command that
#               formats the ones that drifted
#   make bench  builds and runs the benchmarks
#   make bench-fio  runs fio jobs through the library's fio engine against
#               a local cluster (a replicated and a coded volume, every
#               service on its own endpoint, pinned to four cores), beside
#               psync and raw loopback baselines: the median of 3 rounds
#   make bench-fio-overwrite  a 1 GiB sequential overwrite with a final
#               fsync, three times in a row beside random reads, on both
#               volumes: fails when a round gets an error
#   make exerciser  runs the file exerciser's long runs (100,000 operations
#               in every mode over every layout, then whole files through
#               their handles: 10 seeds of 10,000 operations in every mode
#               over every file layout; EXERCISER_ARGS adds flags), then
#               the exerciser through the C interface: 10 seeds of 20,000
#               operations over every volume layout, a data-service restart
#               every 1,000 operations and one metadata-service restart a
#               run (API_EXERCISER_ARGS adds flags)

JOBS ?= $(shell nproc)
# ctest entries wait on peers, timers and child processes as much as they
# compute: three entries per core keep a small machine busy. Bounded, since
# each is a sanitizer process with its own memory.
TEST_JOBS ?= $(shell n=$$(nproc); j=$$((3 * n)); [ $$j -gt 24 ] && j=24; echo $$j)
# Lets a fresh clone in another folder reuse what ccache holds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# On a miss ccache takes the headers a compile read from the dependency
# file the compiler writes anyway, rather than running the preprocessor
# over the batch first: a tenth of every cold compile.
export CCACHE_DEPEND := 1
# Ninja schedules the objects of every target in one graph: a test binary's
# sources compile while the library's last batches still do, where make
# waits for each library to be linked first.
CMAKE_GENERATOR ?= $(if $(shell command -v ninja),Ninja,Unix Makefiles)
# ctest entries are test suites; a test whose name alone matches this gets
# an entry of its own (VARNELO_CONCURRENCY_TESTS in cmake/VarneloTargets.cmake).
TSAN_TESTS ?= Stress|Concurren|Threaded

.PHONY: deps format-check demo test tsan bench bench-fio bench-fio-overwrite exerciser clean

deps:
	@scripts/install-deps.sh

build/release/CMakeCache.txt: | deps
	cmake -S . -B build/release -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Release

# The sanitizer build compiles with clang, which also checks the lock
# annotations that g++ ignores; the release build stays with g++, so that
# both compilers' warnings gate a change.
TEST_CC ?= clang-14
TEST_CXX ?= clang++-14

build/test/CMakeCache.txt: | deps
	cmake -S . -B build/test -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DVARNELO_SANITIZE=address,undefined \
	  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX)

build/tsan/CMakeCache.txt: | deps
	cmake -S . -B build/tsan -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DVARNELO_SANITIZE=thread

demo: deps build/release/CMakeCache.txt
	cmake --build build/release -j$(JOBS) --target varnelo varnelo_test_cluster
	scripts/demo.sh build/release

format-check: deps
	scripts/check-format.sh

test: deps format-check build/test/CMakeCache.txt
	cmake --build build/test -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/test --output-on-failure -j$(TEST_JOBS) --timeout 300

tsan: deps build/tsan/CMakeCache.txt
	cmake --build build/tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --test-dir build/tsan --output-on-failure -j$(JOBS) --timeout 600 -R '$(TSAN_TESTS)'

bench: deps build/release/CMakeCache.txt
	cmake --build build/release -j$(JOBS)
	@for b in build/release/bench/*_bench build/release/bench/api_bench/api_bench \
	  build/release/bench/api_bench/cached_read_bench; do \
	  echo "== $$b"; $$b; done

# The fio jobs through the library's fio engine, beside psync on a local file
# and the raw loopback baselines (fio and its source only here). The
# cores: VARNELO_BENCH_CPUS (0-3; empty: not pinned).
bench-fio: deps build/release/CMakeCache.txt
	scripts/install-bench-deps.sh
	cmake --build build/release -j$(JOBS) --target varnelo varnelo_test_cluster api_bench
	bench/fio/run_fio_bench.sh build/release

bench-fio-overwrite: deps build/release/CMakeCache.txt
	scripts/install-bench-deps.sh
	cmake --build build/release -j$(JOBS) --target varnelo varnelo_test_cluster
	bench/fio/run_overwrite_rounds.sh build/release

exerciser: deps build/release/CMakeCache.txt
	cmake --build build/release -j$(JOBS) --target varnelo_file_exerciser varnelo_api_exerciser
	build/release/testing/file_exerciser/varnelo_file_exerciser $(EXERCISER_ARGS)
	for seed in 1 2 3 4 5 6 7 8 9 10; do \
	  build/release/testing/file_exerciser/varnelo_file_exerciser --handles \
	    --operations=10000 --seed=$$seed $(EXERCISER_ARGS) || exit 1; \
	done
	build/release/testing/api_exerciser/varnelo_api_exerciser --seeds=10 \
	  --operations=20000 --data-restart-every=1000 --metadata-restarts=1 \
	  $(API_EXERCISER_ARGS)

clean:
	rm -rf build
