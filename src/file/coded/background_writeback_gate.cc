// Copyright the libvarnelo authors.

#include "file/coded/background_writeback_gate.h"

#include <algorithm>
#include <iterator>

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
  closing_threads_.push_back(std::this_thread::get_id());
  while (in_flight_ > 0) drained_.Wait(&lock);
}

void BackgroundWritebackGate::Open() {
  MutexLock lock(&mutex_);
  auto it = std::find(closing_threads_.begin(), closing_threads_.end(),
                      std::this_thread::get_id());
  // A scope ended on another thread than it began still opens its share.
  if (it == closing_threads_.end()) it = std::prev(closing_threads_.end());
  closing_threads_.erase(it);
}

bool BackgroundWritebackGate::ClosedByCurrentThread() {
  MutexLock lock(&mutex_);
  return std::find(closing_threads_.begin(), closing_threads_.end(),
                   std::this_thread::get_id()) != closing_threads_.end();
}

bool BackgroundWritebackGate::TryEnter() {
  MutexLock lock(&mutex_);
  if (!closing_threads_.empty()) return false;
  ++in_flight_;
  return true;
}

void BackgroundWritebackGate::Leave() {
  MutexLock lock(&mutex_);
  if (--in_flight_ == 0) drained_.NotifyAll();
}

}  // namespace varnelo
