// Copyright the libvarnelo authors.

#include "file/coded/commit_gate.h"

#include <algorithm>
#include <iterator>

namespace varnelo {

// ===== The commit gate ======================================================

CommitGate::Closed::Closed(CommitGate* gate)
    : gate_(gate),
      closed_here_(
          gate->Close(/*pass_if_owned=*/true, /*record_owner=*/false)) {}

CommitGate::Closed::~Closed() {
  if (closed_here_) gate_->Open();
}

CommitGate::Owned::Owned(CommitGate* gate, OwnedOptions options)
    : gate_(gate),
      closed_here_(gate->Close(options.pass_if_owned, /*record_owner=*/true)) {}

CommitGate::Owned::~Owned() {
  if (closed_here_) gate_->Open();
}

bool CommitGate::Close(bool pass_if_owned, bool record_owner) {
  MutexLock lock(&mutex_);
  if (pass_if_owned && closed_ && owner_ == std::this_thread::get_id()) {
    return false;
  }
  while (closed_) opened_.Wait(&lock);
  closed_ = true;
  if (record_owner) owner_ = std::this_thread::get_id();
  return true;
}

void CommitGate::Open() {
  MutexLock lock(&mutex_);
  closed_ = false;
  owner_ = std::thread::id();
  opened_.NotifyAll();
}

void CommitGate::WaitWhileClosedByOthers() {
  MutexLock lock(&mutex_);
  while (closed_ && owner_ != std::this_thread::get_id()) opened_.Wait(&lock);
}

bool CommitGate::IsClosed() {
  MutexLock lock(&mutex_);
  return closed_;
}

bool CommitGate::OwnedByCurrentThread() {
  MutexLock lock(&mutex_);
  return closed_ && owner_ == std::this_thread::get_id();
}

// ===== The write-back gate ==================================================

CommitGate::WritebacksOut::WritebacksOut(CommitGate* gate) : gate_(gate) {
  gate_->KeepWritebacksOut();
}

CommitGate::WritebacksOut::~WritebacksOut() { gate_->LetWritebacksIn(); }

CommitGate::WritebackPassage::WritebackPassage(CommitGate* gate)
    : gate_(gate), entered_(gate->TryEnter()) {}

CommitGate::WritebackPassage::~WritebackPassage() {
  if (entered_) gate_->Leave();
}

void CommitGate::KeepWritebacksOut() {
  MutexLock lock(&mutex_);
  writeback_closers_.push_back(std::this_thread::get_id());
  while (writebacks_in_flight_ > 0) drained_.Wait(&lock);
}

void CommitGate::LetWritebacksIn() {
  MutexLock lock(&mutex_);
  auto it = std::find(writeback_closers_.begin(), writeback_closers_.end(),
                      std::this_thread::get_id());
  // A scope ended on another thread than it began still opens its share.
  if (it == writeback_closers_.end()) it = std::prev(writeback_closers_.end());
  writeback_closers_.erase(it);
}

bool CommitGate::WritebacksKeptOutByCurrentThread() {
  MutexLock lock(&mutex_);
  return std::find(writeback_closers_.begin(), writeback_closers_.end(),
                   std::this_thread::get_id()) != writeback_closers_.end();
}

bool CommitGate::TryEnter() {
  MutexLock lock(&mutex_);
  if (!writeback_closers_.empty()) return false;
  ++writebacks_in_flight_;
  return true;
}

void CommitGate::Leave() {
  MutexLock lock(&mutex_);
  if (--writebacks_in_flight_ == 0) drained_.NotifyAll();
}

}  // namespace varnelo
