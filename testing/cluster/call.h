// Copyright the libvarnelo authors.
//
// What a handler of the test peer sees (Call) and what it answers (Reply).
//
// Thread-safety: plain values.

#ifndef VARNELO_TESTING_CLUSTER_CALL_H_
#define VARNELO_TESTING_CLUSTER_CALL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "chunk_crcs.h"
#include "request_signature.h"

namespace varnelo::cluster {

// One request as the peer received it, checksums already verified.
struct Call {
  uint64_t connection_id = 0;  // 0 for a datagram
  bool tls = false;
  pbrpc::RPCHeader header;
  std::string message;  // serialized request message
  std::string data;
  // Of `data`, taken as it arrived (see RpcPeer::SetChunkLayoutFor).
  ChunkCrcs chunk_crcs;
  SignatureCheck signature = SignatureCheck::kUnsigned;
  // Memory of an earlier answer that the handler may take for the data of
  // its own (cleared, capacity kept): a stream of large answers then reuses
  // pages instead of faulting in fresh ones for each.
  std::string answer_memory;

  uint32_t interface_id() const {
    return header.request_header().interface_id();
  }
  uint32_t proc_id() const { return header.request_header().proc_id(); }
};

class Reply {
 public:
  // kPass is for scripts only (RpcPeer::Script): the method's handler
  // answers, later by the pass's delay.
  enum class Kind { kSuccess, kError, kNone, kPass, kLater, kDeferred, kReset };

  // What a later answer asks each time it is polled: the answer, or none
  // yet.
  using Poll = std::function<std::optional<Reply>()>;
  // What a deferred answer is given once it is known; see Deferred.
  using Finish = std::function<void(Reply)>;
  using Start = std::function<void(Finish)>;

  static Reply Success(const google::protobuf::MessageLite& message,
                       std::string data = {});
  static Reply Raw(std::string message, std::string data = {});
  static Reply Error(pbrpc::ErrorType type, std::string text,
                     pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE);
  // The peer reads the request and never answers it.
  static Reply None();
  // The peer resets the request's connection instead of answering, as a
  // service that crashed in the call would.
  static Reply Reset();
  // A REDIRECT error naming `target` as where the call is to go instead.
  static Reply Redirect(std::string target);
  // In a script: leave the answer to the handler (see Kind::kPass).
  static Reply Pass();
  // An answer that is not known yet (a request that waits for something):
  // the peer calls `poll` on the connection's I/O thread every `interval`
  // until it gives an answer, which then leaves as any other would. The
  // I/O thread is free meanwhile; polling stops when the connection
  // closes. `poll` must therefore not assume that it is ever called again.
  // A later answer's interim responses (WithInterim) leave at once, ahead
  // of the polls; a poll may answer another later answer, whose interims
  // leave then and whose polls take over: a stream of interim responses
  // held open until a final answer ends it.
  static Reply Later(Poll poll, std::chrono::milliseconds interval);
  // An answer that work on another thread gives: the peer calls `start`
  // on the connection's I/O thread with a Finish that takes the answer,
  // once, from any thread; the answer then leaves on the connection's
  // thread as any other would (a deferred answer again is not allowed),
  // and is dropped when the connection closed meanwhile. The I/O thread
  // serves other calls in between. The deferred reply's own delay is
  // added to the answer's.
  static Reply Deferred(Start start);

  // The final response leaves this much later, on top of the peer's faults;
  // interim responses are not held back. Does not block an I/O thread.
  Reply& WithDelay(std::chrono::milliseconds delay);

  // Interim responses sent ahead of this one, in order.
  Reply& WithInterim(std::string message);

  // The answer's data is `slice` of `*buffer`, which its keeper never
  // changes while it is shared; it is sent from there without a copy.
  // Replaces the reply's own data.
  Reply& WithSharedData(std::shared_ptr<const std::string> buffer,
                        std::string_view slice);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& data() const { return data_; }
  std::string TakeData() { return std::move(data_); }
  // Set by WithSharedData; data() is empty then.
  const std::shared_ptr<const std::string>& shared_data() const {
    return shared_data_;
  }
  std::string_view shared_slice() const { return shared_slice_; }
  size_t data_size() const {
    return shared_data_ != nullptr ? shared_slice_.size() : data_.size();
  }
  const pbrpc::RPCHeader::ErrorResponse& error() const {
    return error_.has_value()
               ? *error_
               : pbrpc::RPCHeader::ErrorResponse::default_instance();
  }
  const std::vector<std::string>& interim() const { return interim_; }
  std::chrono::milliseconds delay() const { return delay_; }
  const Poll& poll() const { return poll_; }
  const Start& start() const { return start_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string message_;
  std::string data_;
  std::shared_ptr<const std::string> shared_data_;
  std::string_view shared_slice_;  // into *shared_data_
  // Error answers only: a message in every reply made each of the moves
  // between handler and socket construct and swap one.
  std::optional<pbrpc::RPCHeader::ErrorResponse> error_;
  std::vector<std::string> interim_;
  std::chrono::milliseconds delay_{0};
  Poll poll_;    // kLater only; its interval is delay_
  Start start_;  // kDeferred only
};

// A handler may move the call's message and data into its reply: the
// peer does not look at them after the handler.
using Handler = std::function<Reply(Call&)>;

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CALL_H_
