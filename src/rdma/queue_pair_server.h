// Copyright the libvarnelo authors.
//
// QueuePairServer: the accepting side of queue-pair connections. Given a
// peer's queue-pair address (what a connectQueuePair request carries) it
// picks the device by the route to the peer, creates a server queue pair
// there, attaches it to the shared receive queue of the peer's admission
// key on that device, connects it and answers with its own address.
// Requests that arrive on its queue pairs go to the request handler.
//
// Receive buffers are bounded per admission key (target, priority, FIFO
// flag) and device, whatever the number of connections: one
// RequestLimiter owns that shared receive queue and its buffers and keeps
// them posted. A blocked limiter does not repost consumed buffers until it
// is unblocked, which throttles every peer of the key.
//
//   QueuePairServer server(contexts, completion_handler, repository);
//   server.SetRequestHandler(handler);
//   address = server.AcceptConnection(peer, peer_ip, key, qos, &context_id);
//   ...
//   server.InitiateShutdown();
//   while (!server.CheckShutdownComplete()) { ... }
//
// Thread-safety: accepts run concurrently under the server's shared lock;
// shutdown steps take it exclusively. Limiters are used from the
// completion threads, the one "background_post_receive" thread and
// status readers; their state changes (Block, Unblock) are exclusive.

#ifndef VARNELO_RDMA_QUEUE_PAIR_SERVER_H_
#define VARNELO_RDMA_QUEUE_PAIR_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/ip_address.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "tasks/thread_pool_executor.h"
#include "threads/concurrent_hashmap.h"
#include "threads/reader_writer_mutex.h"
#include "threads/reference_count.h"

namespace varnelo {

// The connections that share receive resources.
struct AdmissionKey {
  std::string target;
  int32_t priority = 0;
  bool is_fifo = false;

  // "AdmissionKey(target=..., priority=..., is_fifo=true|false)".
  std::string ToString() const;
  friend bool operator==(const AdmissionKey& a, const AdmissionKey& b) {
    return a.target == b.target && a.priority == b.priority &&
           a.is_fifo == b.is_fifo;
  }
};

struct AdmissionKeyHash {
  size_t operator()(const AdmissionKey& key) const;
};

// The process-wide single-thread pool that posts receive buffers in the
// background; made on first use.
ThreadPoolExecutor* GetBackgroundPostReceiveThreadPool();

class QueuePairServer;

// One shared receive queue with a fixed set of receive buffers (slots) of
// one admission key on one device. Each slot is, apart from the moment its
// receive is being handled, either posted, pending (consumed while blocked)
// or queued for a background post.
class RequestLimiter : public QueuePairServerCallbacks {
 public:
  enum class State { OPEN, BLOCKED, SHUTDOWN };

  // Posts slot 0 at once and the others in the background, unless created
  // blocked. `pd` is the device's protection domain.
  RequestLimiter(QueuePairServer* server, ibv_pd* pd, int32_t buffer_count,
                 AdmissionKey key, int context_id, bool blocked);
  // Waits for the queued background posts before it shuts down, so that no
  // post touches a limiter that is going away.
  ~RequestLimiter() override;

  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  void PostReceive(int32_t slot);
  void AsyncPostReceive(int32_t slot);
  void DoAsyncPostReceive(int32_t slot);
  // The slot index of a view that lies in the slots (internal check).
  int32_t GetBufferViewSlotId(const BufferView* view) const;
  void Block();
  void Unblock();

  // QueuePairServerCallbacks: what the server queue pairs call.
  void HandleRequest(QueuePair* queue_pair, const BufferView& header,
                     const BufferView& message, const BufferView& data,
                     int64_t size, bool has_shard_id,
                     int64_t shard_id) override;
  // Reposts the slot at once, or marks it pending while blocked.
  void ConsumeReceivedBuffer(BufferView* buffer) override;
  // "<key> receive verbs posted: N, currently blocked: yes|no, unblock
  // events: N".
  std::string ToString() const override;

  ibv_srq* srq() const { return srq_; }
  int context_id() const { return context_id_; }
  int32_t posted() const { return posted_.load(); }
  int64_t pending_posts() const { return pending_posts_.value(); }
  State state() const;

 private:
  QueuePairServer* const server_;
  const int32_t buffer_count_;
  const AdmissionKey key_;
  const int context_id_;
  // Fixed size: a slot's address is its work-request id.
  std::vector<BufferView> receive_buffers_;
  // Set and cleared atomically: consumers under the shared lock must not
  // lose each other's flags.
  std::unique_ptr<std::atomic<bool>[]> pending_;
  std::atomic<int32_t> posted_{0};
  mutable ReaderWriterMutex mutex_;
  uint32_t unblock_events_ GUARDED_BY(mutex_) = 0;
  State state_ GUARDED_BY(mutex_) = State::OPEN;
  ReferenceCount pending_posts_;
  ibv_srq* srq_ = nullptr;
};

// The limiters of one admission key, one per device, made on first use.
class AdmissionKeyRequestLimiters {
 public:
  AdmissionKeyRequestLimiters(QueuePairServer* server,
                              VerbsContexts* verbs_contexts);
  ~AdmissionKeyRequestLimiters();

  AdmissionKeyRequestLimiters(const AdmissionKeyRequestLimiters&) = delete;
  AdmissionKeyRequestLimiters& operator=(const AdmissionKeyRequestLimiters&) =
      delete;

  // Throws std::out_of_range for a context id without a slot.
  RequestLimiter* GetOrCreate(const AdmissionKey& key, int context_id);
  // Block requests nest: the limiters open again when the last is lifted.
  void SetBlocked(bool blocked);

 private:
  QueuePairServer* const server_;
  VerbsContexts* const verbs_contexts_;
  ReaderWriterMutex mutex_;
  std::vector<std::unique_ptr<RequestLimiter>> limiters_ GUARDED_BY(mutex_);
  int32_t blocked_count_ GUARDED_BY(mutex_) = 0;
};

class QueuePairServer {
 public:
  enum class State { ACTIVE, IN_SHUTDOWN, SHUTDOWN_COMPLETE };
  using RequestHandler =
      std::function<void(QueuePair* queue_pair, const BufferView& header,
                         const BufferView& message, const BufferView& data,
                         int64_t size, bool has_shard_id, int64_t shard_id)>;

  // None of the three is owned; all outlive the server.
  QueuePairServer(VerbsContexts* verbs_contexts,
                  CompletionHandler* completion_handler,
                  QueuePairRepository* repository);
  // Requires SHUTDOWN_COMPLETE.
  virtual ~QueuePairServer();

  QueuePairServer(const QueuePairServer&) = delete;
  QueuePairServer& operator=(const QueuePairServer&) = delete;

  void SetRequestHandler(RequestHandler handler);
  // The local address of a new connected queue pair, and its device in
  // `*context_id`; an empty address (and `*context_id` untouched) when the
  // connection is not accepted.
  pbrpc::QueuePairAddress AcceptConnection(const pbrpc::QueuePairAddress& peer,
                                           const IpAddress& peer_ip,
                                           const AdmissionKey& key,
                                           const pbrpc::QosSettings& qos,
                                           int* context_id);
  // Raises std::bad_function_call when no handler is set.
  void HandleRequest(QueuePair* queue_pair, const BufferView& header,
                     const BufferView& message, const BufferView& data,
                     int64_t size, bool has_shard_id, int64_t shard_id);
  // Null when the key was never accepted.
  std::shared_ptr<AdmissionKeyRequestLimiters> GetLimiters(
      const AdmissionKey& key);

  void InitiateShutdown();
  bool CheckShutdownComplete();
  std::string DescribeQueuePair(int context_id, uint32_t qp_num);

 private:
  using AdmissionMap =
      ConcurrentHashmap<AdmissionKey,
                        std::shared_ptr<AdmissionKeyRequestLimiters>,
                        AdmissionKeyHash>;

  ReaderWriterMutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::ACTIVE;
  VerbsContexts* const verbs_contexts_;
  CompletionHandler* const completion_handler_;
  // Set before the first accept and left alone while requests flow.
  RequestHandler request_handler_;
  QueuePairRepository* const repository_;
  AdmissionMap admission_map_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_SERVER_H_
