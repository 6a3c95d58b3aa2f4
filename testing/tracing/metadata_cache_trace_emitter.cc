// Copyright the libvarnelo authors.
//
// An application of the tracing test: loads the "metadata_cache" probe
// library (as a tracing session's preload would), waits for its
// registration with the session daemon, and drives one stat cache entry
// of file 42 through the change times that fire each event:
//   stat, change time 1000 s, made known     update_stat_and_set_known_ctime
//   stat, change time 2000 s, kept           update_stat
//   own change at 3000 s                     update_ctime
//   own extended attribute at 4000 s         update_ctime
//   stat, change time 5000 s, kept           update_stat
//   remote-change test at 5000 s             ctime_changed_remotely
//   remote-change test long after            (none)
// Exit codes: 0 emitted, 2 the probe library did not load, 3 no event was
// enabled, 4 the entry answered otherwise than expected.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/metadata_cache_trace.h"

namespace {

varnelo::pbrpc::Stat StatWithCtime(int64_t ctime_s) {
  varnelo::pbrpc::Stat stat;
  stat.set_file_id(42);
  stat.mutable_system_attrs();
  stat.mutable_posix_attrs()->set_ctime_s(ctime_s);
  return stat;
}

}  // namespace

int main(int argc, char** argv) {
  // Registration waits for the session daemon up to this long.
  setenv("LTTNG_UST_REGISTER_TIMEOUT", "30000", 0);
  const char* probe_library = argc > 1 ? argv[1] : VARNELO_TRACE_PROBE_LIBRARY;
  if (dlopen(probe_library, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  if (!lttng_ust_tracepoint_enabled(metadata_cache, update_ctime)) {
    return 3;
  }

  using namespace varnelo;
  constexpr int64_t kTtlMs = 60000;
  LowlevelStatCacheEntry entry;
  StatUpdate made_known;
  made_known.changed = pbrpc::SETATTR_CTIME;
  bool ok = entry.UpdateStat("volume", "user", StatWithCtime(1000), made_known);
  ok = ok &&
       entry.UpdateStat("volume", "user", StatWithCtime(2000), StatUpdate());
  entry.ApplyTimes(3000, pbrpc::SETATTR_CTIME);
  entry.SetXAttr("user.a", "v", kTtlMs, 4000);
  ok = ok &&
       entry.UpdateStat("volume", "user", StatWithCtime(5000), StatUpdate());
  ok = ok && entry.CtimeChangedRemotely(5000 * 1000 + 10, kTtlMs);
  ok = ok && !entry.CtimeChangedRemotely(int64_t{1} << 40, kTtlMs);
  if (!ok) return 4;
  std::printf("emitted\n");
  // The tracer's threads end with the process; its memory is not ours
  // to account for.
  std::fflush(stdout);
  std::_Exit(0);
}
