// Copyright the libvarnelo authors.

#include "rdma/completion_handler.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/string_utils.h"
#include "rdma/rdma_config.h"

namespace varnelo {

CompletionHandler::CompletionHandler(VerbsContexts* verbs_contexts,
                                     QueuePairRepository* qp_repo)
    : verbs_contexts_(verbs_contexts), qp_repo_(qp_repo) {}

CompletionHandler::~CompletionHandler() = default;

std::string CompletionHandler::OpcodeName(int opcode) {
  switch (opcode) {
    case 0:
      return "IBV_WC_SEND";
    case 1:
      return "IBV_RDMA_WRITE";
    case 2:
      return "IBV_WC_RDMA_READ";
    case 3:
      return "IBV_WC_COMP_SWAP";
    case 4:
      return "IBV_WC_FETCH_ADD";
    case 5:
      return "IBV_WC_BIND_MW";
    case 6:
      return "IBV_WC_LOCAL_INV";
    case 7:
      return "IBV_WC_TSO";
    case 128:
      return "IBV_WC_RECV";
    case 129:
      return "IBV_WC_RECV_RDMA_WITH_IMM";
  }
  return "unknown (" + std::to_string(opcode) + ")";
}

bool CompletionHandler::CreateQueue(int context_id) {
  ibv_context* context = verbs_contexts_->GetContext(context_id)->context();
  ibv_comp_channel* channel = IbVerbs::Get()->ibv_create_comp_channel(context);
  if (channel == nullptr) {
    VN_LOG(kLogError) << "Could not create event channel";
    return false;
  }
  completion_channels_.push_back(channel);
  ibv_cq* cq = IbVerbs::Get()->ibv_create_cq(context, kCompletionQueueSize,
                                             nullptr, channel, 0);
  if (cq == nullptr) {
    VN_LOG(kLogError) << "Could not allocate CQ";
    return false;
  }
  completion_queues_.push_back(cq);
  if (cq->context->ops.req_notify_cq(cq, 0) != 0) {
    VN_LOG(kLogError) << "Couldn't request CQ notification";
    return false;
  }
  if (channel->fd == -1) return true;
  const int flags = fcntl(channel->fd, F_GETFL);
  if (fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    VN_LOG(kLogError) << "Could not set fd to non-blocking";
    return false;
  }
  return true;
}

bool CompletionHandler::Initialize() {
  VN_CHECK(completion_channels_.empty());
  VN_CHECK(completion_queues_.empty());
  for (int id = 0; id < verbs_contexts_->count(); ++id) {
    if (!CreateQueue(id)) {
      DestroyCompletionQueues();
      completion_queues_.clear();
      completion_channels_.clear();
      return false;
    }
  }
  VN_CHECK(completion_channels_.size() ==
           static_cast<size_t>(verbs_contexts_->count()));
  VN_CHECK(completion_queues_.size() ==
           static_cast<size_t>(verbs_contexts_->count()));
  return true;
}

ibv_cq* CompletionHandler::GetCompletionQueue(int context_id) const {
  VN_CHECK(context_id >= 0);
  VN_CHECK(context_id < verbs_contexts_->count());
  return completion_queues_.at(static_cast<size_t>(context_id));
}

bool CompletionHandler::Stop() { return running_.exchange(false); }

void CompletionHandler::Acknowledge(std::vector<int>* counts, int threshold) {
  for (size_t i = 0; i < counts->size(); ++i) {
    if ((*counts)[i] > threshold) {
      IbVerbs::Get()->ibv_ack_cq_events(completion_queues_[i],
                                        static_cast<unsigned>((*counts)[i]));
      (*counts)[i] = 0;
    }
  }
}

void CompletionHandler::Run() {
  const int epoll_fd = epoll_create1(0);
  VN_CHECK(epoll_fd >= 0) << "Failed to create EPoll File Descriptor: "
                          << ErrnoToString(errno);
  for (ibv_comp_channel* channel : completion_channels_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    const int result = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, channel->fd, &event);
    VN_CHECK(result == 0)
        << "Failed add Completion Channel File Descriptor to EPoll set: "
        << ErrnoToString(errno);
  }
  std::vector<int> counts(static_cast<size_t>(verbs_contexts_->count()), 0);
  while (running_) {
    HandleCompletions(epoll_fd, &counts);
    Acknowledge(&counts, kAcknowledgeThreshold);
  }
  Acknowledge(&counts, 0);
  close(epoll_fd);
}

void CompletionHandler::HandleCompletionsOnce() {
  std::vector<int> counts(static_cast<size_t>(verbs_contexts_->count()), 0);
  HandleCompletions(-1, &counts);
  Acknowledge(&counts, 0);
}

void CompletionHandler::HandleCompletions(
    int epoll_fd, std::vector<int>* num_handled_completion_events) {
  VN_CHECK(qp_repo_ != nullptr);
  VN_CHECK(num_handled_completion_events->size() ==
           static_cast<size_t>(verbs_contexts_->count()));
  if (epoll_fd >= 0) {
    epoll_event event{};
    const int epoll_result = epoll_wait(epoll_fd, &event, 1, kEpollTimeoutMs);
    VN_CHECK(epoll_result >= 0 || errno == EINTR)
        << "Failed to poll for new events: " << ErrnoToString(errno);
  }
  for (int context_id = 0; context_id < verbs_contexts_->count();
       ++context_id) {
    ibv_cq* event_completion_queue = nullptr;
    void* event_context = nullptr;
    if (IbVerbs::Get()->ibv_get_cq_event(completion_channels_[context_id],
                                         &event_completion_queue,
                                         &event_context) != 0) {
      continue;
    }
    VN_CHECK(event_completion_queue == completion_queues_.at(context_id));
    ++(*num_handled_completion_events)[context_id];
    if (event_completion_queue->context->ops.req_notify_cq(
            event_completion_queue, 0) != 0) {
      VN_LOG(kLogError) << "context=" << context_id
                        << ": Couldn't request next CQ notification";
      return;
    }
  }
  // A batch size below 1 would never end the drain.
  const int batch = std::max(1, rdma_flags::CompletionBatchSize().Get());
  bool full_batch = true;
  while (full_batch) {
    full_batch = false;
    for (int context_id = 0; context_id < verbs_contexts_->count();
         ++context_id) {
      if (PollCompletionQueue(context_id) >= batch) full_batch = true;
    }
  }
}

int CompletionHandler::PollCompletionQueue(int context_id) {
  const int batch = std::max(1, rdma_flags::CompletionBatchSize().Get());
  std::vector<ibv_wc> completions(static_cast<size_t>(batch));
  ibv_cq* cq = completion_queues_[context_id];
  const int result = cq->context->ops.poll_cq(cq, batch, completions.data());
  if (result < 0) {
    VN_LOG(kLogError) << "context=" << context_id << "Failed to poll "
                      << "completions from the CQ: ret = " << result;
    return 0;
  }
  std::shared_ptr<QueuePair> queue_pair;
  for (int i = 0; i < result; ++i) {
    const ibv_wc& completion = completions[static_cast<size_t>(i)];
    if (queue_pair == nullptr ||
        queue_pair->GetQueuePairNumber() != completion.qp_num) {
      queue_pair = qp_repo_->GetQueuePair(context_id, completion.qp_num);
    }
    if (queue_pair == nullptr) {
      VN_LOG(kLogError) << "Received completion for unknown context_id="
                        << context_id << ", qp=" << completion.qp_num
                        << " opcode " << OpcodeName(completion.opcode)
                        << " status " << static_cast<int>(completion.status);
      continue;
    }
    const int64_t immediate_data =
        (completion.wc_flags & IBV_WC_WITH_IMM) != 0
            ? static_cast<int64_t>(completion.imm_data)
            : AckId::NO_IMMEDIATE_DATA;
    queue_pair->HandleMessageCompletion(WorkRequestId(completion.wr_id),
                                        completion.status, completion.opcode,
                                        immediate_data, completion.byte_len);
  }
  return result;
}

void CompletionHandler::DestroyCompletionQueues() {
  for (ibv_cq* cq : completion_queues_) {
    const int result = IbVerbs::Get()->ibv_destroy_cq(cq);
    if (result != 0)
      VN_LOG(kLogWarning) << "ibv_destroy_cq returned " << result;
  }
  for (ibv_comp_channel* channel : completion_channels_) {
    const int result = IbVerbs::Get()->ibv_destroy_comp_channel(channel);
    if (result != 0) {
      VN_LOG(kLogWarning) << "ibv_destroy_comp_channel returned " << result;
    }
  }
}

}  // namespace varnelo
