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

std::string PacketText(const uint8_t* bytes, uint32_t byte_count) {
  std::ostringstream text;
  MessageFormat header(const_cast<uint8_t*>(bytes));
  text << "id=" << (byte_count >= 7 ? header.packet_id() : 0) << ","
       << ((bytes[0] & 0xf) == 0 ? "data" : "ack")
       << ",rdma=" << header.num_rdma_parts() << "x(";
  // The header may claim more entries than were received.
  for (size_t i = 0; i < header.num_rdma_parts() &&
                     i < MessageFormat::kMaxNumRdmaEntriesInHeader &&
                     MessageFormat::kSize + (i + 1) * MessageFormatRdmaEntry::kSize <=
                         byte_count;
       ++i) {
    text << "+" << header.GetEntry(i).length << ",";
  }
  text << ")";
  return text.str();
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
    if (candidate >= 1 && std::llabs(candidate - reference) < std::llabs(best - reference)) {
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
  attributes.cap.max_recv_wr = static_cast<uint32_t>(rdma_flags::RxDepth().Get());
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
      qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  if (result != 0) {
    VN_LOG(kLogError) << "qp=" << qp->qp_num
                      << ": Failed to modify QP to INIT: " << ErrnoToString(result);
    if (IbVerbs::Get()->ibv_destroy_qp(qp) != 0) {
      VN_LOG(kLogError) << "qp=" << qp->qp_num << ": Failed to destroy qp in error path";
    }
    return nullptr;
  }
  return qp;
}

std::shared_ptr<QueuePair> QueuePair::CreateForClient(VerbsContext* verbs_context,
                                                      ibv_cq* completion_queue,
                                                      const std::string& target,
                                                      bool is_fifo,
                                                      const QosSettings& qos) {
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
                     std::string local_name, bool is_fifo, const QosSettings& qos)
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
    const uint64_t index = static_cast<uint64_t>(flow_label_counter.fetch_add(1));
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
  VN_CHECK(IbVerbs::Get()->ibv_destroy_qp(qp_) == 0) << ": " << ErrnoToString(errno);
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
  VN_CHECK(IbVerbs::Get()->QueryPort(verbs_context_->context(),
                                     static_cast<uint8_t>(verbs_context_->ib_port()),
                                     &portinfo) == 0);
  pbrpc::QueuePairAddress address;
  if (portinfo.link_layer == IBV_LINK_LAYER_ETHERNET || portinfo.lid != 0) {
    ibv_gid gid{};
    if (IbVerbs::Get()->ibv_query_gid(verbs_context_->context(),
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

QueuePair::ConnectResult QueuePair::Connect(const pbrpc::QueuePairAddress& address,
                                            int64_t connection_reset_generation) {
  WriterLock lock(&mutex_);
  if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
    VN_LOG(kLogInfo) << "qp=" << qp_num()
                     << " failing QueuePair::Connect because the queue pair has "
                        "been closed.";
    return FAILED;
  }
  if (state_ == State::DRAIN_FOR_RESET) return SUPERSEDED;
  VN_CHECK(connection_reset_generation <= generation_.generation_id());
  if (connection_reset_generation < generation_.generation_id()) return SUPERSEDED;
  VN_CHECK(state_ == State::INIT) << static_cast<int>(state_);
  // The peer's address comes from the peer.
  if (!address.has_qpn() || !address.has_psn() || !address.has_lid() ||
      address.gid().size() != GlobalId::kSize) {
    VN_LOG(kLogError) << "qp=" << qp_num()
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
  attr.ah_attr.sl = ethernet ? 0 : static_cast<uint8_t>(qos_settings_.ib_service_level());
  const auto* gid = reinterpret_cast<const uint8_t*>(address.gid().data());
  bool global = false;
  for (int i = 8; i < 16; ++i) global |= gid[i] != 0;
  if (global) {
    attr.ah_attr.is_global = 1;
    std::memcpy(attr.ah_attr.grh.dgid.raw, gid, 16);
    attr.ah_attr.grh.flow_label = flow_label_;
    attr.ah_attr.grh.sgid_index = static_cast<uint8_t>(verbs_context_->gid_index());
    attr.ah_attr.grh.hop_limit = static_cast<uint8_t>(rdma_flags::HopLimit().Get());
    attr.ah_attr.grh.traffic_class =
        ethernet ? static_cast<uint8_t>(qos_settings_.roce_dscp() * 4)
                 : static_cast<uint8_t>(qos_settings_.ib_traffic_class());
  }
  int result = IbVerbs::Get()->ibv_modify_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
          IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
  if (result != 0) {
    VN_LOG(kLogError) << "qp=" << qp_num()
                      << ": Could not connect queue pair: failed to modify QP to "
                         "RTR: "
                      << ErrnoToString(result) << " for [" << AddressToString(address)
                      << "] " << ToStringUnmutexed();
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
    VN_LOG(kLogError) << "qp=" << qp_num()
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
    VN_LOG(kLogError) << "qp=" << qp_num() << ": Failed to query QP: "
                      << ErrnoToString(result);
    return "Error: qp=" + std::to_string(qp_num()) + ": " + ErrnoToString(result);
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

int QueuePair::PostSend(ibv_send_wr* wr) {
  if (qp_->context->ops.post_send == nullptr) return EOPNOTSUPP;
  ibv_send_wr* bad = nullptr;
  return qp_->context->ops.post_send(qp_, wr, &bad);
}

void QueuePair::SendMessage(std::vector<BufferView> views, uint32_t call_id,
                            int32_t response_number,
                            SendMessageContext::SendCallback callback) {
  uint32_t packet_id = next_packet_id_.fetch_add(1);
  if (packet_id == 0) packet_id = next_packet_id_.fetch_add(1);
  const size_t num_views = views.size();
  Expected<std::unique_ptr<SendMessageContext>> created = SendMessageContext::Create(
      packet_id, call_id, verbs_context_->id(), verbs_context_->pd(),
      response_number, callback, std::move(views), kMaxSendScatterGatherElements);
  if (!created) {
    VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not send call " << call_id
                      << ": " << created.error();
    if (callback) {
      callback({call_id}, rpc::TransportInterface::FAILED, created.error(),
               generation_.generation_id());
    }
    return;
  }
  std::unique_ptr<SendMessageContext> context = std::move(*created);
  const int64_t direct = context->GetTotalSize();
  const int64_t rdma = static_cast<int64_t>(context->GetTotalRdmaDataSize());
  metrics_->bytes_tx.IncrementBy(direct);
  metrics_->message_size_direct.Add(direct, 1);
  if (direct + rdma <= static_cast<int64_t>(kVerbsPacketSize - MessageFormat::kSize)) {
    metrics_->buffers_per_small_message.Add(static_cast<int64_t>(num_views), 1);
  }
  metrics_->buffers_per_message.Add(static_cast<int64_t>(num_views), 1);
  metrics_->message_size_including_rdma_parts.Add(direct + rdma, 1);
  if (context->HasRdmaParts()) {
    metrics_->messages_with_rdma.Increment();
    ack_id_queue_.Post(std::move(context));
  } else {
    SendVerbQueueEntry entry;
    entry.message = std::move(context);
    send_verb_queue_.Post(std::move(entry));
  }
}

void QueuePair::PostSendEntry(SendVerbQueueEntry entry) {
  if (entry.message != nullptr) {
    PostMessage(std::move(entry.message));
  } else {
    PostAck(entry.ack, entry.generation);
  }
}

void QueuePair::PostMessage(std::unique_ptr<SendMessageContext> context) {
  int64_t failed_generation = -1;
  if (PostMessageInternal(context.get(), &failed_generation)) {
    context.release();  // The work request or the registry owns it now.
    return;
  }
  VN_CHECK(failed_generation >= 0);
  const bool with_rdma = context->HasRdmaParts();
  context->Fail("Could not post send", failed_generation);
  context.reset();
  send_verb_queue_.HandOn();
  if (with_rdma) ack_id_queue_.HandOn();
}

bool QueuePair::PostMessageInternal(SendMessageContext* context,
                                    int64_t* failed_generation) {
  const bool with_rdma = context->HasRdmaParts();
  ibv_send_wr wr{};
  wr.wr_id = WorkRequestId(context, with_rdma).raw();
  wr.sg_list = context->GetSgeList();
  wr.num_sge = context->GetSgeListSize();
  wr.opcode = with_rdma ? IBV_WR_SEND_WITH_IMM : IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  if (context->ShouldSendInline()) {
    wr.send_flags |= IBV_SEND_INLINE;
    metrics_->inline_messages.Increment();
  }
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) {
    *failed_generation = generation_.generation_id();
    return false;
  }
  context->SetQueuePairGeneration(&generation_, qp_num());
  if (with_rdma) {
    const AckId ack = multi_part_registry_.Insert(context);
    context->SetAckId(ack);
    wr.imm_data = ack.ToImmediateData();
    generation_.RegisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  }
  generation_.Register(QueuePairGeneration::SEND_VERBS_POSTED);
  VN_CHECK(wr.num_sge <= kMaxSendScatterGatherElements) << ": " << wr.num_sge;
  const int error = PostSend(&wr);
  if (error == 0) return true;
  VN_CHECK(error != ENOMEM) << "qp=" << qp_num() << ": Unexpected send queue full "
                            << static_cast<void*>(this);
  if (error != EOPNOTSUPP) {
    VN_CHECK(GetQueuePairState() == IBV_QPS_ERR) << ": " << ToStringUnmutexed();
  }
  VN_LOG(kLogError) << "qp=" << qp_num() << "Could not post send WR (message): "
                    << ErrnoToString(error) << " " << ToStringUnmutexed()
                    << "when sending packet id=" << context->GetPacketId();
  generation_.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  if (with_rdma) {
    multi_part_registry_.Remove(context->GetAckId().value()).release();
    generation_.UnregisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  }
  *failed_generation = generation_.generation_id();
  return false;
}

void QueuePair::MaybeSendKeepAlive(int64_t now_nanos) {
  if (now_nanos - last_send_time_.load() <= kKeepAliveIntervalNanos) return;
  if (send_verb_queue_.TryTakePlace()) PostKeepAlive();
}

void QueuePair::PostKeepAlive() {
  {
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED && PostImmediateOnlySendUnmutexed(true, 0, "keep-alive")) {
      return;
    }
  }
  send_verb_queue_.HandOn();
}

bool QueuePair::PostImmediateOnlySendUnmutexed(bool keep_alive, uint32_t imm_data,
                                               const char* purpose) {
  ibv_send_wr wr{};
  wr.wr_id = WorkRequestId::CreateForAckOrKeepAlive(keep_alive).raw();
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.imm_data = imm_data;
  generation_.Register(QueuePairGeneration::SEND_VERBS_POSTED);
  const int error = PostSend(&wr);
  if (error == 0) return true;
  generation_.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  VN_CHECK(error != ENOMEM) << "qp=" << qp_num() << ": Unexpected send queue full "
                            << static_cast<void*>(this);
  VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not post send WR (for " << purpose
                    << "): " << ErrnoToString(error) << " " << ToStringUnmutexed();
  return false;
}

void QueuePair::RequestAck(AckId ack, int64_t generation) {
  SendVerbQueueEntry entry;
  entry.ack = ack;
  entry.generation = generation;
  send_verb_queue_.Post(std::move(entry));
}

void QueuePair::PostAck(AckId ack, int64_t generation_id_to_ack) {
  {
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED &&
        generation_id_to_ack == generation_.generation_id()) {
      if (PostImmediateOnlySendUnmutexed(false, ack.ToImmediateData(), "ack")) return;
    } else if (state_ == State::CONNECTED) {
      VN_CHECK(generation_.generation_id() > generation_id_to_ack);
    }
  }
  send_verb_queue_.HandOn();
}

bool QueuePair::PostClientReceive(ClientReceiveSlot* slot) {
  VN_CHECK(!IsServer()) << "Server uses RequestLimiter on a SRQ";
  VN_CHECK(state_ == State::CONNECTED);
  BufferView buffer = GetBufferPool()->AllocateView(kVerbsPacketSize);
  ibv_sge sge{};
  sge.addr = reinterpret_cast<uint64_t>(buffer.memory());
  sge.length = static_cast<uint32_t>(buffer.size());
  sge.lkey = RegisteredBufferAllocator::IsRegistered(buffer.buffer())
                 ? RegisteredBufferAllocator::GetLocalKey(buffer.buffer(),
                                                          verbs_context_->id())
                 : RegisteredBufferAllocator::kNullLocalKey;
  ibv_recv_wr wr{};
  wr.wr_id = WorkRequestId(slot).raw();
  wr.sg_list = &sge;
  wr.num_sge = 1;
  generation_.Register(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  slot->buffer = std::move(buffer);
  int error = EOPNOTSUPP;
  if (qp_->context->ops.post_recv != nullptr) {
    ibv_recv_wr* bad = nullptr;
    error = qp_->context->ops.post_recv(qp_, &wr, &bad);
  }
  if (error == 0) return true;
  VN_CHECK(error != ENOMEM) << "Unexpected receive queue full " << ToStringUnmutexed();
  VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not post recv WR: "
                    << ErrnoToString(error) << " " << ToStringUnmutexed();
  generation_.Unregister(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  slot->buffer.Clear();
  return false;
}

void QueuePair::HandleMessageCompletion(WorkRequestId id, ibv_wc_status status,
                                        ibv_wc_opcode opcode, int64_t immediate_data,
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

void QueuePair::HandleSendMessageCompletion(WorkRequestId id, ibv_wc_status status) {
  std::unique_ptr<SendMessageContext> context(id.GetSendMessageContext());
  QueuePairGeneration* generation = context->GetQueuePairGeneration();
  const int64_t g = generation->generation_id();
  if (status != IBV_WC_SUCCESS) {
    context->Fail(std::string("Received ") + IbVerbs::Get()->ibv_wc_status_str(status) +
                      " for wr " + id.ToString() + " qp=" + std::to_string(qp_num()),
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

void QueuePair::HandleClientReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                              int64_t immediate_data,
                                              uint32_t byte_count) {
  VN_CHECK(!IsServer());
  ClientReceiveSlot* slot = id.GetClientReceiveBuffer();
  BufferView buffer = slot->buffer;
  QueuePairGeneration* slot_generation = slot->generation;
  const int64_t g = generation_.generation_id();
  if (status != IBV_WC_SUCCESS) {
    slot->buffer.Clear();
    HandleError(id, status, g);
  } else {
    HandleSuccessfulReceiveCompletion(buffer, immediate_data, byte_count, g);
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED) {
      if (!PostClientReceive(slot)) {
        VN_LOG(kLogWarning) << "qp=" << qp_num() << ": Could not fill up receive "
                            << ToStringUnmutexed();
      }
    } else {
      slot->buffer.Clear();
    }
  }
  buffer.Clear();
  slot_generation->Unregister(QueuePairGeneration::RECEIVE_VERBS_POSTED);
}

void QueuePair::HandleServerReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                              int64_t immediate_data,
                                              uint32_t byte_count) {
  VN_CHECK(IsServer());
  BufferView* buffer = id.GetServerReceiveBuffer();
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, 0);
  } else {
    HandleSuccessfulReceiveCompletion(*buffer, immediate_data, byte_count, 0);
  }
  server_->ConsumeReceivedBuffer(buffer);
}

void QueuePair::ProtocolError(const std::string& text, int64_t generation) {
  VN_LOG(kLogError) << "qp=" << qp_num() << ": protocol error, packet dropped: "
                    << text;
  ReportErrorToTransport(text, generation);
}

void QueuePair::HandleSuccessfulReceiveCompletion(const BufferView& buffer,
                                                  int64_t immediate_data,
                                                  uint32_t byte_count,
                                                  int64_t generation) {
  if (immediate_data == 0) {
    metrics_->keep_alive_received.Increment();
    if (IsServer()) {
      ProtocolError("Received keep-alive as server", generation);
      return;
    }
    if (QueuePairTransportCallbacks* transport = transport_.load()) {
      transport->HandleReceivedMessage(rpc::TransportInterface::SUCCESS, "",
                                       BufferView(), BufferView(), BufferView(),
                                       generation,
                                       rpc::TransportInterface::NO_RESPONSE_NUMBER);
    }
    return;
  }
  if (immediate_data != AckId::NO_IMMEDIATE_DATA) {
    const AckId ack = AckId::FromImmediateData(static_cast<uint32_t>(immediate_data));
    if (ack.IsAck()) {
      if (byte_count != 0) {
        ProtocolError("byte_count == 0", generation);
        return;
      }
      std::unique_ptr<SendMessageContext> context =
          multi_part_registry_.Remove(ack.value());
      if (context == nullptr) {
        VN_LOG(kLogError) << "qp=" << qp_num() << ": received ACK packet for "
                          << "invalid ID " << ack.value();
        return;
      }
      QueuePairGeneration* posted_in = context->GetQueuePairGeneration();
      context->Complete(posted_in->generation_id());
      posted_in->UnregisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
      context.reset();
      ack_id_queue_.HandOn();
      return;
    }
  }
  // Receive buffers are kVerbsPacketSize long; a peer cannot claim more.
  if (byte_count > static_cast<uint64_t>(buffer.size()) ||
      !MessageFormat::IsValid(reinterpret_cast<const uint8_t*>(buffer.memory()),
                              byte_count)) {
    const uint32_t shown = std::min<uint32_t>(byte_count, static_cast<uint32_t>(buffer.size()));
    VN_LOG(kLogError) << "qp=" << qp_num() << ": Packet too short "
                      << PacketText(reinterpret_cast<const uint8_t*>(buffer.memory()), shown)
                      << " length=" << byte_count;
    ReportErrorToTransport("Packet too short qp=" + std::to_string(qp_num()),
                           generation);
    return;
  }
  metrics_->bytes_rx.IncrementBy(byte_count);
  MessageFormat header(buffer.memory());
  if (header.num_rdma_parts() == 0) {
    if (immediate_data != AckId::NO_IMMEDIATE_DATA) {
      ProtocolError("Messages without RDMA are not acknowledged by ACK, but got "
                    "something in immediate_data: " +
                        std::to_string(AckId::FromImmediateData(
                                           static_cast<uint32_t>(immediate_data))
                                           .value()),
                    generation);
      return;
    }
    HandleDirectOnlyMessage(header, buffer, byte_count, generation);
    return;
  }
  if (immediate_data == AckId::NO_IMMEDIATE_DATA) {
    ProtocolError("Messages with RDMA parts need to be acknowledged with an ACK ID "
                  "given in immediate data",
                  generation);
    return;
  }
  const AckId ack = AckId::FromImmediateData(static_cast<uint32_t>(immediate_data));
  if (!ack.IsMessage() || !ack.HasValidId()) {
    ProtocolError("Invalid ACK ID " + std::to_string(ack.value()) +
                      " for message with RDMA parts",
                  generation);
    return;
  }
  HandleMultiPartMessage(ack, header, buffer, byte_count, generation);
}

void QueuePair::HandleDirectOnlyMessage(MessageFormat header, const BufferView& buffer,
                                        uint32_t byte_count, int64_t generation) {
  const uint64_t offset = header.GetDirectDataOffset();
  if (offset + RecordMarker::kSize > byte_count) {
    ProtocolError("Packet of " + std::to_string(byte_count) +
                      " bytes too short for a record marker",
                  generation);
    return;
  }
  const RecordMarker marker(buffer.memory() + offset);
  const uint64_t expected = offset + RecordMarker::kSize + marker.header_len() +
                            uint64_t{marker.message_length()} + marker.data_length();
  if (byte_count != expected) {
    std::ostringstream text;
    text << "qp=" << qp_num() << ": Received bytes " << byte_count << " in packet "
         << PacketText(reinterpret_cast<const uint8_t*>(buffer.memory()), byte_count)
         << " with marker " << marker << " refs " << buffer.buffer()->references();
    ProtocolError(text.str() + "\n" +
                      HexDump(buffer.memory(), std::min<int64_t>(byte_count, 256)),
                  generation);
    return;
  }
  const int64_t header_start = static_cast<int64_t>(offset + RecordMarker::kSize);
  BufferView rpc_header = buffer.CreateView(Range(header_start, marker.header_len()));
  BufferView message;
  if (marker.message_length() > 0) {
    message = buffer.CreateView(
        Range(header_start + marker.header_len(), marker.message_length()));
  }
  BufferView data;
  if (marker.data_length() > 0) {
    data = buffer.CreateView(Range(
        header_start + marker.header_len() + marker.message_length(),
        marker.data_length()));
  }
  DeliverMessage(header.packet_id(), rpc_header, message, data, generation,
                 header.response_number());
}

void QueuePair::DeliverMessage(uint32_t packet_id, const BufferView& header,
                               const BufferView& message, const BufferView& data,
                               int64_t generation, int32_t response_number) {
  if (!is_fifo_) {
    RouteMessage(header, message, data, generation, response_number);
    return;
  }
  const int64_t sequence = UnwrapPacketId(packet_id, highest_sequence_.load());
  int64_t seen = highest_sequence_.load();
  while (sequence > seen && !highest_sequence_.compare_exchange_weak(seen, sequence)) {
  }
  message_sorter_.AddResponse(sequence, [this, header, message, data, generation,
                                          response_number] {
    RouteMessage(header, message, data, generation, response_number);
  });
}

void QueuePair::RouteMessage(const BufferView& header, const BufferView& message,
                             const BufferView& data, int64_t generation,
                             int32_t response_number) {
  pbrpc::RPCHeader rpc_header;
  std::string reason;
  const pbrpc::ErrorType parsed =
      ParseRpcResponse(header, message, peer_name_, &rpc_header, &reason);
  if (parsed != 0) {
    VN_LOG(kLogError) << "qp=" << qp_num()
                      << ": Could not parse header of received message, closing "
                         "connection: "
                      << reason << " (" << header.size() << "," << message.size()
                      << "," << data.size() << ")"
                      << ", data: " << HexDump(header.memory(), std::min<int64_t>(header.size(), 256));
    ReportErrorToTransport("Could not parse RPC header", generation);
    return;
  }
  if (rpc_header.message_type() != pbrpc::RPC_REQUEST) {
    if (IsServer()) {
      ProtocolError("Received response as server", generation);
      return;
    }
    if (response_number < 0) {
      ProtocolError("response_number >= 0", generation);
      return;
    }
    if (QueuePairTransportCallbacks* transport = transport_.load()) {
      transport->HandleReceivedMessage(rpc::TransportInterface::SUCCESS, "", header,
                                       message, data, generation, response_number);
    }
    return;
  }
  if (!IsServer()) {
    ProtocolError("Received request as client", generation);
    return;
  }
  if (!rpc_header.has_request_header()) {
    ProtocolError("rpc_header->has_request_header()", generation);
    return;
  }
  if (response_number != rpc::TransportInterface::NO_RESPONSE_NUMBER) {
    ProtocolError("response_number == rpc::TransportInterface::NO_RESPONSE_NUMBER",
                  generation);
    return;
  }
  const auto& request_header = rpc_header.request_header();
  server_->HandleRequest(
      this, header, message, data,
      data.size() + request_header.estimated_response_data_size_bytes(),
      request_header.has_shard_id(), request_header.shard_id());
}

void QueuePair::HandleMultiPartMessage(AckId ack, MessageFormat header,
                                       const BufferView& buffer, uint32_t byte_count,
                                       int64_t generation) {
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) return;
  VN_CHECK(generation == generation_.generation_id());
  const uint64_t total = header.total_rdma_data_size();
  const size_t parts = header.num_rdma_parts();
  const bool extended = header.HasExtendedPartsTable();
  // Everything here is the peer's word: check it before allocating.
  if (total > kMaxReceivedRdmaDataSize) {
    ProtocolError("Message announces " + std::to_string(total) +
                      " bytes of RDMA parts, more than accepted",
                  generation);
    return;
  }
  if (extended &&
      header.GetEntry(0).length !=
          (parts - MessageFormat::kMaxNumRdmaEntriesInHeader) * MessageFormatRdmaEntry::kSize) {
    ProtocolError("Extended parts table of wrong length " +
                      std::to_string(header.GetEntry(0).length),
                  generation);
    return;
  }
  const uint8_t* entries =
      reinterpret_cast<const uint8_t*>(buffer.memory()) + MessageFormat::kSize;
  const size_t header_entries = header.EntriesInHeader();
  uint64_t announced = 0;
  for (size_t i = extended ? 1 : 0; i < header_entries; ++i) {
    const uint32_t length = header.GetEntry(i).length;
    if (length == 0) {
      ProtocolError("sg->length > 0", generation);
      return;
    }
    announced += length;
  }
  if (announced > total || (!extended && announced != total)) {
    ProtocolError("RDMA parts of " + std::to_string(announced) +
                      " bytes disagree with the announced " + std::to_string(total),
                  generation);
    return;
  }
  BufferView packet = buffer.CreateView(Range(0, byte_count));
  auto* context = new ReceiveMessageContext(this, &generation_, header.packet_id(),
                                            ack, header.response_number(), packet,
                                            static_cast<uint32_t>(parts));
  generation_.Register(QueuePairGeneration::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS);
  context->SetReadTarget(GetBufferPool()->AllocateView(static_cast<int64_t>(total)));
  std::vector<RdmaReadEntry> reads;
  if (extended) {
    PrepareRemoteDataReads(context, entries + MessageFormatRdmaEntry::kSize,
                           MessageFormat::kMaxNumRdmaEntriesInHeader - 1, &reads);
    const MessageFormatRdmaEntry table = header.GetEntry(0);
    RdmaReadEntry read;
    read.wr.wr_id = WorkRequestId(context, true).raw();
    read.wr.opcode = IBV_WR_RDMA_READ;
    read.wr.send_flags = IBV_SEND_SIGNALED;
    read.wr.num_sge = 1;
    read.wr.wr.rdma.remote_addr = table.address;
    read.wr.wr.rdma.rkey = table.rkey;
    const BufferView& table_buffer = context->GetExtendedPartsTable();
    read.sge.addr = reinterpret_cast<uint64_t>(table_buffer.memory());
    read.sge.length = table.length;
    read.sge.lkey = RegisteredBufferAllocator::IsRegistered(table_buffer.buffer())
                        ? RegisteredBufferAllocator::GetLocalKey(
                              table_buffer.buffer(), verbs_context_->id())
                        : RegisteredBufferAllocator::kNullLocalKey;
    metrics_->bytes_remote_read.IncrementBy(table.length);
    rdma_read_queue_.Post(read);
  } else {
    PrepareRemoteDataReads(context, entries, parts, &reads);
  }
  for (RdmaReadEntry& read : reads) rdma_read_queue_.Post(read);
}

bool QueuePair::PrepareRemoteDataReads(ReceiveMessageContext* context,
                                       const uint8_t* entries, size_t count,
                                       std::vector<RdmaReadEntry>* reads) {
  const BufferView& target = context->GetReadTarget();
  const uint32_t lkey =
      RegisteredBufferAllocator::IsRegistered(target.buffer())
          ? RegisteredBufferAllocator::GetLocalKey(target.buffer(), verbs_context_->id())
          : RegisteredBufferAllocator::kNullLocalKey;
  for (size_t i = 0; i < count; ++i) {
    const MessageFormatRdmaEntry entry =
        MessageFormatRdmaEntry::Read(entries + i * MessageFormatRdmaEntry::kSize);
    char* destination = entry.length > 0 ? context->ConsumeReadTarget(entry.length)
                                         : nullptr;
    if (destination == nullptr) return false;
    RdmaReadEntry read;
    read.wr.wr_id = WorkRequestId(context, false).raw();
    read.wr.opcode = IBV_WR_RDMA_READ;
    read.wr.send_flags = IBV_SEND_SIGNALED;
    read.wr.num_sge = 1;
    read.wr.wr.rdma.remote_addr = entry.address;
    read.wr.wr.rdma.rkey = entry.rkey;
    read.sge.addr = reinterpret_cast<uint64_t>(destination);
    read.sge.length = entry.length;
    read.sge.lkey = lkey;
    metrics_->bytes_remote_read.IncrementBy(entry.length);
    reads->push_back(read);
  }
  return true;
}

bool QueuePair::HandleExtendedMultiPartTable(ReceiveMessageContext* context) {
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) return false;
  VN_CHECK(context->HasExtendedPartsTable());
  const BufferView& table = context->GetExtendedPartsTable();
  VN_CHECK(table.size() % static_cast<int64_t>(MessageFormatRdmaEntry::kSize) == 0);
  std::vector<RdmaReadEntry> reads;
  if (!PrepareRemoteDataReads(context, reinterpret_cast<const uint8_t*>(table.memory()),
                              static_cast<size_t>(table.size()) /
                                  MessageFormatRdmaEntry::kSize,
                              &reads)) {
    ProtocolError("Extended parts table describes parts that do not fit the "
                  "announced size",
                  generation_.generation_id());
    return false;
  }
  for (RdmaReadEntry& read : reads) rdma_read_queue_.Post(read);
  return true;
}

void QueuePair::PostRdmaRead(RdmaReadEntry entry) {
  entry.wr.sg_list = &entry.sge;
  VN_CHECK(entry.wr.num_sge <= kMaxSendScatterGatherElements) << ": " << entry.wr.num_sge;
  const int error = PostSend(&entry.wr);
  if (error == 0) return;
  VN_CHECK(error != ENOMEM) << "Unexpected rdma queue full " << static_cast<void*>(this);
  VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not post RDMA READ WR: "
                    << ErrnoToString(error);
  const WorkRequestId work_request_id(entry.wr.wr_id);
  VN_CHECK(work_request_id.GetType() == WorkRequestId::Type::RDMA_DATA_READ ||
           work_request_id.GetType() ==
               WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  rdma_read_queue_.HandOn();
  work_request_id.GetReceiveMessageContext()->RecordReadFailure(
      work_request_id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
}

void QueuePair::HandleRdmaReadCompletion(WorkRequestId id, ibv_wc_status status) {
  rdma_read_queue_.HandOn();
  ReceiveMessageContext* context = id.GetReceiveMessageContext();
  const bool table = id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, generation_.generation_id());
    context->RecordReadFailure(table);
  } else if (!table) {
    context->RecordReadSuccess(false);
  } else if (HandleExtendedMultiPartTable(context)) {
    context->RecordReadSuccess(true);
  } else {
    context->RecordReadFailure(true);
  }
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
    VN_LOG(kLogWarning) << "qp=" << qp_num() << ": Transport Retry Counter Exceeded"
                        << " (" << rdma_flags::NoAnswerRetries().Get() << " retries)"
                        << " for wr_id=" << id.ToString() << ", closing queue pair "
                        << ToString();
    metrics_->retry_counter_errors.Increment();
  } else if (status == IBV_WC_WR_FLUSH_ERR) {
    metrics_->flushed_errors.Increment();
    return;
  } else {
    VN_CHECK(status != IBV_WC_SUCCESS);
    metrics_->unknown_errors.Increment();
    VN_LOG(kLogError) << "qp=" << qp_num() << ": unexpected completion on"
                      << " wr_id=" << id.ToString() << " with status 0x" << std::hex
                      << static_cast<int>(status) << std::dec << " (" << status_text
                      << ")"
                      << " for " << ToString();
  }
  ReportErrorToTransport(std::string("Received ") + status_text + " for wr " +
                             id.ToString() + " qp=" + std::to_string(qp_num()),
                         generation);
}

void QueuePair::ReportErrorToTransport(const std::string& text, int64_t generation) {
  QueuePairTransportCallbacks* transport = transport_.load();
  if (IsServer() || transport == nullptr) {
    SetToErrorState();
    return;
  }
  transport->HandleReceivedMessage(rpc::TransportInterface::FAILED, text, BufferView(),
                                    BufferView(), BufferView(), generation,
                                    rpc::TransportInterface::NO_RESPONSE_NUMBER);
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
  const int result = IbVerbs::Get()->ibv_query_qp(qp_, &attr, IBV_QP_STATE, &init);
  if (result != 0) {
    VN_LOG(kLogError) << "qp=" << qp_num() << ": Failed to query QP: "
                      << ErrnoToString(result);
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
            << "qp=" << qp_num() << ": Close() called on already closed queue pair";
        return;
    }
  }
  generation_.StartDrain();
}

void QueuePair::Reset(int64_t* connection_reset_generation) {
  {
    WriterLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      VN_LOG(kLogWarning) << "qp=" << qp_num() << " Discarding Reset() after Close()";
      return;
    }
    *connection_reset_generation = generation_.NextGenerationId();
    VN_CHECK(state_ == State::INIT || state_ == State::NOT_CONNECTED ||
             state_ == State::CONNECTED)
        << "qp=" << qp_num() << ": Invalid state at Reset " << StateName(state_);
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
      qp_, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  VN_CHECK(result == 0) << "qp=" << qp_num() << "Failed to modify QP to INIT: "
                        << ErrnoToString(result);
}

void QueuePair::NotifyDrainComplete() {
  const int64_t ended = generation_.generation_id();
  // The messages waiting for an acknowledgement id go first: failing them
  // one by one through the hand-over would nest once per waiting message.
  ack_id_queue_.CancelBacklogged([ended](std::unique_ptr<SendMessageContext> message) {
    VN_CHECK(message != nullptr);
    message->Fail("Canceled while in queue for ACK ID limit", ended);
  });
  multi_part_registry_.RemoveAll([this, ended](std::unique_ptr<SendMessageContext> context) {
    context->Fail("Request was waiting for ACK when QueuePair Generation ended", ended);
    context.reset();
    ack_id_queue_.HandOn();
    generation_.UnregisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  });
  send_verb_queue_.CancelBacklogged([this, ended](SendVerbQueueEntry entry) {
    if (entry.message == nullptr) return;
    const bool with_rdma = entry.message->HasRdmaParts();
    entry.message->Fail("Canceled while in queue for PostSend", ended);
    entry.message.reset();
    if (with_rdma) ack_id_queue_.HandOn();
  });
  rdma_read_queue_.CancelBacklogged([](RdmaReadEntry) {});
  ack_id_queue_.CancelBacklogged([ended](std::unique_ptr<SendMessageContext> message) {
    VN_CHECK(message != nullptr);
    message->Fail("Canceled while in queue for ACK ID limit", ended);
  });
  State previous;
  {
    WriterLock lock(&mutex_);
    previous = state_;
    VN_CHECK(state_ == State::DRAIN_FOR_CLOSE || state_ == State::DRAIN_FOR_RESET)
        << "qp=" << qp_num() << ": Invalid state at NotifyDrainComplete:"
        << StateName(state_);
    if (state_ == State::DRAIN_FOR_CLOSE) {
      state_ = State::CLOSED;
    } else {
      ModifyToInit(true);
      message_sorter_.Reset();
      highest_sequence_ = 0;
      generation_.StartNextGeneration();
      next_packet_id_.exchange(1);
      generation_.Register(QueuePairGeneration::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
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
  generation_.Unregister(QueuePairGeneration::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
}

}  // namespace varnelo
