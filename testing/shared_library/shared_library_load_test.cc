// Copyright the libvarnelo authors.
//
// The shared library loads into an application with or without a tracer:
// it opens the tracepoint library at load time when that is installed,
// never the tracer itself, and a tracing session's probe library can be
// loaded beside it. Each case runs in a fresh process (the death-test
// machinery re-runs the binary), since what is loaded stays loaded.

#include <dlfcn.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

bool IsLoaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Exit codes of the children, one per thing that went wrong.
enum Outcome {
  kLoaded = 0,
  kTracerLoadedBefore = 10,
  kLibraryDidNotLoad = 11,
  kTracerLoaded = 13,
  kProbesDidNotLoad = 14,
  kTracepointLibraryNotLoaded = 15,
};

int LoadLibrary(bool with_probes) {
  if (IsLoaded("liblttng-ust.so.1")) return kTracerLoadedBefore;
  void* probes = nullptr;
  if (with_probes) {
    probes = dlopen(VARNELO_TRACE_PROBE_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (probes == nullptr) return kProbesDidNotLoad;
  }
  void* library = dlopen(VARNELO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return kLibraryDidNotLoad;
  // The tracer (with its threads) comes only with the probes.
  if (!with_probes && IsLoaded("liblttng-ust.so.1")) return kTracerLoaded;
  // Installed here, so the tracepoints must have found it.
  if (!IsLoaded("liblttng-ust-tracepoint.so.1")) {
    return kTracepointLibraryNotLoaded;
  }
  // Not closed: like an application, the test keeps the library until it
  // exits, and the library's load-time registrations live as long.
  return kLoaded;
}

class SharedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SharedLibraryTest, LoadsWithoutATracer) {
  EXPECT_EXIT(std::exit(LoadLibrary(/*with_probes=*/false)),
              ::testing::ExitedWithCode(kLoaded), "");
}

TEST_F(SharedLibraryTest, LoadsBesideTheTraceProbes) {
  // The tracer looks for a session daemon at load time; there is none.
  setenv("LTTNG_UST_REGISTER_TIMEOUT", "0", 1);
  EXPECT_EXIT(std::exit(LoadLibrary(/*with_probes=*/true)),
              ::testing::ExitedWithCode(kLoaded), "");
}

}  // namespace
