// Copyright the libvarnelo authors.

#include "time/fake_clock.h"

#include <algorithm>

#include "base/log.h"

namespace varnelo {

FakeClock::FakeClock(Sleeps sleeps) : sleeps_(sleeps) {}

FakeClock::~FakeClock() = default;

void FakeClock::Install(Sleeps sleeps) {
  auto fake = std::unique_ptr<FakeClock>(new FakeClock(sleeps));
  FakeClock* raw = fake.get();
  raw->replaced_clock_ = Clock::Exchange(std::move(fake));
  raw->now_ms_.exchange(0);
}

FakeClock* FakeClock::Installed() {
  Clock* clock = Clock::Get();
  auto* fake_clock = dynamic_cast<FakeClock*>(clock);
  VN_CHECK(fake_clock != nullptr)
      << "Active clock is not a FakeClock " << static_cast<void*>(clock);
  return fake_clock;
}

void FakeClock::SetNowSeconds(int64_t seconds) {
  Installed()->now_ms_.exchange(seconds * 1000);
  Clock::NotifyListeners();
}

void FakeClock::SetNowMillis(int64_t millis) {
  Installed()->now_ms_.exchange(millis);
  Clock::NotifyListeners();
}

void FakeClock::SleepForNanos(int64_t nanos) noexcept {
  if (nanos <= 0) return;
  if (sleeps_ == Sleeps::kReal) {
    Clock::SleepForNanos(nanos);
    return;
  }
  const int64_t millis = (nanos - 1) / kNanosPerMillisecond + 1;
  now_ms_.fetch_add(millis);
  Clock::NotifyListeners();
  Clock::SleepForNanos(std::min(nanos, kSteppedSleepRealNanos));
}

void FakeClock::Shutdown() {
  FakeClock* fake_clock = Installed();
  Clock::Restore(fake_clock->replaced_clock_);
}

}  // namespace varnelo
