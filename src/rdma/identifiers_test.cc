// Copyright the libvarnelo authors.

#include <gtest/gtest.h>

#include <cstring>

#include "rdma/ack_id.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/work_request_id.h"

namespace varnelo {
namespace {

uint8_t* Bytes(uint32_t* value) { return reinterpret_cast<uint8_t*>(value); }

TEST(AckIdTest, ImmediateDataIsBigEndian) {
  const AckId message = AckId::CreateForMessage(16);
  const AckId ack = AckId::CreateForAck(message);
  EXPECT_EQ(message.value(), 0x80000010u);
  EXPECT_EQ(ack.value(), 16u);
  EXPECT_TRUE(message.IsMessage());
  EXPECT_TRUE(ack.IsAck());
  EXPECT_EQ(message.GetId(), 16u);
  EXPECT_EQ(ack.GetId(), 16u);

  uint32_t wire = message.ToImmediateData();
  EXPECT_EQ(Bytes(&wire)[0], 0x80);
  EXPECT_EQ(Bytes(&wire)[1], 0x00);
  EXPECT_EQ(Bytes(&wire)[2], 0x00);
  EXPECT_EQ(Bytes(&wire)[3], 0x10);
  wire = ack.ToImmediateData();
  const uint8_t expected[] = {0x00, 0x00, 0x00, 0x10};
  EXPECT_EQ(std::memcmp(&wire, expected, 4), 0);

  EXPECT_EQ(AckId::FromImmediateData(message.ToImmediateData()), message);
  EXPECT_EQ(AckId::FromImmediateData(0).value(), 0u);
}

TEST(AckIdTest, OnlyIdsOneToSixteenNameASlot) {
  EXPECT_FALSE(AckId::FromHost(0).HasValidId());
  EXPECT_TRUE(AckId::FromHost(1).HasValidId());
  EXPECT_TRUE(AckId::FromHost(16).HasValidId());
  EXPECT_FALSE(AckId::FromHost(17).HasValidId());
  EXPECT_TRUE(AckId::FromHost(AckId::MESSAGE_FLAG | 16).HasValidId());
  EXPECT_FALSE(AckId::FromHost(AckId::MESSAGE_FLAG).HasValidId());
  EXPECT_FALSE(AckId::FromHost(0xffffffffu).HasValidId());
}

TEST(WorkRequestIdTest, TypeInTheLowBitsObjectInTheRest) {
  alignas(8) static ClientReceiveSlot slot;
  const WorkRequestId id(&slot);
  EXPECT_EQ(id.GetType(), WorkRequestId::Type::CLIENT_RECEIVE);
  EXPECT_EQ(id.raw(), reinterpret_cast<uint64_t>(&slot) | 5);
  EXPECT_EQ(WorkRequestId(id.raw()).GetClientReceiveBuffer(), &slot);
  EXPECT_FALSE(id.IsKeepAlive());

  auto* context = reinterpret_cast<SendMessageContext*>(uintptr_t{0x1000});
  EXPECT_EQ(WorkRequestId(context, true).raw(), 0x1002u);
  EXPECT_EQ(WorkRequestId(context, false).raw(), 0x1001u);
  EXPECT_EQ(WorkRequestId(context, true).GetSendMessageContext(), context);
  auto* receive = reinterpret_cast<ReceiveMessageContext*>(uintptr_t{0x2000});
  EXPECT_EQ(WorkRequestId(receive, false).raw(), 0x2006u);
  EXPECT_EQ(WorkRequestId(receive, true).raw(), 0x2007u);
  auto* view = reinterpret_cast<BufferView*>(uintptr_t{0x3000});
  EXPECT_EQ(WorkRequestId::ForServerReceive(view).raw(), 0x3004u);
  EXPECT_EQ(WorkRequestId::ForServerReceive(view).GetServerReceiveBuffer(),
            view);
}

TEST(WorkRequestIdTest, AcknowledgementAndKeepAlive) {
  const WorkRequestId keep_alive = WorkRequestId::CreateForAckOrKeepAlive(true);
  const WorkRequestId ack = WorkRequestId::CreateForAckOrKeepAlive(false);
  EXPECT_EQ(keep_alive.raw(), 11u);
  EXPECT_TRUE(keep_alive.IsKeepAlive());
  EXPECT_EQ(keep_alive.GetType(), WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE);
  EXPECT_EQ(ack.raw(), 3u);
  EXPECT_FALSE(ack.IsKeepAlive());
  // Bit 3 means keep-alive only for this type.
  EXPECT_FALSE(WorkRequestId(uint64_t{0x1008} | 5).IsKeepAlive());
}

TEST(WorkRequestIdTest, PrintedForm) {
  EXPECT_EQ(WorkRequestId(uint64_t{0x1002}).ToString(),
            "WorkRequestID(type: Send Message with RDMA, pointer: 0x1000)");
  EXPECT_EQ(WorkRequestId(uint64_t{7}).ToString().substr(0, 53),
            "WorkRequestID(type: RDMA Extended Parts Table Read, p");
  EXPECT_EQ(WorkRequestId(uint64_t{0}).ToString().substr(0, 34),
            "WorkRequestID(type: Uninitialized,");
}

TEST(WorkRequestIdDeathTest, MisalignedObjectIsAnInternalError) {
  auto* context = reinterpret_cast<SendMessageContext*>(uintptr_t{0x1004});
  EXPECT_DEATH(
      WorkRequestId(context, true),
      "\\(reinterpret_cast<uint64_t>\\(pointer\\) & TYPE_MASK\\) == 0");
  EXPECT_DEATH(WorkRequestId(uint64_t{5}).GetSendMessageContext(),
               "GetType\\(\\) == Type::SEND_MESSAGE_WITH_RDMA");
}

class FakeQueuePair : public QueuePairGenerationOwner {
 public:
  explicit FakeQueuePair(bool server) : server_(server) {}
  uint32_t qp_num() const override { return 77; }
  bool IsServer() const override { return server_; }
  void NotifyDrainComplete() override { ++drains_completed; }

  int drains_completed = 0;

 private:
  bool server_;
};

TEST(QueuePairGenerationTest, DrainWithNothingInProgressCompletesAtOnce) {
  FakeQueuePair queue_pair(false);
  QueuePairGeneration generation(&queue_pair);
  EXPECT_EQ(generation.generation_id(), 0);
  EXPECT_EQ(generation.NextGenerationId(), 1);
  generation.StartDrain();
  EXPECT_EQ(queue_pair.drains_completed, 1);
  generation.StartNextGeneration();
  EXPECT_EQ(generation.generation_id(), 1);
  EXPECT_FALSE(generation.in_drain());
  generation.Register(QueuePairGeneration::SEND_VERBS_POSTED);
  generation.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  generation.StartDrain();
  EXPECT_EQ(queue_pair.drains_completed, 2);
}

TEST(QueuePairGenerationTest, OwningOperationsHoldTheDrainOpenNonOwningDoNot) {
  FakeQueuePair queue_pair(false);
  QueuePairGeneration generation(&queue_pair);
  generation.Register(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  generation.Register(QueuePairGeneration::SEND_VERBS_POSTED);
  generation.RegisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  EXPECT_EQ(generation.ToString(),
            "QueuePairGeneration(qp=77, generation number: 0, not draining, "
            "owners: 3, send with RDMA in progress: 1, receive with RDMA parts "
            "in progress: 0, send verbs posted: 1, receive verbs posted: 1, "
            "drain from previous generation finalizing: 0)");
  generation.StartDrain();
  generation.Unregister(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  EXPECT_EQ(queue_pair.drains_completed, 0);
  generation.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  // The message still waiting for its acknowledgement does not count.
  EXPECT_EQ(queue_pair.drains_completed, 1);
  generation.UnregisterNonOwning(
      QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  generation.StartNextGeneration();
  EXPECT_EQ(generation.generation_id(), 1);
  generation.StartDrain();
}

TEST(QueuePairGenerationTest, OnlyClientQueuePairsHaveReceiveSlots) {
  FakeQueuePair client(false);
  FakeQueuePair server(true);
  QueuePairGeneration client_generation(&client);
  QueuePairGeneration server_generation(&server);
  ASSERT_NE(client_generation.client_receive_slots(), nullptr);
  EXPECT_EQ(server_generation.client_receive_slots(), nullptr);
  for (ClientReceiveSlot& slot : *client_generation.client_receive_slots()) {
    EXPECT_EQ(slot.generation, &client_generation);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&slot) & 7, 0u);
  }
  client_generation.StartDrain();
  server_generation.StartDrain();
}

// The generation number is signed 64-bit: it keeps counting past the
// 32-bit boundaries that the on-wire identifiers have.
TEST(QueuePairGenerationTest, ManyLifetimesCountUp) {
  FakeQueuePair queue_pair(true);
  QueuePairGeneration generation(&queue_pair);
  for (int i = 0; i < 1000; ++i) {
    generation.Register(QueuePairGeneration::SEND_VERBS_POSTED);
    generation.StartDrain();
    generation.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
    generation.StartNextGeneration();
  }
  EXPECT_EQ(generation.generation_id(), 1000);
  EXPECT_EQ(queue_pair.drains_completed, 1000);
  generation.StartDrain();
}

TEST(QueuePairGenerationDeathTest, BookkeepingErrorsAreInternalErrors) {
  FakeQueuePair queue_pair(true);
  EXPECT_DEATH(
      {
        QueuePairGeneration generation(&queue_pair);
        generation.UnregisterNonOwning(QueuePairGeneration::SEND_VERBS_POSTED);
      },
      "qp=77: Registered operation 2 dropped below 0");
  EXPECT_DEATH(
      {
        QueuePairGeneration generation(&queue_pair);
        generation.StartDrain();
        generation.Register(QueuePairGeneration::SEND_VERBS_POSTED);
      },
      "in_drain_ == false");
  EXPECT_DEATH(
      {
        QueuePairGeneration generation(&queue_pair);
        generation.Register(QueuePairGeneration::SEND_VERBS_POSTED);
        generation.StartDrain();
        generation.StartNextGeneration();
      },
      "num_owners_ == 0");
}

}  // namespace
}  // namespace varnelo
