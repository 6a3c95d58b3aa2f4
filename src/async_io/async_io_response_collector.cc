// Copyright the libvarnelo authors.

#include "async_io/async_io_response_collector.h"

#include <utility>

#include "base/log.h"

namespace varnelo {

AsyncIoResponseCollector* AsyncIoResponseCollector::Create(
    std::function<void(int64_t)> io_callback) {
  return new AsyncIoResponseCollector(std::move(io_callback));
}

AsyncIoResponseCollector::AsyncIoResponseCollector(
    std::function<void(int64_t)> io_callback)
    : io_callback_(std::move(io_callback)) {
  VN_CHECK(io_callback_) << "no completion callback";
}

void AsyncIoResponseCollector::OperationCompleted(int64_t value) {
  Update(-1, value);
}

void AsyncIoResponseCollector::set_operations_in_flight(int64_t count) {
  Update(count, 0);
}

std::function<void(int64_t)> AsyncIoResponseCollector::GetPieceCallback() {
  return [this](int64_t value) { OperationCompleted(value); };
}

void AsyncIoResponseCollector::Update(int64_t count_change, int64_t value) {
  int64_t total;
  {
    MutexLock lock(&mutex_);
    outstanding_ += count_change;
    total_ += value;
    if (outstanding_ != 0) return;
    total = total_;
  }
  // Zero is reached once: every piece and the announcement are in, so no
  // other call can still come.
  io_callback_(total);
  delete this;
}

}  // namespace varnelo
