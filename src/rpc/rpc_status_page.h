// Copyright the libvarnelo authors.
//
// The process's record of RPC calls and its status page "/rpc".
//
// The retry context reports every attempt when it is sent
// (RegisterRpcAttempt) and when it ends (CompleteAttempt); whoever takes a
// call's result reports the completion (RpcCompleted). How much is kept
// depends on the verbosity:
//
//   0 "disabled"   nothing;
//   1 "retried"    calls retried at least once (a first attempt that fails
//                  with an error response enters as "unknown target");
//   2 "on-demand"  every call, texts filled only when a call had retries or
//                  an error, or when a page shows it in flight;
//   3 "everything" every call with its request and response texts.
//
// A value outside 0 to 3 records as 2 does. Finished calls stay in one of
// two histories of "rpc_trace_size" calls each (with retries or error, and
// without); the oldest call of a full history is dropped when a new one
// finishes. Calls in flight stay until they finish, "/rpc/off" or Clear.
//
// Request and response messages are shown only as redacted text (secrets
// replaced), and every text on the HTML page is escaped. Recording keeps
// the messages' bytes; the texts are printed when a page or Inspect shows
// the record rather than on the caller's thread.
//
// A record keeps its request data, but the request message that the data
// points to belongs to the caller: the message is printed only while the
// call is in flight or being completed, so a retry context must end every
// attempt it registered (CompleteAttempt) before its caller may drop the
// message.
//
//   RpcStatusPage::Get()->RegisterRpcAttempt(call_id, start, "getattr",
//                                            call_id, target, request, 5000);
//
// Thread-safety: every method may be called from any thread. The
// verbosity is an atomic; records live in a striped hash map and are read
// and changed only under the stripe lock of their key (rendering and
// filling texts included); the histories are lock-free bounded queues.

#ifndef VARNELO_RPC_RPC_STATUS_PAGE_H_
#define VARNELO_RPC_RPC_STATUS_PAGE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/queue.hpp>
#include <google/protobuf/message.h>

#include "base/status_server_page.h"
#include "base/strong_type.h"
#include "net/client_request_data.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_status_info.h"
#include "threads/concurrent_hashmap.h"

namespace varnelo {

template <typename T>
class GlobalConstant;

// The length of each history of finished calls; read when the page is made.
extern GlobalConstant<long> rpc_trace_size;
// The level that ApplyConfiguredVerbosity stores.
extern GlobalConstant<int> rpc_status_page_verbosity;

class RpcStatusPage : public StatusServerPage {
 public:
  // The verbosity levels.
  static constexpr int32_t kVerbosityOff = 0;
  static constexpr int32_t kVerbosityRetried = 1;
  static constexpr int32_t kVerbosityOnDemand = 2;
  static constexpr int32_t kVerbosityEverything = 3;

  // The process's page, made on first use with verbosity 0. Making it
  // throws std::runtime_error when "rpc_trace_size" + 1 exceeds 65535 (the
  // next call tries again). The process's buffer pool must be active (an
  // internal check): records keep requests, and their buffers, alive.
  static RpcStatusPage* Get();

  // A page of its own with histories of `history_size` calls, for tests;
  // the library uses Get(). A size below 1 keeps no history: finished
  // calls are dropped at once.
  explicit RpcStatusPage(long history_size);
  ~RpcStatusPage() override;

  // Stores "rpc_status_page_verbosity" into the process's page.
  static void ApplyConfiguredVerbosity();

  // One attempt of the call (call_id, start_time) is about to be sent to
  // `target` with this request; `attempt_call_id` is the id in its header.
  void RegisterRpcAttempt(uint32_t call_id, steady_ns_t start_time,
                          const char* name, uint32_t attempt_call_id,
                          const std::string& target,
                          std::shared_ptr<rpc::ClientRequestData> request,
                          long timeout_ms);

  // The last attempt of the call ended at `end_time_ns` (monotonic), with
  // `error` (null on success).
  void CompleteAttempt(uint32_t call_id, steady_ns_t start_time,
                       const char* name,
                       const std::shared_ptr<rpc::ClientRequestData>& request,
                       int64_t end_time_ns,
                       const pbrpc::RPCHeader_ErrorResponse* error);

  // The caller took a response (`response` may be null: the call ended
  // with an error). An interim response of a streaming call marks the call
  // streaming and keeps it out of the histories.
  void RpcCompleted(uint32_t call_id, steady_ns_t start_time,
                    bool is_interim_response,
                    const google::protobuf::Message* response);

  // Drops every record; the histories keep their keys.
  void Clear();

  int32_t verbosity() const {
    return verbosity_.load(std::memory_order_relaxed);
  }
  // Returns the previous level. No range check.
  int32_t SetVerbosity(int32_t level) {
    return verbosity_.exchange(level, std::memory_order_relaxed);
  }
  // The number of records.
  int64_t size() const { return calls_.size(); }
  // Runs visitor(const RpcStatusInfo&) on the record of the key, with its
  // texts printed as a page shows them, under its stripe lock; false when
  // there is none.
  template <typename F>
  bool Inspect(const CallIdPlusStartTime& key, F&& visitor) {
    return calls_.Update(key, [&visitor](RpcStatusInfo* info) {
      info->MakeTexts();
      visitor(*info);
    });
  }

  // "/json" answers JSON, every other sub-path HTML.
  PageFormat GetFormat(const std::string& sub_path) override;
  // "/off", "/retried", "/ondemand" and "/verbose" switch the verbosity
  // ("/off" also drops every record and both histories) before the page is
  // rendered.
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;
  // Listed on the internal landing page only.
  bool IsHidden() override { return true; }

 private:
  using CallTable = ConcurrentHashmap<CallIdPlusStartTime, RpcStatusInfo,
                                      std::hash<CallIdPlusStartTime>,
                                      std::equal_to<CallIdPlusStartTime>>;
  // 16-bit node indices: at most 65535 nodes, one of them the dummy.
  using History = boost::lockfree::queue<CallIdPlusStartTime,
                                         boost::lockfree::fixed_sized<true>>;

  // Enters a finished call into a history, dropping the oldest call of a
  // full one.
  void AddToHistory(History* history, const CallIdPlusStartTime& key);
  // Drops every record and empties both histories.
  void SwitchOff();

  std::atomic<int32_t> verbosity_{kVerbosityOff};
  // Declared before the histories, so that they go first at exit.
  CallTable calls_;
  const long history_size_;
  // Null when history_size_ is below 1.
  std::unique_ptr<History> with_retries_or_error_;
  std::unique_ptr<History> without_retries_;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_RPC_STATUS_PAGE_H_
