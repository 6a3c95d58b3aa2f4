// Copyright the libvarnelo authors.
//
// Test-only: stats as the metadata service answers them, and a fake clock
// set well past 0 so that "never" (-1) and "dropped" (0) stay in the past.
//
// Not for concurrent use: the fake clock is process-wide.

#ifndef VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_FOR_TESTING_H_
#define VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_FOR_TESTING_H_

#include <cstdint>

#include <gtest/gtest.h>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "time/fake_clock.h"

namespace varnelo::test_support {

inline constexpr int64_t kStartMs = 1000000000;
inline constexpr int32_t kFileMode = 0100644;
inline constexpr int32_t kDirMode = 040755;

inline pbrpc::Stat MakeStat(int64_t file_id, int32_t mode = kFileMode,
                            int64_t mtime_s = 100, int64_t ctime_s = 100) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(mode);
  posix->set_size(4096);
  posix->set_mtime_s(mtime_s);
  posix->set_ctime_s(ctime_s);
  posix->set_atime_s(mtime_s);
  posix->set_nlinks(1);
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  return stat;
}

// Installs the fake clock at kStartMs; tests move it with Advance.
class FakeClockTest : public ::testing::Test {
 protected:
  FakeClockTest() {
    FakeClock::Install();
    FakeClock::SetNowMillis(kStartMs);
  }
  ~FakeClockTest() override { FakeClock::Shutdown(); }

  void Advance(int64_t ms) {
    now_ms_ += ms;
    FakeClock::SetNowMillis(now_ms_);
  }
  int64_t now_ms() const { return now_ms_; }

 private:
  int64_t now_ms_ = kStartMs;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_FOR_TESTING_H_
