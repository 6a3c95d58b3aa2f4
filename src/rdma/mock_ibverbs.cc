// Copyright the libvarnelo authors.

#include "rdma/mock_ibverbs.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/no_destructor.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

constexpr int kTestPort = 1;
constexpr int kTestGidIndex = 3;

struct FakeContext {
  // First, so that the verbs context's address is the FakeContext's.
  ibv_context context{};
  std::unique_ptr<ibv_comp_channel> completion_channel_;
  std::unique_ptr<ibv_cq> completion_queue_;
  std::unique_ptr<ibv_srq> shared_receive_queue_;
  std::vector<ibv_wc> completions;
  int64_t poll_position = 0;
  int32_t armed = 0;
  bool event_pending = false;
  int32_t num_events_got_ = 0;
};

struct FakeQueuePair {
  ibv_qp qp_{};
  ibv_qp_init_attr init_attributes{};
};

struct ProviderState {
  Mutex mutex;
  std::unordered_map<uint32_t, std::unique_ptr<FakeQueuePair>> queue_pairs_;
  uint32_t next_qp_num = 1;
  uint8_t byte_sum = 0;
};

ProviderState& State() {
  static NoDestructor<ProviderState> state;
  return *state;
}

FakeContext* Fake(ibv_context* context) {
  VN_CHECK(context != nullptr);
  return reinterpret_cast<FakeContext*>(context);
}

int DoPollCq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  VN_CHECK(cq != nullptr);
  VN_CHECK(cq->context != nullptr);
  FakeContext* fake_context = Fake(cq->context);
  MutexLock lock(&State().mutex);
  VN_CHECK(cq == fake_context->completion_queue_.get());
  const int64_t waiting =
      static_cast<int64_t>(fake_context->completions.size()) -
      fake_context->poll_position;
  const int n = static_cast<int>(std::min<int64_t>(num_entries, waiting));
  for (int i = 0; i < n; ++i) {
    wc[i] = fake_context->completions[fake_context->poll_position + i];
  }
  fake_context->poll_position += n;
  return n;
}

int DoReqNotifyCq(ibv_cq* cq, int solicited_only) {
  VN_CHECK(cq != nullptr);
  FakeContext* fake_context = Fake(cq->context);
  MutexLock lock(&State().mutex);
  VN_CHECK(solicited_only == 0) << "solicited_only is not implemented";
  ++fake_context->armed;
  return 0;
}

int DoGetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  VN_CHECK(channel != nullptr);
  VN_CHECK(channel->context != nullptr);
  FakeContext* fake_context = Fake(channel->context);
  MutexLock lock(&State().mutex);
  VN_CHECK(channel == fake_context->completion_channel_.get());
  VN_CHECK(fake_context->completion_queue_ != nullptr);
  const bool waiting = fake_context->poll_position <
                       static_cast<int64_t>(fake_context->completions.size());
  if (!waiting || fake_context->armed <= 0 || !fake_context->event_pending) {
    return -1;
  }
  *cq = fake_context->completion_queue_.get();
  *cq_context = (*cq)->cq_context;
  ++fake_context->num_events_got_;
  --fake_context->armed;
  fake_context->event_pending = false;
  int64_t value = 0;
  const ssize_t read_result = ::read(channel->fd, &value, sizeof(value));
  VN_CHECK(read_result == sizeof(int64_t));
  VN_CHECK(value == 1) << "num_events == 1";
  return 0;
}

void DoAckCqEvents(ibv_cq* cq, unsigned int nevents) {
  VN_CHECK(cq != nullptr);
  FakeContext* fake_context = Fake(cq->context);
  MutexLock lock(&State().mutex);
  VN_CHECK(cq == fake_context->completion_queue_.get());
  fake_context->num_events_got_ -= static_cast<int32_t>(nevents);
  VN_CHECK(fake_context->num_events_got_ >= 0)
      << "More events acknowledged that the user got: "
      << fake_context->num_events_got_;
}

int DoModifyQp(ibv_qp* qp, ibv_qp_attr* attributes, int mask) {
  if ((mask & IBV_QP_STATE) != 0) qp->state = attributes->qp_state;
  return 0;
}

int DoQueryGid(ibv_context* context, uint8_t port_num, int index,
               ibv_gid* gid) {
  VN_CHECK(context != nullptr);
  VN_CHECK(port_num == kTestPort) << "port_num == VerbsContext::TEST_PORT";
  VN_CHECK(index == kTestGidIndex) << "index == VerbsContext::TEST_GID_INDEX";
  std::memcpy(gid->raw, kSimulatedGid, sizeof(gid->raw));
  return 0;
}

ibv_comp_channel* DoCreateCompChannel(ibv_context* context) {
  FakeContext* fake_context = Fake(context);
  VN_CHECK(fake_context->completion_channel_ == nullptr)
      << "More than one fake completion channel per context is not implemented";
  auto channel = std::make_unique<ibv_comp_channel>();
  channel->context = context;
  channel->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  VN_CHECK(channel->fd >= 0);
  channel->refcnt = 0;
  fake_context->completion_channel_ = std::move(channel);
  return fake_context->completion_channel_.get();
}

int DoDestroyCompChannel(ibv_comp_channel* channel) {
  VN_CHECK(channel != nullptr);
  VN_CHECK(channel->context != nullptr);
  FakeContext* fake_context = Fake(channel->context);
  VN_CHECK(channel == fake_context->completion_channel_.get());
  VN_CHECK(channel->refcnt == 0)
      << "Fake completion channel destroyed while reference count is non-zero";
  ::close(channel->fd);
  fake_context->completion_channel_.reset();
  return 0;
}

int DoCloseDevice(ibv_context* context) {
  FakeContext* fake_context = Fake(context);
  if (fake_context->completion_channel_ != nullptr) {
    ::close(fake_context->completion_channel_->fd);
  }
  delete fake_context;
  return 0;
}

ibv_pd* DoAllocPd(ibv_context* context) {
  VN_CHECK(context != nullptr);
  auto* pd = new ibv_pd{};
  pd->context = context;
  return pd;
}

int DoDeallocPd(ibv_pd* pd) {
  VN_CHECK(pd != nullptr);
  delete pd;
  return 0;
}

ibv_cq* DoCreateCq(ibv_context* context, int cqe, void* cq_context,
                   ibv_comp_channel* channel, int /*comp_vector*/) {
  FakeContext* fake_context = Fake(context);
  MutexLock lock(&State().mutex);
  VN_CHECK(fake_context->completion_queue_ == nullptr)
      << "More than one fake completion queue is not implemented";
  VN_CHECK(channel == fake_context->completion_channel_.get());
  auto cq = std::make_unique<ibv_cq>();
  cq->context = context;
  cq->channel = channel;
  cq->cq_context = cq_context;
  cq->cqe = cqe;
  if (channel != nullptr) ++channel->refcnt;
  fake_context->completions.clear();
  fake_context->poll_position = 0;
  fake_context->armed = 0;
  fake_context->num_events_got_ = 0;
  fake_context->completion_queue_ = std::move(cq);
  return fake_context->completion_queue_.get();
}

int DoDestroyCq(ibv_cq* cq) {
  VN_CHECK(cq != nullptr);
  VN_CHECK(cq->context != nullptr);
  FakeContext* fake_context = Fake(cq->context);
  {
    MutexLock lock(&State().mutex);
    VN_CHECK(fake_context->num_events_got_ == 0)
        << "Not all events were acknowledged at ibv_destroy_cq. Real ibverbs "
           "may hang in this case";
  }
  VN_CHECK(cq == fake_context->completion_queue_.get());
  if (cq->channel != nullptr) --cq->channel->refcnt;
  fake_context->completion_queue_.reset();
  return 0;
}

ibv_qp* DoCreateQp(ibv_pd* pd, ibv_qp_init_attr* attributes) {
  VN_CHECK(pd != nullptr);
  VN_CHECK(pd->context != nullptr);
  MutexLock lock(&State().mutex);
  const uint32_t number = State().next_qp_num++;
  auto queue_pair = std::make_unique<FakeQueuePair>();
  queue_pair->qp_.context = pd->context;
  queue_pair->qp_.pd = pd;
  queue_pair->qp_.qp_num = number;
  queue_pair->qp_.state = IBV_QPS_UNKNOWN;
  queue_pair->qp_.qp_type = attributes->qp_type;
  queue_pair->qp_.qp_context = attributes->qp_context;
  queue_pair->init_attributes = *attributes;
  ibv_qp* qp = &queue_pair->qp_;
  State().queue_pairs_[number] = std::move(queue_pair);
  return qp;
}

int DoQueryQp(ibv_qp* qp, ibv_qp_attr* attributes, int mask,
              ibv_qp_init_attr* init_attributes) {
  std::memset(attributes, 0, sizeof(*attributes));
  std::memset(init_attributes, 0, sizeof(*init_attributes));
  if ((mask & IBV_QP_STATE) != 0) attributes->qp_state = qp->state;
  return 0;
}

int DoDestroyQp(ibv_qp* qp) {
  MutexLock lock(&State().mutex);
  auto iterator = State().queue_pairs_.find(qp->qp_num);
  VN_CHECK(iterator != State().queue_pairs_.end());
  State().queue_pairs_.erase(iterator);
  return 0;
}

int DoQueryPort(ibv_context* context, uint8_t /*port_num*/,
                ibv_port_attr* attributes) {
  VN_CHECK(context != nullptr);
  std::memset(attributes, 0, sizeof(*attributes));
  attributes->state = IBV_PORT_ACTIVE;
  attributes->gid_tbl_len = 3;
  attributes->lid = 1234;
  attributes->link_layer = IBV_LINK_LAYER_INFINIBAND;
  return 0;
}

ibv_mr* DoRegMr(ibv_pd* pd, void* address, size_t length, int /*access*/) {
  VN_CHECK(pd != nullptr);
  VN_CHECK(pd->context != nullptr);
  auto* mr = new ibv_mr{};
  mr->context = pd->context;
  mr->addr = address;
  mr->length = length;
  mr->handle = 123;
  mr->lkey = 789;
  mr->rkey = 456;
  MutexLock lock(&State().mutex);
  // Touches every byte as a real registration pins it.
  const auto* bytes = static_cast<const uint8_t*>(address);
  for (size_t i = 0; i < length; ++i) State().byte_sum += bytes[i];
  return mr;
}

int DoDeregMr(ibv_mr* mr) {
  VN_CHECK(mr != nullptr);
  VN_CHECK(mr->context != nullptr);
  {
    MutexLock lock(&State().mutex);
    const auto* bytes = static_cast<const uint8_t*>(mr->addr);
    for (size_t i = 0; i < mr->length; ++i) State().byte_sum += bytes[i];
  }
  delete mr;
  return 0;
}

ibv_srq* DoCreateSrq(ibv_pd* pd, ibv_srq_init_attr* attributes) {
  VN_CHECK(pd != nullptr);
  VN_CHECK(pd->context != nullptr);
  FakeContext* fake_context = Fake(pd->context);
  VN_CHECK(fake_context->shared_receive_queue_ == nullptr)
      << "More than one fake shared receive queue per context is not "
         "implemented";
  auto srq = std::make_unique<ibv_srq>();
  srq->context = pd->context;
  srq->srq_context = attributes->srq_context;
  srq->pd = pd;
  fake_context->shared_receive_queue_ = std::move(srq);
  return fake_context->shared_receive_queue_.get();
}

int DoDestroySrq(ibv_srq* srq) {
  VN_CHECK(srq != nullptr);
  VN_CHECK(srq->context != nullptr);
  FakeContext* fake_context = Fake(srq->context);
  VN_CHECK(srq == fake_context->shared_receive_queue_.get());
  fake_context->shared_receive_queue_.reset();
  return 0;
}

const char* DoWcStatusStr(ibv_wc_status status) {
  static constexpr const char* kNames[] = {
      "IBV_WC_SUCCESS",           "IBV_WC_LOC_LEN_ERR",
      "IBV_WC_LOC_QP_OP_ERR",     "IBV_WC_LOC_EEC_OP_ERR",
      "IBV_WC_LOC_PROT_ERR",      "IBV_WC_WR_FLUSH_ERR",
      "IBV_WC_MW_BIND_ERR",       "IBV_WC_BAD_RESP_ERR",
      "IBV_WC_LOC_ACCESS_ERR",    "IBV_WC_REM_INV_REQ_ERR",
      "IBV_WC_REM_ACCESS_ERR",    "IBV_WC_REM_OP_ERR",
      "IBV_WC_RETRY_EXC_ERR",     "IBV_WC_RNR_RETRY_EXC_ERR",
      "IBV_WC_LOC_RDD_VIOL_ERR",  "IBV_WC_REM_INV_RD_REQ_ERR",
      "IBV_WC_REM_ABORT_ERR",     "IBV_WC_INV_EECN_ERR",
      "IBV_WC_INV_EEC_STATE_ERR", "IBV_WC_FATAL_ERR",
      "IBV_WC_RESP_TIMEOUT_ERR",  "IBV_WC_GENERAL_ERR"};
  const auto index = static_cast<unsigned>(status);
  if (index >= sizeof(kNames) / sizeof(kNames[0])) {
    return "<unknown ibv_wc_status value>";
  }
  return kNames[index];
}

}  // namespace

void FillSimulatedIbVerbs(IbVerbs* table) {
  table->ibv_get_cq_event = DoGetCqEvent;
  table->ibv_ack_cq_events = DoAckCqEvents;
  table->ibv_modify_qp = DoModifyQp;
  table->ibv_query_gid = DoQueryGid;
  table->ibv_create_comp_channel = DoCreateCompChannel;
  table->ibv_destroy_comp_channel = DoDestroyCompChannel;
  table->ibv_close_device = DoCloseDevice;
  table->ibv_alloc_pd = DoAllocPd;
  table->ibv_dealloc_pd = DoDeallocPd;
  table->ibv_create_cq = DoCreateCq;
  table->ibv_destroy_cq = DoDestroyCq;
  table->ibv_create_qp = DoCreateQp;
  table->ibv_query_qp = DoQueryQp;
  table->ibv_destroy_qp = DoDestroyQp;
  table->ibv_query_port = DoQueryPort;
  table->ibv_reg_mr = DoRegMr;
  table->ibv_dereg_mr = DoDeregMr;
  table->ibv_create_srq = DoCreateSrq;
  table->ibv_destroy_srq = DoDestroySrq;
  table->ibv_wc_status_str = DoWcStatusStr;
}

ibv_context* CreateFakeContext() {
  auto* fake_context = new FakeContext();
  fake_context->context.ops.poll_cq = DoPollCq;
  fake_context->context.ops.req_notify_cq = DoReqNotifyCq;
  return &fake_context->context;
}

void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_check,
                        uint64_t wr_id, ibv_wc_status status,
                        ibv_wc_opcode opcode, uint32_t byte_len,
                        bool with_immediate, uint32_t immediate_data) {
  FakeContext* fake_context = Fake(context);
  MutexLock lock(&State().mutex);
  if (!skip_check) {
    VN_CHECK(State().queue_pairs_.at(qp_num)->qp_.context == context)
        << "queue_pairs_.at(qp_num)->qp_.context == context";
  }
  ibv_wc completion{};
  completion.wr_id = wr_id;
  completion.status = status;
  completion.opcode = opcode;
  completion.byte_len = byte_len;
  completion.imm_data = immediate_data;
  completion.qp_num = qp_num;
  completion.wc_flags = with_immediate ? IBV_WC_WITH_IMM : 0;
  fake_context->completions.push_back(completion);
  if (fake_context->armed > 0 && !fake_context->event_pending) {
    const int64_t one = 1;
    ibv_comp_channel* channel = fake_context->completion_channel_.get();
    VN_CHECK(channel != nullptr);
    const ssize_t write_result = ::write(channel->fd, &one, sizeof(one));
    VN_CHECK(write_result == sizeof(int64_t));
    fake_context->event_pending = true;
  }
}

ibv_qp* FindSimulatedQueuePair(uint32_t qp_num) {
  MutexLock lock(&State().mutex);
  auto iterator = State().queue_pairs_.find(qp_num);
  return iterator == State().queue_pairs_.end() ? nullptr
                                                : &iterator->second->qp_;
}

}  // namespace varnelo
