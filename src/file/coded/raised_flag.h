// Copyright the libvarnelo authors.
//
// RaisedFlag: raises an atomic flag for a scope and clears it on every way
// out. Both with atomic exchanges, so other threads may read the flag
// without a lock.

#ifndef VARNELO_FILE_CODED_RAISED_FLAG_H_
#define VARNELO_FILE_CODED_RAISED_FLAG_H_

#include <atomic>

namespace varnelo {

class RaisedFlag {
 public:
  explicit RaisedFlag(std::atomic<bool>* flag) : flag_(flag) {
    flag_->exchange(true);
  }
  ~RaisedFlag() { flag_->exchange(false); }
  RaisedFlag(const RaisedFlag&) = delete;
  RaisedFlag& operator=(const RaisedFlag&) = delete;

 private:
  std::atomic<bool>* const flag_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_RAISED_FLAG_H_
