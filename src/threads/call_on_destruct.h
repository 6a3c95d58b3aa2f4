// Copyright the libvarnelo authors.
//
// A scope guard: runs its function when destroyed, also while an
// exception unwinds the stack. Hold it in a shared pointer to run the
// function when the last holder lets go.

#ifndef VARNELO_THREADS_CALL_ON_DESTRUCT_H_
#define VARNELO_THREADS_CALL_ON_DESTRUCT_H_

#include <functional>
#include <utility>

namespace varnelo {

// Thread-safety: belongs to one thread at a time.
class CallOnDestruct {
 public:
  explicit CallOnDestruct(std::function<void()> function)
      : function_(std::move(function)) {}
  ~CallOnDestruct() {
    if (function_) function_();
  }

  CallOnDestruct(const CallOnDestruct&) = delete;
  CallOnDestruct& operator=(const CallOnDestruct&) = delete;

  // The function will not run.
  void Cancel() { function_ = nullptr; }

 private:
  std::function<void()> function_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_CALL_ON_DESTRUCT_H_
