// Copyright the libvarnelo authors.

#include "rdma/queue_pair_server.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "net/buffer_pool.h"
#include "net/qos_settings.h"
#include "rdma/message_format.h"
#include "rdma/rdma_config.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/work_request_id.h"

namespace varnelo {
std::string AdmissionKey::ToString() const {
  std::ostringstream text;
  text << "AdmissionKey(target=" << target << ", priority=" << priority
       << ", is_fifo=" << (is_fifo ? "true" : "false") << ")";
  return text.str();
}

size_t AdmissionKeyHash::operator()(const AdmissionKey& key) const {
  return std::hash<std::string>()(key.target) ^
         static_cast<size_t>(static_cast<int64_t>(key.priority)) ^
         static_cast<size_t>(key.is_fifo ? 1 : 0);
}

ThreadPoolExecutor* GetBackgroundPostReceiveThreadPool() {
  static NoDestructor<ThreadPoolExecutor> pool("background_post_receive", 1);
  return pool.get();
}

// ---------------------------------------------------------------------------
// RequestLimiter

RequestLimiter::RequestLimiter(QueuePairServer* server, ibv_pd* pd,
                               int32_t buffer_count, AdmissionKey key,
                               int context_id, bool blocked)
    : server_(server),
      buffer_count_(buffer_count),
      key_(std::move(key)),
      context_id_(context_id),
      receive_buffers_(static_cast<size_t>(buffer_count)),
      pending_(new std::atomic<bool>[static_cast<size_t>(buffer_count)]) {
  VN_CHECK(buffer_count_ > 0);
  for (int32_t i = 0; i < buffer_count_; ++i) pending_[i].store(blocked);
  {
    WriterLock lock(&mutex_);
    state_ = blocked ? State::BLOCKED : State::OPEN;
  }
  ibv_srq_init_attr attributes{};
  attributes.srq_context = nullptr;
  attributes.attr.max_wr = static_cast<uint32_t>(buffer_count_);
  attributes.attr.max_sge = 1;
  attributes.attr.srq_limit = 0;
  srq_ = IbVerbs::Get()->ibv_create_srq(pd, &attributes);
  VN_CHECK(srq_ != nullptr);
  if (blocked) return;
  PostReceive(0);
  for (int32_t slot = 1; slot < buffer_count_; ++slot) AsyncPostReceive(slot);
}

RequestLimiter::~RequestLimiter() {
  // Posts queued before this point find the limiter intact.
  pending_posts_.WaitForNoReferences();
  {
    WriterLock lock(&mutex_);
    VN_CHECK(state_ != State::SHUTDOWN);
    state_ = State::SHUTDOWN;
  }
  errno = 0;
  VN_CHECK(IbVerbs::Get()->ibv_destroy_srq(srq_) == 0)
      << "IbVerbs::Get()->ibv_destroy_srq(srq_) == 0: " << ErrnoToString(errno);
}

void RequestLimiter::PostReceive(int32_t slot) {
  posted_.fetch_add(1);
  BufferView view = GetBufferPool()->AllocateView(kVerbsPacketSize);
  ibv_sge sge{};
  sge.addr = reinterpret_cast<uint64_t>(view.memory());
  sge.length = static_cast<uint32_t>(view.size());
  sge.lkey =
      RegisteredBufferAllocator::IsRegistered(view.buffer())
          ? RegisteredBufferAllocator::GetLocalKey(view.buffer(), context_id_)
          : RegisteredBufferAllocator::kNullLocalKey;
  BufferView* target = &receive_buffers_[static_cast<size_t>(slot)];
  ibv_recv_wr wr{};
  wr.wr_id = WorkRequestId::ForServerReceive(target).raw();
  wr.next = nullptr;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  *target = std::move(view);
  ibv_recv_wr* bad = nullptr;
  int error = EOPNOTSUPP;
  if (srq_->context->ops.post_srq_recv != nullptr) {
    error = srq_->context->ops.post_srq_recv(srq_, &wr, &bad);
  }
  VN_CHECK(error == 0) << "Could not post SRQ receive " << error << " "
                       << ErrnoToString(error);
}

void RequestLimiter::AsyncPostReceive(int32_t slot) {
  pending_posts_.Increase();
  GetBackgroundPostReceiveThreadPool()->Add(
      "AsyncPostReceive", [this, slot] { DoAsyncPostReceive(slot); });
}

void RequestLimiter::DoAsyncPostReceive(int32_t slot) {
  {
    ReaderLock lock(&mutex_);
    VN_CHECK(state_ == State::OPEN || state_ == State::BLOCKED);
    if (state_ == State::BLOCKED) {
      pending_[slot].store(true);
    } else {
      PostReceive(slot);
    }
  }
  pending_posts_.Decrease();
}

int32_t RequestLimiter::GetBufferViewSlotId(const BufferView* view) const {
  const BufferView* first = receive_buffers_.data();
  VN_CHECK(view >= first) << "buffer_view >= receive_buffers_.data(): "
                          << static_cast<const void*>(view) << " "
                          << static_cast<const void*>(first);
  VN_CHECK(view < first + receive_buffers_.size())
      << "buffer_view < receive_buffers_.data() + receive_buffers_.size(): "
      << static_cast<const void*>(view) << " "
      << static_cast<const void*>(first);
  return static_cast<int32_t>(view - first);
}

void RequestLimiter::ConsumeReceivedBuffer(BufferView* buffer) {
  posted_.fetch_sub(1);
  ReaderLock lock(&mutex_);
  const int32_t slot = GetBufferViewSlotId(buffer);
  VN_CHECK(state_ == State::OPEN || state_ == State::BLOCKED);
  if (state_ == State::BLOCKED) {
    pending_[slot].store(true);
  } else {
    PostReceive(slot);
  }
}

void RequestLimiter::Block() {
  WriterLock lock(&mutex_);
  VN_CHECK(state_ == State::OPEN);
  state_ = State::BLOCKED;
}

void RequestLimiter::Unblock() {
  WriterLock lock(&mutex_);
  VN_CHECK(state_ == State::BLOCKED);
  ++unblock_events_;
  state_ = State::OPEN;
  bool first = true;
  for (int32_t slot = 0; slot < buffer_count_; ++slot) {
    if (!pending_[slot].exchange(false)) continue;
    if (first) {
      PostReceive(slot);
      first = false;
    } else {
      // Queued behind this lock: the background post takes it shared.
      AsyncPostReceive(slot);
    }
  }
}

RequestLimiter::State RequestLimiter::state() const {
  ReaderLock lock(&mutex_);
  return state_;
}

void RequestLimiter::HandleRequest(QueuePair* queue_pair,
                                   const BufferView& header,
                                   const BufferView& message,
                                   const BufferView& data, int64_t size,
                                   bool has_shard_id, int64_t shard_id) {
  server_->HandleRequest(queue_pair, header, message, data, size, has_shard_id,
                         shard_id);
}

std::string RequestLimiter::ToString() const {
  ReaderLock lock(&mutex_);
  std::ostringstream text;
  text << key_.ToString() << " receive verbs posted: " << posted_.load()
       << ", currently blocked: " << (state_ == State::BLOCKED ? "yes" : "no")
       << ", unblock events: " << unblock_events_;
  return text.str();
}

// ---------------------------------------------------------------------------
// AdmissionKeyRequestLimiters

AdmissionKeyRequestLimiters::AdmissionKeyRequestLimiters(
    QueuePairServer* server, VerbsContexts* verbs_contexts)
    : server_(server), verbs_contexts_(verbs_contexts) {
  WriterLock lock(&mutex_);
  limiters_.resize(static_cast<size_t>(verbs_contexts_->count()));
}

AdmissionKeyRequestLimiters::~AdmissionKeyRequestLimiters() {
  WriterLock lock(&mutex_);
  limiters_.clear();
}

RequestLimiter* AdmissionKeyRequestLimiters::GetOrCreate(
    const AdmissionKey& key, int context_id) {
  {
    ReaderLock lock(&mutex_);
    RequestLimiter* limiter =
        limiters_.at(static_cast<size_t>(context_id)).get();
    if (limiter != nullptr) return limiter;
  }
  WriterLock lock(&mutex_);
  std::unique_ptr<RequestLimiter>& slot =
      limiters_.at(static_cast<size_t>(context_id));
  if (slot == nullptr) {
    const auto buffers = static_cast<int32_t>(std::clamp<unsigned int>(
        rdma_flags::MaxReceiveVerbsPerTarget().Get(), 1, 1u << 20));
    slot = std::make_unique<RequestLimiter>(
        server_, verbs_contexts_->GetContext(context_id)->pd(), buffers, key,
        context_id, blocked_count_ > 0);
  }
  return slot.get();
}

void AdmissionKeyRequestLimiters::SetBlocked(bool blocked) {
  WriterLock lock(&mutex_);
  if (blocked) {
    if (blocked_count_++ == 0) {
      for (auto& limiter : limiters_) {
        if (limiter != nullptr) limiter->Block();
      }
    }
    return;
  }
  VN_CHECK(blocked_count_ > 0) << "unblocked more often than blocked";
  if (blocked_count_-- == 1) {
    for (auto& limiter : limiters_) {
      if (limiter != nullptr) limiter->Unblock();
    }
  }
}

// ---------------------------------------------------------------------------
// QueuePairServer

QueuePairServer::QueuePairServer(VerbsContexts* verbs_contexts,
                                 CompletionHandler* completion_handler,
                                 QueuePairRepository* repository)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(completion_handler),
      repository_(repository),
      admission_map_(DefaultStripeLockCount()) {}

QueuePairServer::~QueuePairServer() {
  {
    ReaderLock lock(&mutex_);
    VN_CHECK(state_ == State::SHUTDOWN_COMPLETE);
  }
  repository_->Clear();
  admission_map_.Clear();
}

void QueuePairServer::SetRequestHandler(RequestHandler handler) {
  request_handler_ = std::move(handler);
}

void QueuePairServer::HandleRequest(QueuePair* queue_pair,
                                    const BufferView& header,
                                    const BufferView& message,
                                    const BufferView& data, int64_t size,
                                    bool has_shard_id, int64_t shard_id) {
  request_handler_(queue_pair, header, message, data, size, has_shard_id,
                   shard_id);
}

std::shared_ptr<AdmissionKeyRequestLimiters> QueuePairServer::GetLimiters(
    const AdmissionKey& key) {
  std::shared_ptr<AdmissionKeyRequestLimiters> limiters;
  admission_map_.Find(key, &limiters);
  return limiters;
}

pbrpc::QueuePairAddress QueuePairServer::AcceptConnection(
    const pbrpc::QueuePairAddress& peer, const IpAddress& peer_ip,
    const AdmissionKey& key, const pbrpc::QosSettings& qos, int* context_id) {
  ReaderLock lock(&mutex_);
  if (state_ != State::ACTIVE) {
    VN_LOG(kLogInfo) << "not accepting connection from "
                     << QueuePair::AddressToString(peer)
                     << " because server is no longer active";
    return pbrpc::QueuePairAddress();
  }
  const int id = verbs_contexts_->GetContextIdForRemoteAddress(peer_ip);
  std::shared_ptr<AdmissionKeyRequestLimiters> limiters;
  admission_map_.CreateAndOrUpdateWithShared(key, nullptr, &limiters, this,
                                             verbs_contexts_);
  RequestLimiter* limiter = limiters->GetOrCreate(key, id);
  ibv_cq* completion_queue = completion_handler_->GetCompletionQueue(id);
  VerbsContext* context = verbs_contexts_->GetContext(id);
  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateForServer(
      limiter, context, completion_queue, limiter->srq(), key.target,
      key.is_fifo,
      QosSettings(qos.ib_traffic_class(), qos.ib_service_level(),
                  qos.roce_dscp()));
  if (queue_pair == nullptr) return pbrpc::QueuePairAddress();
  repository_->Add(queue_pair);
  const QueuePair::ConnectResult result = queue_pair->Connect(peer, 0);
  pbrpc::QueuePairAddress own;
  if (result == QueuePair::SUCCESS || result == QueuePair::SUPERSEDED) {
    own = queue_pair->GetAddress();
  }
  if (own.ByteSizeLong() > 0) {
    VN_CHECK(result == QueuePair::SUCCESS)
        << "connect_result == QueuePair::ConnectResult::SUCCESS";
    *context_id = id;
    return own;
  }
  repository_->Remove(queue_pair->GetVerbsContextId(),
                      queue_pair->GetQueuePairNumber());
  queue_pair->Close(false);
  VN_CHECK(queue_pair->IsFullyClosed()) << "queue_pair->IsFullyClosed()";
  return pbrpc::QueuePairAddress();
}

void QueuePairServer::InitiateShutdown() {
  WriterLock lock(&mutex_);
  VN_CHECK(state_ == State::ACTIVE);
  state_ = State::IN_SHUTDOWN;
  repository_->CloseAllQueuePairs();
}

bool QueuePairServer::CheckShutdownComplete() {
  WriterLock lock(&mutex_);
  VN_CHECK(state_ == State::IN_SHUTDOWN);
  if (!repository_->empty()) return false;
  VN_LOG(kLogInfo)
      << "QueuePairServer has no more queue pairs, shutdown complete";
  state_ = State::SHUTDOWN_COMPLETE;
  return true;
}

std::string QueuePairServer::DescribeQueuePair(int context_id,
                                               uint32_t qp_num) {
  std::shared_ptr<QueuePair> queue_pair =
      repository_->GetQueuePair(context_id, qp_num);
  if (queue_pair == nullptr) return "UNKNOWN/DELETED";
  return queue_pair->ToString();
}

}  // namespace varnelo
