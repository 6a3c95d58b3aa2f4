// Copyright the libvarnelo authors.

#include "rdma/send_message_context.h"

#include <gtest/gtest.h>

#include "rdma/queue_pair_fabric_test_support.h"
#include "rdma/scoped_rdma_buffer_pool.h"

namespace varnelo {
namespace {

using test_support::MakeFrame;

class SendMessageContextTest : public testing::Test {
 protected:
  SendMessageContextTest() : pool_(ScopedRdmaBufferPool::Simulated{}) {}

  // A frame whose first view has `first` bytes (padded through the
  // message) and the given data views.
  std::vector<BufferView> Frame(int64_t first,
                                const std::vector<int64_t>& data) {
    std::vector<BufferView> frame =
        MakeFrame(1, pbrpc::RPC_REQUEST, "", data, 1);
    int64_t payload = first - frame[0].size();
    // A payload of 128 bytes or more takes a second byte of length.
    if (payload >= 128) --payload;
    frame =
        MakeFrame(1, pbrpc::RPC_REQUEST, std::string(payload, 'p'), data, 1);
    EXPECT_EQ(frame[0].size(), first);
    return frame;
  }

  std::unique_ptr<SendMessageContext> Create(
      std::vector<BufferView> frame,
      SendMessageContext::SendCallback callback = nullptr) {
    auto created = SendMessageContext::Create(
        1, 9, 0, pool_.verbs_contexts()->GetContext(0)->pd(), -1,
        std::move(callback), std::move(frame));
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? std::move(*created) : nullptr;
  }

  ScopedRdmaBufferPool pool_;
};

MessageFormat HeaderOf(SendMessageContext* context) {
  return MessageFormat(
      reinterpret_cast<uint8_t*>(context->GetSgeList()[0].addr));
}

TEST_F(SendMessageContextTest, ShapesOfTheLayout) {
  {
    auto context = Create(Frame(200, {}));
    EXPECT_FALSE(context->HasRdmaParts());
    EXPECT_EQ(context->GetSgeListSize(), 2);
    EXPECT_EQ(context->GetSgeList()[0].length, 19u);
    EXPECT_EQ(context->GetSgeList()[1].length, 200u);
    EXPECT_EQ(context->GetTotalSize(), 219);
  }
  {
    auto context = Create(Frame(300, {1 << 20}));
    EXPECT_TRUE(context->HasRdmaParts());
    EXPECT_EQ(HeaderOf(context.get()).num_rdma_parts(), 1);
    EXPECT_EQ(context->GetSgeList()[0].length, 35u);
    EXPECT_EQ(context->GetSgeList()[1].length, 300u);
    EXPECT_EQ(context->GetTotalSize(), 335);
    EXPECT_EQ(context->GetTotalRdmaDataSize(), 1u << 20);
  }
  {
    // 30 views: direct only needs fewer than 30 elements.
    auto context = Create(Frame(100, std::vector<int64_t>(29, 10)));
    EXPECT_EQ(HeaderOf(context.get()).num_rdma_parts(), 29);
    EXPECT_EQ(context->GetSgeListSize(), 2);
  }
  {
    auto context = Create(Frame(10220, {100}));
    EXPECT_EQ(HeaderOf(context.get()).num_rdma_parts(), 2);
    EXPECT_EQ(context->GetSgeListSize(), 1);
    EXPECT_EQ(context->GetTotalSize(), 51);
  }
  {
    auto context = Create(Frame(100, std::vector<int64_t>(699, 20)));
    MessageFormat header = HeaderOf(context.get());
    EXPECT_TRUE(header.HasExtendedPartsTable());
    EXPECT_EQ(header.num_rdma_parts(), 701);
    EXPECT_EQ(header.GetEntry(0).length, 1008u);
    EXPECT_EQ(header.GetEntry(1).length, 100u);
    EXPECT_EQ(context->GetTotalSize(), 10227);
  }
  {
    auto context = Create(Frame(100, std::vector<int64_t>(637, 20)));
    EXPECT_FALSE(HeaderOf(context.get()).HasExtendedPartsTable());
    EXPECT_EQ(HeaderOf(context.get()).num_rdma_parts(), 638);
    auto extended = Create(Frame(100, std::vector<int64_t>(638, 20)));
    EXPECT_EQ(HeaderOf(extended.get()).num_rdma_parts(), 640);
  }
}

TEST_F(SendMessageContextTest,
       ViewsOutsideThePoolAreCopiedIntoRegisteredMemory) {
  std::vector<char> outside(70000, 'o');
  std::vector<BufferView> announced =
      MakeFrame(1, pbrpc::RPC_REQUEST, "x", {70000}, 1);
  announced[1] = GetBufferPool()->ForceWrap(outside.data(), 70000);
  auto context = Create(announced);
  ASSERT_NE(context, nullptr);
  const MessageFormatRdmaEntry entry = HeaderOf(context.get()).GetEntry(0);
  EXPECT_NE(entry.address, reinterpret_cast<uint64_t>(outside.data()));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(entry.address), outside.data(),
                        70000),
            0);
}

TEST_F(SendMessageContextTest, RefusalsAreErrorsNotCrashes) {
  ibv_pd* pd = pool_.verbs_contexts()->GetContext(0)->pd();
  auto created = SendMessageContext::Create(1, 9, 0, pd, -1, nullptr, {});
  EXPECT_FALSE(created.has_value());
  std::vector<BufferView> frame = Frame(100, {10});
  frame.pop_back();  // The marker announces data that is missing.
  created = SendMessageContext::Create(1, 9, 0, pd, -1, nullptr, frame);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "Message views do not match their record marker");
}

TEST_F(SendMessageContextTest, CallbackRunsWithTheOutcome) {
  std::vector<std::string> outcomes;
  auto context =
      Create(Frame(100, {}), [&](const std::vector<unsigned int>& ids,
                                 rpc::TransportInterface::TransportError error,
                                 const std::string& text, long generation) {
        outcomes.push_back(std::to_string(ids.at(0)) + "/" +
                           std::to_string(error) + "/" + text + "/" +
                           std::to_string(generation));
      });
  context->Fail("Could not post send", 3);
  context->Complete(4);
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"9/2/Could not post send/3", "9/0//4"}));
}

TEST(SendingMultiPartMessageRegistryTest, IdsComeBackInTheOrderFreed) {
  SendingMultiPartMessageRegistry registry;
  std::vector<SendMessageContext*> contexts;
  for (uint32_t i = 1; i <= 16; ++i) {
    auto* context = reinterpret_cast<SendMessageContext*>(uintptr_t{i * 8});
    EXPECT_EQ(registry.Insert(context).value(), AckId::MESSAGE_FLAG | i);
  }
  EXPECT_EQ(registry.Remove(0), nullptr);
  EXPECT_EQ(registry.Remove(17), nullptr);
  EXPECT_EQ(registry.Remove(5).release(),
            reinterpret_cast<SendMessageContext*>(uintptr_t{40}));
  EXPECT_EQ(registry.Remove(5), nullptr);
  EXPECT_EQ(registry.Remove(AckId::MESSAGE_FLAG | 3).release(),
            reinterpret_cast<SendMessageContext*>(uintptr_t{24}));
  auto* next = reinterpret_cast<SendMessageContext*>(uintptr_t{800});
  EXPECT_EQ(registry.Insert(next).GetId(), 5u);
  EXPECT_EQ(registry.Insert(next + 1).GetId(), 3u);
  // The fake pointers must not be deleted.
  std::vector<SendMessageContext*> left;
  registry.RemoveAll([&](std::unique_ptr<SendMessageContext> context) {
    left.push_back(context.release());
  });
  EXPECT_EQ(left.size(), 16u);
}

}  // namespace
}  // namespace varnelo
