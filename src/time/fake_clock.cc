// Copyright the libvarnelo authors.

#include "time/fake_clock.h"

#include "base/log.h"

namespace varnelo {

FakeClock::FakeClock() = default;

FakeClock::~FakeClock() = default;

void FakeClock::Install() {
  auto fake = std::unique_ptr<FakeClock>(new FakeClock());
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

void FakeClock::Shutdown() {
  FakeClock* fake_clock = Installed();
  Clock::Restore(fake_clock->replaced_clock_);
}

}  // namespace varnelo
