// Copyright the libvarnelo authors.

#include "file/background_writeback_gate.h"

namespace varnelo {

BackgroundWritebackGate::Closed::Closed(BackgroundWritebackGate* gate)
    : gate_(gate) {
  gate_->Close();
}

BackgroundWritebackGate::Closed::~Closed() { gate_->Open(); }

BackgroundWritebackGate::Passage::Passage(BackgroundWritebackGate* gate)
    : gate_(gate), entered_(gate->TryEnter()) {}

BackgroundWritebackGate::Passage::~Passage() {
  if (entered_) gate_->Leave();
}

void BackgroundWritebackGate::Close() {
  MutexLock lock(&mutex_);
  ++closers_;
  while (in_flight_ > 0) drained_.Wait(&lock);
}

void BackgroundWritebackGate::Open() {
  MutexLock lock(&mutex_);
  --closers_;
}

bool BackgroundWritebackGate::TryEnter() {
  MutexLock lock(&mutex_);
  if (closers_ > 0) return false;
  ++in_flight_;
  return true;
}

void BackgroundWritebackGate::Leave() {
  MutexLock lock(&mutex_);
  if (--in_flight_ == 0) drained_.NotifyAll();
}

}  // namespace varnelo
