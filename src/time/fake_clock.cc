// Copyright the libvarnelo authors.

#include "time/fake_clock.h"

#include "base/log.h"

namespace varnelo {

FakeClock::FakeClock(std::unique_ptr<Clock> replaced_clock)
    : replaced_clock_(std::move(replaced_clock)) {}

FakeClock::~FakeClock() = default;

void FakeClock::Install() {
  // Builds the FakeClock first so that the global clock is never empty;
  // the previous clock moves into it right after the exchange.
  auto fake = std::unique_ptr<FakeClock>(new FakeClock(nullptr));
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
}

void FakeClock::SetNowMillis(int64_t millis) {
  Installed()->now_ms_.exchange(millis);
}

void FakeClock::Shutdown() {
  FakeClock* fake_clock = Installed();
  std::unique_ptr<Clock> replaced = std::move(fake_clock->replaced_clock_);
  if (replaced == nullptr) {
    replaced = std::make_unique<Clock>();
  }
  // Destroys the FakeClock, which the exchange hands back.
  Clock::Exchange(std::move(replaced));
}

}  // namespace varnelo
