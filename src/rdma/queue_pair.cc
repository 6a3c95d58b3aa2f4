// Copyright the libvarnelo authors.

#include "rdma/queue_pair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/hex_dump.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/global_id.h"
#include "time/clock.h"

namespace varnelo {
namespace {

constexpr uint32_t kMaxDestRdAtomic = 16;
constexpr uint32_t kMinRnrTimer = 15;
constexpr uint32_t kLocalAckTimeout = 12;
constexpr uint32_t kRnrRetryForever = 7;

std::atomic<int64_t> flow_label_counter{0};

int64_t NowCoarse() { return Clock::Get()->SteadyCoarseNanos(); }

int BacklogStripes() { return 10 * GetNumberOfUsableCpus(); }

const char* VerbsStateName(int state) {
  switch (state) {
    case IBV_QPS_RESET:
      return "RESET";
    case IBV_QPS_INIT:
      return "INIT";
    case IBV_QPS_RTR:
      return "RTR";
    case IBV_QPS_RTS:
      return "RTS";
    case IBV_QPS_SQD:
      return "SQD";
    case IBV_QPS_SQE:
      return "SQE";
    case IBV_QPS_ERR:
      return "ERR";
  }
  return "unknown";
}

}  // namespace

int64_t QueuePair::UnwrapPacketId(uint32_t packet_id, int64_t reference) {
  // Packet ids run 1 .. 2^32 - 1 and start again at 1: the k-th message of
  // a lifetime has id ((k - 1) mod P) + 1. The messages in flight are few,
  // so the k nearest to the highest one seen is the right one.
  constexpr int64_t kPeriod = (int64_t{1} << 32) - 1;
  const int64_t p = packet_id;
  const int64_t base = reference < p ? 0 : (reference - p) / kPeriod;
  int64_t best = p + base * kPeriod;
  for (int64_t w : {base - 1, base + 1}) {
    const int64_t candidate = p + w * kPeriod;
    if (candidate >= 1 &&
        std::llabs(candidate - reference) < std::llabs(best - reference)) {
      best = candidate;
    }
  }
  return best;
}

const char* QueuePair::StateName(State state) {
  switch (state) {
    case State::INIT:
      return "INIT";
    case State::DRAIN_FOR_RESET:
      return "DRAIN_FOR_RESET";
    case State::DRAIN_FOR_CLOSE:
      return "DRAIN_FOR_CLOSE";
    case State::CLOSED:
      return "CLOSED";
    case State::CONNECTED:
      return "CONNECTED";
    case State::NOT_CONNECTED:
      return "NOT_CONNECTED";
  }
  return "unknown";
}

std::string QueuePair::AddressToString(const pbrpc::QueuePairAddress& address) {
  std::string text = "QueuePairAddress(";
  if (address.has_qpn()) text += "qp_num=" + std::to_string(address.qpn());
  if (address.has_gid()) {
    text += address.gid().size() == GlobalId::kSize
                ? " gid=" + GlobalId(address.gid().data()).ToString()
                : std::string(" gid=invalid");
  }
  if (address.has_lid()) text += " lid=" + std::to_string(address.lid());
  if (address.has_psn()) text += " psn= " + std::to_string(address.psn());
  return text + ")";
}

ibv_qp* QueuePair::CreateVerbsQueuePair(VerbsContext* verbs_context, ibv_cq* cq,
                                        ibv_srq* srq) {
  ibv_qp_init_attr attributes{};
  attributes.send_cq = cq;
  attributes.recv_cq = cq;
  attributes.srq = srq;
  attributes.cap.max_send_wr = kSendVerbQueueLimit;
  attributes.cap.max_recv_wr =
      static_cast<uint32_t>(rdma_flags::RxDepth().Get());
  attributes.cap.max_send_sge = kMaxSendScatterGatherElements;
  attributes.cap.max_recv_sge = 1;
  attributes.cap.max_inline_data = rdma_flags::MaxInlineData().Get();
  attributes.qp_type = IBV_QPT_RC;
  attributes.sq_sig_all = 0;
  errno = 0;
  ibv_qp* qp = IbVerbs::Get()->ibv_create_qp(verbs_context->pd(), &attributes);
  if (qp == nullptr) {
    VN_LOG(kLogError) << "Could not create QP: " << ErrnoToString(errno);
    return nullptr;
  }
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = static_cast<uint8_t>(verbs_context->ib_port());
  attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
  const int result = IbVerbs::Get()->ibv_modify_qp(
      qp, &attr,
      IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  if (result != 0) {
    VN_LOG(kLogError) << "qp=" << qp->qp_num
                      << ": Failed to modify QP to INIT: "
                      << ErrnoToString(result);
    if (IbVerbs::Get()->ibv_destroy_qp(qp) != 0) {
      VN_LOG(kLogError) << "qp=" << qp->qp_num
                        << ": Failed to destroy qp in error path";
    }
    return nullptr;
  }
  return qp;
}

std::shared_ptr<QueuePair> QueuePair::CreateForClient(
    VerbsContext* verbs_context, ibv_cq* completion_queue,
    const std::string& target, bool is_fifo, const QosSettings& qos) {
  ibv_qp* qp = CreateVerbsQueuePair(verbs_context, completion_queue, nullptr);
  if (qp == nullptr) return nullptr;
  return std::shared_ptr<QueuePair>(
      new QueuePair(qp, verbs_context, nullptr, target, "", is_fifo, qos));
}

std::shared_ptr<QueuePair> QueuePair::CreateForServer(
    QueuePairServerCallbacks* server, VerbsContext* verbs_context,
    ibv_cq* completion_queue, ibv_srq* shared_receive_queue,
    const std::string& rpc_target, bool is_fifo, const QosSettings& qos) {
  ibv_qp* qp = CreateVerbsQueuePair(verbs_context, completion_queue,
                                    shared_receive_queue);
  if (qp == nullptr) return nullptr;
  std::shared_ptr<QueuePair> queue_pair(
      new QueuePair(qp, verbs_context, server, "", rpc_target, is_fifo, qos));
  {
    WriterLock lock(&queue_pair->mutex_);
    queue_pair->local_psn_ = DrawRdmaRandom() & 0xffffff;
  }
  return queue_pair;
}

QueuePair::QueuePair(ibv_qp* qp, VerbsContext* verbs_context,
                     QueuePairServerCallbacks* server, std::string remote_name,
                     std::string local_name, bool is_fifo,
                     const QosSettings& qos)
    : qp_(qp),
      verbs_context_(verbs_context),
      last_send_time_(NowCoarse()),
      server_(server),
      remote_name_(remote_name),
      local_name_(std::move(local_name)),
      peer_name_(server != nullptr ? "TODO/clientsIporso" : remote_name),
      qos_settings_(qos),
      is_fifo_(is_fifo),
      send_verb_queue_(kSendVerbQueueLimit, BacklogStripes(),
                       [this](SendVerbQueueEntry entry) {
                         PostSendEntry(std::move(entry));
                       }),
      rdma_read_queue_(kRdmaReadQueueLimit, BacklogStripes(),
                       [this](RdmaReadEntry entry) { PostRdmaRead(entry); }),
      ack_id_queue_(static_cast<int32_t>(AckId::kNumAckIds), BacklogStripes(),
                    [this](std::unique_ptr<SendMessageContext> message) {
                      SendVerbQueueEntry entry;
                      entry.message = std::move(message);
                      send_verb_queue_.Post(std::move(entry));
                    }),
      metrics_(server != nullptr ? &QueuePairMetrics::Server()
                                 : &QueuePairMetrics::Client()),
      generation_(this) {
  metrics_->queue_pairs.IncrementBy(1);
  const FlowLabelConfig& flow = verbs_context_->flow_label();
  if (flow.mode == FlowLabelConfig::RANDOM) {
    // The flow label field of the routing header has 20 bits.
    flow_label_ = DrawRdmaRandom() & 0xfffff;
  } else if (flow.mode == FlowLabelConfig::LIST && !flow.labels.empty()) {
    const uint64_t index =
        static_cast<uint64_t>(flow_label_counter.fetch_add(1));
    flow_label_ = flow.labels[index % flow.labels.size()] & 0xfffff;
  }
}

QueuePair::~QueuePair() {
  metrics_->queue_pairs.IncrementBy(-1);
  {
    ReaderLock lock(&mutex_);
    VN_CHECK(state_ == State::CLOSED);
  }
  errno = 0;
  VN_CHECK(IbVerbs::Get()->ibv_destroy_qp(qp_) == 0)
      << ": " << ErrnoToString(errno);
}

bool QueuePair::IsFullyClosed() {
  ReaderLock lock(&mutex_);
  return state_ == State::CLOSED;
}

QueuePair::State QueuePair::state() {
  ReaderLock lock(&mutex_);
  return state_;
}

pbrpc::QueuePairAddress QueuePair::GetAddress() const {
  ibv_port_attr portinfo;
  VN_CHECK(
      IbVerbs::Get()->QueryPort(verbs_context_->context(),
                                static_cast<uint8_t>(verbs_context_->ib_port()),
                                &portinfo) == 0);
  pbrpc::QueuePairAddress address;
  if (portinfo.link_layer == IBV_LINK_LAYER_ETHERNET || portinfo.lid != 0) {
    ibv_gid gid{};
    if (IbVerbs::Get()->ibv_query_gid(
            verbs_context_->context(),
            static_cast<uint8_t>(verbs_context_->ib_port()),
            verbs_context_->gid_index(), &gid) != 0) {
      VN_LOG(kLogError) << "qp=" << qp_num() << ": Can't read sgid of index "
                        << verbs_context_->gid_index();
      return address;
    }
    address.set_gid(gid.raw, sizeof(gid.raw));
    address.set_lid(portinfo.lid);
    address.set_qpn(qp_->qp_num);
    address.set_psn(local_psn_);
    return address;
  }
  VN_LOG(kLogError) << "qp=" << qp_num() << ": Couldn't get local LID";
  return address;
}

QueuePair::ConnectResult QueuePair::Connect(
    const pbrpc::QueuePairAddress& address,
    int64_t connection_reset_generation) {
  WriterLock lock(&mutex_);
  if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
    VN_LOG(kLogInfo)
        << "qp=" << qp_num()
        << " failing QueuePair::Connect because the queue pair has "
           "been closed.";
    return FAILED;
  }
  if (state_ == State::DRAIN_FOR_RESET) return SUPERSEDED;
  VN_CHECK(connection_reset_generation <= generation_.generation_id());
  if (connection_reset_generation < generation_.generation_id())
    return SUPERSEDED;
  VN_CHECK(state_ == State::INIT) << static_cast<int>(state_);
  // The peer's address comes from the peer.
  if (!address.has_qpn() || !address.has_psn() || !address.has_lid() ||
      address.gid().size() != GlobalId::kSize) {
    VN_LOG(kLogError)
        << "qp=" << qp_num()
        << ": Could not connect queue pair: unusable peer address ["
        << AddressToString(address) << "]";
    state_ = State::NOT_CONNECTED;
    return FAILED;
  }
  const bool ethernet = verbs_context_->link_layer() == IBV_LINK_LAYER_ETHERNET;
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTR;
  attr.path_mtu = static_cast<ibv_mtu>(verbs_context_->mtu());
  attr.dest_qp_num = address.qpn();
  attr.rq_psn = address.psn() & 0xffffff;
  attr.max_dest_rd_atomic = kMaxDestRdAtomic;
  attr.min_rnr_timer = kMinRnrTimer;
  attr.ah_attr.dlid = static_cast<uint16_t>(address.lid());
  attr.ah_attr.port_num = static_cast<uint8_t>(verbs_context_->ib_port());
  attr.ah_attr.sl =
      ethernet ? 0 : static_cast<uint8_t>(qos_settings_.ib_service_level());
  const auto* gid = reinterpret_cast<const uint8_t*>(address.gid().data());
  bool global = false;
  for (int i = 8; i < 16; ++i) global |= gid[i] != 0;
  if (global) {
    attr.ah_attr.is_global = 1;
    std::memcpy(attr.ah_attr.grh.dgid.raw, gid, 16);
    attr.ah_attr.grh.flow_label = flow_label_;
    attr.ah_attr.grh.sgid_index =
        static_cast<uint8_t>(verbs_context_->gid_index());
    attr.ah_attr.grh.hop_limit =
        static_cast<uint8_t>(rdma_flags::HopLimit().Get());
    attr.ah_attr.grh.traffic_class =
        ethernet ? static_cast<uint8_t>(qos_settings_.roce_dscp() * 4)
                 : static_cast<uint8_t>(qos_settings_.ib_traffic_class());
  }
  int result = IbVerbs::Get()->ibv_modify_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
          IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
  if (result != 0) {
    VN_LOG(kLogError)
        << "qp=" << qp_num()
        << ": Could not connect queue pair: failed to modify QP to "
           "RTR: "
        << ErrnoToString(result) << " for [" << AddressToString(address) << "] "
        << ToStringUnmutexed();
    state_ = State::NOT_CONNECTED;
    return FAILED;
  }
  attr = ibv_qp_attr{};
  attr.qp_state = IBV_QPS_RTS;
  attr.sq_psn = local_psn_;
  attr.timeout = kLocalAckTimeout;
  attr.retry_cnt = static_cast<uint8_t>(rdma_flags::NoAnswerRetries().Get());
  attr.rnr_retry = kRnrRetryForever;
  attr.max_rd_atomic = kMaxDestRdAtomic;
  result = IbVerbs::Get()->ibv_modify_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
          IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
  if (result != 0) {
    VN_LOG(kLogError)
        << "qp=" << qp_num()
        << ": Could not connect queue pair: failed to modify QP to "
           "RTS: "
        << ErrnoToString(result);
    state_ = State::NOT_CONNECTED;
    return FAILED;
  }
  remote_address_ = address;
  state_ = State::CONNECTED;
  if (!IsServer()) {
    for (ClientReceiveSlot& slot : *generation_.client_receive_slots()) {
      if (!PostClientReceive(&slot)) {
        VN_LOG(kLogError) << "qp=" << qp_num()
                          << ": could not post initial client-side receive";
      }
    }
  }
  return SUCCESS;
}

std::string QueuePair::ToString() {
  ReaderLock lock(&mutex_);
  return ToStringUnmutexed();
}

std::string QueuePair::ToStringUnmutexed() {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  const int result = IbVerbs::Get()->ibv_query_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT |
          IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_SQ_PSN |
          IBV_QP_DEST_QPN,
      &init);
  if (result != 0) {
    VN_LOG(kLogError) << "qp=" << qp_num()
                      << ": Failed to query QP: " << ErrnoToString(result);
    return "Error: qp=" + std::to_string(qp_num()) + ": " +
           ErrnoToString(result);
  }
  std::ostringstream text;
  text << "qp=" << qp_num() << " type=" << (IsServer() ? "server" : "client")
       << " state=" << VerbsStateName(attr.qp_state) << " " << remote_name_
       << " (" << AddressToString(remote_address_) << " qp=" << attr.dest_qp_num
       << " psn=" << attr.rq_psn << ") <-" << local_name_ << " ("
       << AddressToString(GetAddress()) << " psn=" << attr.sq_psn
       << "), qos_settings=" << qos_settings_.ToString()
       << ", flow_label=" << flow_label_
       << ", current generation: " << generation_.ToString()
       << ", latest packet id: " << next_packet_id_.load()
       << ", send verb queue (" << send_verb_queue_.ToString() << ")"
       << ", rdma read queue (" << rdma_read_queue_.ToString() << ")";
  if (IsServer()) text << " (" << server_->ToString() << ")";
  text << ", last message sent: "
       << (NowCoarse() - last_send_time_.load()) / 1000000000 << " secs ago";
  return text.str();
}

void QueuePair::HandleMessageCompletion(WorkRequestId id, ibv_wc_status status,
                                        ibv_wc_opcode opcode,
                                        int64_t immediate_data,
                                        uint32_t byte_count) {
  using Type = WorkRequestId::Type;
  const Type type = id.GetType();
  if (status == IBV_WC_SUCCESS) {
    switch (type) {
      case Type::SEND_MESSAGE_WITHOUT_RDMA:
      case Type::SEND_MESSAGE_WITH_RDMA:
      case Type::SEND_ACK_OR_KEEPALIVE:
        VN_CHECK(opcode == IBV_WC_SEND);
        break;
      case Type::SERVER_RECEIVE:
      case Type::CLIENT_RECEIVE:
        VN_CHECK(opcode == IBV_WC_RECV || opcode == IBV_WC_RECV_RDMA_WITH_IMM);
        break;
      case Type::RDMA_DATA_READ:
      case Type::RDMA_EXTENDED_PARTS_TABLE_READ:
        VN_CHECK(opcode == IBV_WC_RDMA_READ);
        break;
      case Type::UNINITIALIZED:
        break;
    }
  }
  switch (type) {
    case Type::SEND_MESSAGE_WITHOUT_RDMA:
      HandleSendMessageCompletion(id, status);
      return;
    case Type::SEND_MESSAGE_WITH_RDMA:
    case Type::SEND_ACK_OR_KEEPALIVE:
      HandleSendCompletion(id, status);
      return;
    case Type::SERVER_RECEIVE:
      HandleServerReceiveCompletion(id, status, immediate_data, byte_count);
      return;
    case Type::CLIENT_RECEIVE:
      HandleClientReceiveCompletion(id, status, immediate_data, byte_count);
      return;
    case Type::RDMA_DATA_READ:
    case Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      HandleRdmaReadCompletion(id, status);
      return;
    case Type::UNINITIALIZED:
      break;
  }
  VN_LOG(kLogEmergency) << "qp=" << qp_num()
                        << ": Completed work request of uninitialized type";
}

void QueuePair::HandleSendMessageCompletion(WorkRequestId id,
                                            ibv_wc_status status) {
  std::unique_ptr<SendMessageContext> context(id.GetSendMessageContext());
  QueuePairGeneration* generation = context->GetQueuePairGeneration();
  const int64_t g = generation->generation_id();
  if (status != IBV_WC_SUCCESS) {
    context->Fail(std::string("Received ") +
                      IbVerbs::Get()->ibv_wc_status_str(status) + " for wr " +
                      id.ToString() + " qp=" + std::to_string(qp_num()),
                  g);
    HandleError(id, status, g);
  } else {
    last_send_time_ = NowCoarse();
    context->Complete(g);
  }
  context.reset();
  generation->Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  send_verb_queue_.HandOn();
}

void QueuePair::HandleSendCompletion(WorkRequestId id, ibv_wc_status status) {
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, generation_.generation_id());
  } else {
    last_send_time_ = NowCoarse();
  }
  generation_.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  send_verb_queue_.HandOn();
}

void QueuePair::HandleError(WorkRequestId id, ibv_wc_status status,
                            int64_t generation) {
  const char* status_text = IbVerbs::Get()->ibv_wc_status_str(status);
  if (status == IBV_WC_RETRY_EXC_ERR) {
    if (id.IsKeepAlive()) {
      VN_CHECK(IsServer());
      SetToErrorState();
      return;
    }
    VN_LOG(kLogWarning) << "qp=" << qp_num()
                        << ": Transport Retry Counter Exceeded"
                        << " (" << rdma_flags::NoAnswerRetries().Get()
                        << " retries)"
                        << " for wr_id=" << id.ToString()
                        << ", closing queue pair " << ToString();
    metrics_->retry_counter_errors.Increment();
  } else if (status == IBV_WC_WR_FLUSH_ERR) {
    metrics_->flushed_errors.Increment();
    return;
  } else {
    VN_CHECK(status != IBV_WC_SUCCESS);
    metrics_->unknown_errors.Increment();
    VN_LOG(kLogError) << "qp=" << qp_num() << ": unexpected completion on"
                      << " wr_id=" << id.ToString() << " with status 0x"
                      << std::hex << static_cast<int>(status) << std::dec
                      << " (" << status_text << ")"
                      << " for " << ToString();
  }
  ReportErrorToTransport(std::string("Received ") + status_text + " for wr " +
                             id.ToString() + " qp=" + std::to_string(qp_num()),
                         generation);
}

void QueuePair::ReportErrorToTransport(const std::string& text,
                                       int64_t generation) {
  QueuePairTransportCallbacks* transport = transport_.load();
  if (IsServer() || transport == nullptr) {
    SetToErrorState();
    return;
  }
  transport->HandleReceivedMessage(
      rpc::TransportInterface::FAILED, text, BufferView(), BufferView(),
      BufferView(), generation, rpc::TransportInterface::NO_RESPONSE_NUMBER);
}

void QueuePair::SetToErrorState() {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_ERR;
  const int result = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
  VN_CHECK(result == 0) << "qp=" << qp_num() << ": Failed to modify QP to ERR: "
                        << ErrnoToString(result);
}

ibv_qp_state QueuePair::GetQueuePairState() {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  const int result =
      IbVerbs::Get()->ibv_query_qp(qp_, &attr, IBV_QP_STATE, &init);
  if (result != 0) {
    VN_LOG(kLogError) << "qp=" << qp_num()
                      << ": Failed to query QP: " << ErrnoToString(result);
    return IBV_QPS_ERR;
  }
  return attr.qp_state;
}

void QueuePair::Close(bool allow_already_closed) {
  {
    WriterLock lock(&mutex_);
    switch (state_) {
      case State::INIT:
      case State::CONNECTED:
      case State::NOT_CONNECTED:
        state_ = State::DRAIN_FOR_CLOSE;
        SetToErrorState();
        break;
      case State::DRAIN_FOR_RESET:
        VN_CHECK(!IsServer());
        state_ = State::DRAIN_FOR_CLOSE;
        return;
      case State::DRAIN_FOR_CLOSE:
      case State::CLOSED:
        VN_CHECK(allow_already_closed)
            << "qp=" << qp_num()
            << ": Close() called on already closed queue pair";
        return;
    }
  }
  generation_.StartDrain();
}

void QueuePair::Reset(int64_t* connection_reset_generation) {
  {
    WriterLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      VN_LOG(kLogWarning) << "qp=" << qp_num()
                          << " Discarding Reset() after Close()";
      return;
    }
    *connection_reset_generation = generation_.NextGenerationId();
    VN_CHECK(state_ == State::INIT || state_ == State::NOT_CONNECTED ||
             state_ == State::CONNECTED)
        << "qp=" << qp_num() << ": Invalid state at Reset "
        << StateName(state_);
    state_ = State::DRAIN_FOR_RESET;
    SetToErrorState();
  }
  generation_.StartDrain();
}

void QueuePair::ModifyToInit(bool /*fatal*/) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RESET;
  int result = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
  VN_CHECK(result == 0) << "qp=" << qp_num() << "Failed to modify QP to RESET: "
                        << ErrnoToString(result);
  attr = ibv_qp_attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = static_cast<uint8_t>(verbs_context_->ib_port());
  attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
  result = IbVerbs::Get()->ibv_modify_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  VN_CHECK(result == 0) << "qp=" << qp_num() << "Failed to modify QP to INIT: "
                        << ErrnoToString(result);
}

void QueuePair::NotifyDrainComplete() {
  const int64_t ended = generation_.generation_id();
  // The messages waiting for an acknowledgement id go first: failing them
  // one by one through the hand-over would nest once per waiting message.
  ack_id_queue_.CancelBacklogged(
      [ended](std::unique_ptr<SendMessageContext> message) {
        VN_CHECK(message != nullptr);
        message->Fail("Canceled while in queue for ACK ID limit", ended);
      });
  multi_part_registry_.RemoveAll(
      [this, ended](std::unique_ptr<SendMessageContext> context) {
        context->Fail(
            "Request was waiting for ACK when QueuePair Generation ended",
            ended);
        context.reset();
        ack_id_queue_.HandOn();
        generation_.UnregisterNonOwning(
            QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
      });
  send_verb_queue_.CancelBacklogged([this, ended](SendVerbQueueEntry entry) {
    if (entry.message == nullptr) return;
    const bool with_rdma = entry.message->HasRdmaParts();
    entry.message->Fail("Canceled while in queue for PostSend", ended);
    entry.message.reset();
    if (with_rdma) ack_id_queue_.HandOn();
  });
  rdma_read_queue_.CancelBacklogged([](RdmaReadEntry) {});
  ack_id_queue_.CancelBacklogged(
      [ended](std::unique_ptr<SendMessageContext> message) {
        VN_CHECK(message != nullptr);
        message->Fail("Canceled while in queue for ACK ID limit", ended);
      });
  State previous;
  {
    WriterLock lock(&mutex_);
    previous = state_;
    VN_CHECK(state_ == State::DRAIN_FOR_CLOSE ||
             state_ == State::DRAIN_FOR_RESET)
        << "qp=" << qp_num()
        << ": Invalid state at NotifyDrainComplete:" << StateName(state_);
    if (state_ == State::DRAIN_FOR_CLOSE) {
      state_ = State::CLOSED;
    } else {
      ModifyToInit(true);
      message_sorter_.Reset();
      highest_sequence_ = 0;
      delivered_sequence_ = 0;
      generation_.StartNextGeneration();
      next_packet_id_.exchange(1);
      generation_.Register(
          QueuePairGeneration::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
      state_ = State::INIT;
    }
  }
  if (previous == State::DRAIN_FOR_CLOSE) {
    QueuePairTransportCallbacks* transport = transport_.load();
    if (!IsServer() && transport != nullptr) transport->CloseComplete();
    return;
  }
  VN_CHECK(!IsServer());
  if (QueuePairTransportCallbacks* transport = transport_.load()) {
    transport->ResetComplete();
  }
  generation_.Unregister(
      QueuePairGeneration::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
}

}  // namespace varnelo
