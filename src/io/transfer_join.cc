// Copyright the libvarnelo authors.

#include "io/transfer_join.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/log.h"

namespace varnelo {

TransferJoin::TransferJoin(Callback callback) {
  // A synchronous transfer (every read and write of the data path without
  // a callback) allocates nothing here.
  if (!callback) return;
  suppressed_ = std::make_shared<std::atomic<bool>>(false);
  collector_ = WaitOnCallbacks<int64_t>::Create(
      [callback = std::move(callback),
       suppressed = suppressed_](std::vector<int64_t> results) {
        if (suppressed->load()) return;
        int64_t sum = 0;
        for (int64_t result : results) {
          if (result < 0) {
            callback(result);
            return;
          }
          sum += result;
        }
        callback(sum);
      });
}

TransferJoin::Callback TransferJoin::PieceCallback() {
  if (!collector_) return nullptr;
  ++issued_;
  std::shared_ptr<WaitOnCallbacks<int64_t>> collector = collector_;
  return [collector](int64_t result) { collector->Add(result); };
}

bool TransferJoin::Failed(const std::exception& e, const std::string& file_id) {
  if (!collector_) return true;
  if (issued_ <= 1) {
    suppressed_->store(true);
    collector_.reset();
    return true;
  }
  VN_LOG(kLogWarning) << "Asynchronous transfer of " << file_id
                      << " failed after part of it was issued: " << e.what();
  collector_->Add(-EIO);
  collector_.reset();
  return false;
}

}  // namespace varnelo
