// Copyright the libvarnelo authors.
//
// TransferJoin: joins the results of the pieces of one transfer (the
// objects of a segment, the segments of a file). The caller hears of the
// transfer exactly once:
//   - synchronously (no callback), or when a piece's call throws before
//     any other piece was issued: by that exception alone, and the
//     callback never runs;
//   - otherwise through its callback, once every issued piece reported:
//     with the first failure when any piece failed (bytes and an error
//     code added up would look like a short success), else with the sum.
// A piece whose call throws has not reported, and will not report,
// through its own callback.
//
//   TransferJoin join(std::move(callback));
//   for (...) {
//     try {
//       Issue(piece, join.PieceCallback());
//     } catch (const std::exception& e) {
//       if (join.Failed(e, file_id)) throw;
//       return;
//     }
//   }
//
// Thread-safety: the join itself belongs to the thread that issues the
// pieces; the piece callbacks may run on any thread.

#ifndef VARNELO_IO_TRANSFER_JOIN_H_
#define VARNELO_IO_TRANSFER_JOIN_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "io/wait_on_callbacks.h"

namespace varnelo {

class TransferJoin {
 public:
  using Callback = std::function<void(int64_t)>;

  // `callback` empty: a synchronous transfer.
  explicit TransferJoin(Callback callback);

  TransferJoin(const TransferJoin&) = delete;
  TransferJoin& operator=(const TransferJoin&) = delete;

  // Whether the transfer reports through a callback.
  bool asynchronous() const { return collector_ != nullptr; }
  // The callback of one piece; empty for a synchronous transfer.
  Callback PieceCallback();
  // A piece's call threw. Whether the caller must rethrow: it must when
  // the transfer is synchronous or nothing else was issued (the exception
  // is then the only report); otherwise the failure goes to the callback.
  bool Failed(const std::exception& e, const std::string& file_id);
  // Lets go of the transfer's own hold: once every issued piece reported,
  // the callback runs (at once when they all have). Also when the join
  // goes away.
  void Release() { collector_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> suppressed_;
  std::shared_ptr<WaitOnCallbacks<int64_t>> collector_;
  int64_t issued_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_IO_TRANSFER_JOIN_H_
