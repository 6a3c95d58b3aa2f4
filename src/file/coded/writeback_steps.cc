// Copyright the libvarnelo authors.

#include "file/coded/writeback_steps.h"

namespace varnelo {

WritebackSteps::Step::Step(WritebackSteps* steps) : steps_(steps) {
  steps_->Begin();
}

WritebackSteps::Step::~Step() { steps_->End(); }

void WritebackSteps::Begin() {
  MutexLock lock(&mutex_);
  ++in_flight_;
  ++serial_;
}

void WritebackSteps::End() {
  MutexLock lock(&mutex_);
  --in_flight_;
  ++serial_;
  if (in_flight_ == 0) quiet_cond_.NotifyAll();
}

int64_t WritebackSteps::in_flight() const {
  MutexLock lock(&mutex_);
  return in_flight_;
}

bool WritebackSteps::ReadUndisturbed(const std::function<void()>& read) {
  for (int attempt = 1;; ++attempt) {
    int64_t serial;
    bool quiet;
    {
      MutexLock lock(&mutex_);
      if (in_flight_ != 0) {
        quiet_cond_.WaitForMilliseconds(&lock, kQuietWaitMs);
      }
      serial = serial_;
      quiet = in_flight_ == 0;
    }
    read();
    {
      MutexLock lock(&mutex_);
      if (quiet && serial == serial_) return true;
    }
    if (attempt >= kMaxReads) return false;
  }
}

}  // namespace varnelo
