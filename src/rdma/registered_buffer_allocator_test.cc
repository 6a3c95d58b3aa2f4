// Copyright the libvarnelo authors.

#include "rdma/registered_buffer_allocator.h"

#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/rdma_config.h"

namespace varnelo {
namespace {

class RegisteredBufferAllocatorTest : public testing::Test {
 protected:
  RegisteredBufferAllocatorTest() {
    auto table = std::make_unique<IbVerbs>();
    FillSimulatedIbVerbs(table.get());
    IbVerbs::Install(std::move(table));
    for (auto& context : contexts_) {
      context = CreateFakeContext();
      domains_.push_back(IbVerbs::Get()->ibv_alloc_pd(context));
    }
  }
  ~RegisteredBufferAllocatorTest() override {
    for (ibv_pd* pd : domains_) IbVerbs::Get()->ibv_dealloc_pd(pd);
    for (ibv_context* context : contexts_)
      IbVerbs::Get()->ibv_close_device(context);
  }

  ibv_context* contexts_[2];
  std::vector<ibv_pd*> domains_;
};

TEST_F(RegisteredBufferAllocatorTest,
       ReservationIsTheNextCacheLineMultipleAbove) {
  if (RegisteredBufferAllocator::GetCacheLineWidth() != 64) GTEST_SKIP();
  EXPECT_EQ(RegisteredBufferAllocator::GetStructureReservation(1), 128);
  EXPECT_EQ(RegisteredBufferAllocator::GetStructureReservation(2), 128);
  EXPECT_EQ(RegisteredBufferAllocator::GetStructureReservation(8), 192);
}

TEST_F(RegisteredBufferAllocatorTest,
       EveryDomainRegistersTheMemoryForLocalUseOnly) {
  RegisteredBufferAllocator allocator(domains_);
  const int64_t bytes_before = rdma_metrics::RegisteredBytes().Get();
  const int64_t allocations_before =
      rdma_metrics::RegisteredBufferAllocations().Get();
  Buffer* buffer = allocator.Allocate(nullptr, 4096);
  const int64_t reservation =
      RegisteredBufferAllocator::GetStructureReservation(2);
  EXPECT_EQ(buffer->memory(), reinterpret_cast<char*>(buffer) + reservation);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->memory()) %
                RegisteredBufferAllocator::GetCacheLineWidth(),
            0u);
  EXPECT_EQ(rdma_metrics::RegisteredBytes().Get(), bytes_before + 4096);
  EXPECT_EQ(rdma_metrics::RegisteredBufferAllocations().Get(),
            allocations_before + 1);
  ibv_mr* const* regions = RegisteredBufferAllocator::GetMemoryRegions(buffer);
  EXPECT_EQ(regions[0]->pd, nullptr);
  EXPECT_EQ(regions[0]->context, contexts_[0]);
  EXPECT_EQ(regions[1]->context, contexts_[1]);
  EXPECT_EQ(regions[1]->addr, buffer->memory());
  EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(buffer, 1), 789u);
  EXPECT_EQ(RegisteredBufferAllocator::kAccessFlags & IBV_ACCESS_REMOTE_READ,
            0);
  allocator.Free(buffer);
  EXPECT_EQ(rdma_metrics::RegisteredBytes().Get(), bytes_before);
}

TEST_F(RegisteredBufferAllocatorTest,
       NullDomainLeavesTheBufferUnregisteredAndWarnsOnce) {
  RegisteredBufferAllocator allocator({nullptr});
  Buffer* first = nullptr;
  Buffer* second = nullptr;
  const std::string logged = test_support::LoggedBy([&] {
    first = allocator.Allocate(nullptr, 100);
    second = allocator.Allocate(nullptr, 100);
  });
  EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(first, 0),
            RegisteredBufferAllocator::kNullLocalKey);
  const size_t at =
      logged.find("Configured for test, not registering buffer for RDMA: ");
  // Once per process: another test may have logged it already.
  EXPECT_EQ(
      logged.find("Configured for test", at == std::string::npos ? 0 : at + 1),
      std::string::npos);
  allocator.Free(first);
  allocator.Free(second);
}

}  // namespace
}  // namespace varnelo
