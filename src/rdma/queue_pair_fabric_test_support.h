// Copyright the libvarnelo authors.
//
// Test-only: a client and a server queue pair connected over the loopback
// verbs fabric, with completion threads, a server that answers every
// request with a copy of it, and a client side that records what the
// queue pair hands up.

#ifndef VARNELO_RDMA_QUEUE_PAIR_FABRIC_TEST_SUPPORT_H_
#define VARNELO_RDMA_QUEUE_PAIR_FABRIC_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_verbs_fabric.h"
#include "net/buffer_pool.h"
#include "net/rpc_frame.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/scoped_rdma_buffer_pool.h"
#include "threads/mutex.h"

namespace varnelo::test_support {

constexpr int64_t kWaitMs = 30000;

// One frame: marker, header and message in the first view, then data.
inline std::vector<BufferView> MakeFrame(uint32_t call_id,
                                         pbrpc::MessageType type,
                                         const std::string& payload,
                                         const std::vector<int64_t>& data_sizes,
                                         uint8_t fill) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(type);
  if (type == pbrpc::RPC_REQUEST) {
    header.mutable_request_header()->set_interface_id(2);
    header.mutable_request_header()->set_proc_id(1);
  }
  pbrpc::QueuePairAddress message;
  message.set_gid(payload);
  int64_t data_length = 0;
  for (int64_t size : data_sizes) data_length += size;
  std::vector<BufferView> views(1);
  EXPECT_TRUE(SerializeRpcMessageToBuffer(
      header, message, static_cast<uint32_t>(data_length), &views[0]));
  for (size_t i = 0; i < data_sizes.size(); ++i) {
    BufferView data = GetBufferPool()->AllocateView(data_sizes[i]);
    for (int64_t j = 0; j < data_sizes[i]; ++j) {
      data.memory()[j] = static_cast<char>(fill + i + j * 7);
    }
    views.push_back(std::move(data));
  }
  return views;
}

inline std::string Bytes(const BufferView& view) {
  return view.empty() ? std::string() : std::string(view.memory(), view.size());
}

// Answers every request with a response that carries the same message and
// data; posts and reposts the shared receive queue's buffers.
class EchoServer : public QueuePairServerCallbacks {
 public:
  static constexpr int kReceives = 64;

  explicit EchoServer(VerbsContext* context) {
    ibv_srq_init_attr attr{};
    attr.attr.max_wr = kReceives;
    attr.attr.max_sge = 1;
    srq_ = IbVerbs::Get()->ibv_create_srq(context->pd(), &attr);
    for (auto& buffer : buffers_) {
      buffer = std::make_unique<BufferView>();
      Post(buffer.get());
    }
  }
  ~EchoServer() override { IbVerbs::Get()->ibv_destroy_srq(srq_); }

  ibv_srq* srq() const { return srq_; }

  void HandleRequest(QueuePair* queue_pair, const BufferView& header,
                     const BufferView& message, const BufferView& data,
                     int64_t size, bool has_shard_id,
                     int64_t shard_id) override {
    pbrpc::RPCHeader parsed;
    std::string error;
    ASSERT_EQ(ParseRpcResponse(header, message, "client", &parsed, &error), 0)
        << error;
    pbrpc::QueuePairAddress request;
    ASSERT_TRUE(request.ParseFromArray(
        message.memory() + kChecksumRecordSize,
        static_cast<int>(message.size() - kChecksumRecordSize)));
    Response response{queue_pair, parsed.call_id(), request, data};
    std::vector<Response> ready;
    {
      MutexLock lock(&mutex_);
      held_.push_back(std::move(response));
      if (static_cast<int>(held_.size()) >= batch_) ready.swap(held_);
    }
    // Sent in the order they were held, from one thread: their packet ids
    // follow that order.
    for (Response& each : ready) Respond(each);
  }

  // Holds responses until `batch` requests have arrived.
  void set_batch(int batch) {
    MutexLock lock(&mutex_);
    batch_ = batch;
  }
  std::vector<uint32_t> sent_order() {
    MutexLock lock(&mutex_);
    return sent_order_;
  }

  void ConsumeReceivedBuffer(BufferView* buffer) override { Post(buffer); }

 private:
  struct Response {
    QueuePair* queue_pair;
    uint32_t call_id;
    pbrpc::QueuePairAddress message;
    BufferView data;
  };

  void Respond(const Response& response) {
    pbrpc::RPCHeader response_header;
    response_header.set_call_id(response.call_id);
    response_header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    std::vector<BufferView> views(1);
    ASSERT_TRUE(SerializeRpcMessageToBuffer(
        response_header, response.message,
        static_cast<uint32_t>(response.data.size()), &views[0]));
    if (!response.data.empty()) views.push_back(response.data);
    int32_t number;
    {
      MutexLock lock(&mutex_);
      number = next_response_number_++;
      sent_order_.push_back(response.call_id);
    }
    response.queue_pair->SendMessage(std::move(views), response.call_id, number,
                                     nullptr);
  }

 public:
  std::string ToString() const override { return "echo server"; }

 private:
  void Post(BufferView* buffer) {
    *buffer = GetBufferPool()->AllocateView(kVerbsPacketSize);
    ibv_sge sge{};
    sge.addr = reinterpret_cast<uint64_t>(buffer->memory());
    sge.length = static_cast<uint32_t>(buffer->size());
    ibv_recv_wr wr{};
    wr.wr_id = WorkRequestId::ForServerReceive(buffer).raw();
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    ASSERT_EQ(srq_->context->ops.post_srq_recv(srq_, &wr, &bad), 0);
  }

  ibv_srq* srq_ = nullptr;
  std::unique_ptr<BufferView> buffers_[kReceives];
  Mutex mutex_;
  int32_t next_response_number_ GUARDED_BY(mutex_) = 0;
  int batch_ GUARDED_BY(mutex_) = 1;
  std::vector<Response> held_ GUARDED_BY(mutex_);
  std::vector<uint32_t> sent_order_ GUARDED_BY(mutex_);
};

struct Received {
  rpc::TransportInterface::TransportError error;
  std::string text;
  uint32_t call_id = 0;
  std::string message;
  std::string data;
  int64_t generation;
  int32_t response_number;
};

// What a transport above a client queue pair would see.
class RecordingTransport : public QueuePairTransportCallbacks {
 public:
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                             const std::string& text, const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t generation,
                             int32_t response_number) override {
    Received received{error,          text,        0,
                      Bytes(message), Bytes(data), generation,
                      response_number};
    if (!header.empty()) {
      pbrpc::RPCHeader parsed;
      std::string reason;
      EXPECT_EQ(ParseRpcResponse(header, message, "server", &parsed, &reason),
                0);
      received.call_id = parsed.call_id();
    }
    MutexLock lock(&mutex_);
    received_.push_back(std::move(received));
    cv_.NotifyAll();
  }
  void CloseComplete() override {
    MutexLock lock(&mutex_);
    ++close_completes_;
    cv_.NotifyAll();
  }
  void ResetComplete() override {
    MutexLock lock(&mutex_);
    ++reset_completes_;
    cv_.NotifyAll();
  }

  // What the transport has heard so far, as a condition of WaitFor sees it
  // (under mutex_).
  struct Heard {
    const std::vector<Received>& received;
    int close_completes;
    int reset_completes;
  };

  // True once condition(const Heard&) holds, false when it still does not
  // after kWaitMs. The condition runs with mutex_ held.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    MutexLock lock(&mutex_);
    while (!condition(HeardUnmutexed())) {
      if (!cv_.WaitUntil(&lock, deadline)) return condition(HeardUnmutexed());
    }
    return true;
  }
  std::vector<Received> received() {
    MutexLock lock(&mutex_);
    return received_;
  }
  size_t CountReceived() {
    MutexLock lock(&mutex_);
    return received_.size();
  }
  int close_completes() {
    MutexLock lock(&mutex_);
    return close_completes_;
  }
  int reset_completes() {
    MutexLock lock(&mutex_);
    return reset_completes_;
  }

  Heard HeardUnmutexed() const REQUIRES(mutex_) {
    return Heard{received_, close_completes_, reset_completes_};
  }

  Mutex mutex_;
  ConditionVariable cv_;
  std::vector<Received> received_ GUARDED_BY(mutex_);
  int close_completes_ GUARDED_BY(mutex_) = 0;
  int reset_completes_ GUARDED_BY(mutex_) = 0;
};

// Counts the outcomes of sends by call id.
class SendOutcomes {
 public:
  SendMessageContext::SendCallback Callback() {
    return [this](const std::vector<unsigned int>& call_ids,
                  rpc::TransportInterface::TransportError error,
                  const std::string& text, long generation) {
      MutexLock lock(&mutex_);
      for (unsigned int id : call_ids) {
        ++calls_[id];
        if (error != rpc::TransportInterface::SUCCESS) failures_[id] = text;
      }
      ++total_;
      cv_.NotifyAll();
    };
  }
  bool WaitForTotal(int64_t total) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    MutexLock lock(&mutex_);
    while (total_ < total) {
      if (!cv_.WaitUntil(&lock, deadline)) return total_ >= total;
    }
    return true;
  }
  std::map<uint32_t, int> calls() {
    MutexLock lock(&mutex_);
    return calls_;
  }
  std::map<uint32_t, std::string> failures() {
    MutexLock lock(&mutex_);
    return failures_;
  }

 private:
  Mutex mutex_;
  ConditionVariable cv_;
  std::map<uint32_t, int> calls_ GUARDED_BY(mutex_);
  std::map<uint32_t, std::string> failures_ GUARDED_BY(mutex_);
  int64_t total_ GUARDED_BY(mutex_) = 0;
};

class QueuePairFabric : public testing::Test {
 protected:
  QueuePairFabric()
      : pool_(ScopedRdmaBufferPool::Simulated{}),
        contexts_(pool_.verbs_contexts()),
        fabric_(),
        repository_(contexts_->count()),
        handler_(contexts_, &repository_) {
    fabric_.AttachContexts(*contexts_);
    EXPECT_TRUE(handler_.Initialize());
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { handler_.Run(); });
    server_ = std::make_unique<EchoServer>(contexts_->GetContext(1));
  }

  // In TearDown, not the destructor: closing a queue pair fails its
  // unsent messages through their callbacks, which may reach members of
  // the test's own fixture, gone before this class's destructor runs.
  void TearDown() override {
    for (auto* queue_pair : {&client_, &server_qp_}) {
      if (*queue_pair == nullptr) continue;
      (*queue_pair)->Close(true);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(*queue_pair)->IsFullyClosed() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE((*queue_pair)->IsFullyClosed());
      repository_.Remove((*queue_pair)->GetVerbsContextId(),
                         (*queue_pair)->GetQueuePairNumber());
      queue_pair->reset();
    }
    handler_.Stop();
    for (auto& thread : threads_) thread.join();
    handler_.DestroyCompletionQueues();
    server_.reset();
  }

  // For states that change without notifying the recording transport.
  template <typename Condition>
  static bool PollUntil(Condition condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A connected pair: a client queue pair on context 0, a server queue
  // pair on context 1.
  void Connect(bool fifo = false) {
    client_ = QueuePair::CreateForClient(contexts_->GetContext(0),
                                         handler_.GetCompletionQueue(0),
                                         "server:1", fifo, QosSettings());
    ASSERT_NE(client_, nullptr);
    client_->SetTransport(&transport_);
    client_->SetLocalPsn(0x123456);
    repository_.Add(client_);
    ConnectServer();
  }

  void ConnectServer() {
    server_qp_ = QueuePair::CreateForServer(
        server_.get(), contexts_->GetContext(1), handler_.GetCompletionQueue(1),
        server_->srq(), "target", false, QosSettings());
    ASSERT_NE(server_qp_, nullptr);
    repository_.Add(server_qp_);
    ASSERT_EQ(server_qp_->Connect(client_->GetAddress(), 0),
              QueuePair::SUCCESS);
    ASSERT_EQ(
        client_->Connect(server_qp_->GetAddress(), client_->generation_id()),
        QueuePair::SUCCESS);
  }

  void ReplaceServer() {
    server_qp_->Close(true);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_qp_->IsFullyClosed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    repository_.Remove(server_qp_->GetVerbsContextId(),
                       server_qp_->GetQueuePairNumber());
    server_qp_.reset();
    ConnectServer();
  }

  ScopedRdmaBufferPool pool_;
  VerbsContexts* contexts_;
  testing_support::LoopbackVerbsFabric fabric_;
  QueuePairRepository repository_;
  CompletionHandler handler_;
  std::vector<std::thread> threads_;
  std::unique_ptr<EchoServer> server_;
  RecordingTransport transport_;
  std::shared_ptr<QueuePair> client_;
  std::shared_ptr<QueuePair> server_qp_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_RDMA_QUEUE_PAIR_FABRIC_TEST_SUPPORT_H_
