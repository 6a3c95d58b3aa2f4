// Copyright the libvarnelo authors.
//
// CompletionHandler: collects the work completions of every queue pair. It
// owns one completion channel and one completion queue per verbs context;
// each thread of its pool runs Run, which waits on the channels with an
// epoll set of its own, re-arms notifications, polls the queues in batches
// and hands each completion to its queue pair, found in the repository.
//
// Thread-safety: Run may run on several threads at once; Stop may be
// called from any thread. Initialize and DestroyCompletionQueues run while
// no Run is active.

#ifndef VARNELO_RDMA_COMPLETION_HANDLER_H_
#define VARNELO_RDMA_COMPLETION_HANDLER_H_

#include <atomic>
#include <string>
#include <vector>

#include "rdma/ibverbs_wrapper.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"

namespace varnelo {

class CompletionHandler {
 public:
  static constexpr int kCompletionQueueSize = 10000;
  static constexpr int kEpollTimeoutMs = 1000;
  static constexpr int kAcknowledgeThreshold = 1000;

  CompletionHandler(VerbsContexts* verbs_contexts,
                    QueuePairRepository* qp_repo);
  ~CompletionHandler();

  CompletionHandler(const CompletionHandler&) = delete;
  CompletionHandler& operator=(const CompletionHandler&) = delete;

  bool Initialize();
  ibv_cq* GetCompletionQueue(int context_id) const;
  void Run();
  bool Stop();
  void DestroyCompletionQueues();

  // One cycle with counts of its own, acknowledged at once (for tests).
  void HandleCompletionsOnce();

  static std::string OpcodeName(int opcode);

 private:
  bool CreateQueue(int context_id);
  void HandleCompletions(int epoll_fd,
                         std::vector<int>* num_handled_completion_events);
  int PollCompletionQueue(int context_id);
  void Acknowledge(std::vector<int>* counts, int threshold);

  VerbsContexts* const verbs_contexts_;
  QueuePairRepository* const qp_repo_;
  std::vector<ibv_comp_channel*> completion_channels_;
  std::vector<ibv_cq*> completion_queues_;
  std::atomic<bool> running_{true};
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_COMPLETION_HANDLER_H_
