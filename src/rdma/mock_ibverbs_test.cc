// Copyright the libvarnelo authors.

#include "rdma/mock_ibverbs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace varnelo {
namespace {

class MockIbVerbsTest : public testing::Test {
 protected:
  MockIbVerbsTest() { FillSimulatedIbVerbs(&verbs_); }

  IbVerbs verbs_;
};

TEST_F(MockIbVerbsTest, QueuePairsAreNumberedAcrossDevicesAndKeepTheirState) {
  ibv_context* first = CreateFakeContext();
  ibv_context* second = CreateFakeContext();
  ibv_pd* pd1 = verbs_.ibv_alloc_pd(first);
  ibv_pd* pd2 = verbs_.ibv_alloc_pd(second);
  ibv_qp_init_attr init{};
  ibv_qp* a = verbs_.ibv_create_qp(pd1, &init);
  ibv_qp* b = verbs_.ibv_create_qp(pd2, &init);
  EXPECT_EQ(b->qp_num, a->qp_num + 1);
  EXPECT_EQ(FindSimulatedQueuePair(a->qp_num), a);

  ibv_qp_attr attributes{};
  ibv_qp_init_attr created{};
  verbs_.ibv_query_qp(a, &attributes, IBV_QP_STATE, &created);
  EXPECT_EQ(attributes.qp_state, IBV_QPS_UNKNOWN);
  attributes.qp_state = IBV_QPS_RTS;
  verbs_.ibv_modify_qp(a, &attributes, IBV_QP_STATE);
  verbs_.ibv_query_qp(a, &attributes, IBV_QP_STATE, &created);
  EXPECT_EQ(attributes.qp_state, IBV_QPS_RTS);

  const uint32_t number = a->qp_num;
  EXPECT_EQ(verbs_.ibv_destroy_qp(a), 0);
  EXPECT_EQ(FindSimulatedQueuePair(number), nullptr);
  verbs_.ibv_destroy_qp(b);
  verbs_.ibv_dealloc_pd(pd1);
  verbs_.ibv_dealloc_pd(pd2);
  verbs_.ibv_close_device(first);
  verbs_.ibv_close_device(second);
}

TEST_F(MockIbVerbsTest, OneEventPerArmingAndOnlyWhileCompletionsWait) {
  ibv_context* context = CreateFakeContext();
  ibv_pd* pd = verbs_.ibv_alloc_pd(context);
  ibv_qp_init_attr init{};
  ibv_qp* qp = verbs_.ibv_create_qp(pd, &init);
  ibv_comp_channel* channel = verbs_.ibv_create_comp_channel(context);
  int user_context = 0;
  ibv_cq* cq = verbs_.ibv_create_cq(context, 16, &user_context, channel, 0);

  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  EXPECT_EQ(verbs_.ibv_get_cq_event(channel, &event_cq, &event_context), -1);
  EXPECT_EQ(ibv_req_notify_cq(cq, 0), 0);
  AddCompletionEvent(context, qp->qp_num, false, 40, IBV_WC_SUCCESS,
                     IBV_WC_SEND, 0, false, 0);
  AddCompletionEvent(context, qp->qp_num, false, 48, IBV_WC_SUCCESS,
                     IBV_WC_RECV, 100, true, 0x10000080);
  ASSERT_EQ(verbs_.ibv_get_cq_event(channel, &event_cq, &event_context), 0);
  EXPECT_EQ(event_cq, cq);
  EXPECT_EQ(event_context, &user_context);
  ibv_wc completions[16];
  ASSERT_EQ(ibv_poll_cq(cq, 16, completions), 2);
  EXPECT_EQ(completions[0].wr_id, 40u);
  EXPECT_EQ(completions[1].byte_len, 100u);
  EXPECT_EQ(completions[1].wc_flags, static_cast<unsigned>(IBV_WC_WITH_IMM));
  EXPECT_EQ(completions[1].imm_data, 0x10000080u);
  EXPECT_EQ(verbs_.ibv_get_cq_event(channel, &event_cq, &event_context), -1);
  verbs_.ibv_ack_cq_events(cq, 1);

  ibv_gid gid;
  verbs_.ibv_query_gid(context, 1, 3, &gid);
  EXPECT_EQ(std::memcmp(gid.raw, "ABCDEFGHIJLMNOPQ", 16), 0);
  EXPECT_STREQ(verbs_.ibv_wc_status_str(static_cast<ibv_wc_status>(22)),
               "<unknown ibv_wc_status value>");

  EXPECT_EQ(verbs_.ibv_destroy_cq(cq), 0);
  EXPECT_EQ(verbs_.ibv_destroy_comp_channel(channel), 0);
  verbs_.ibv_destroy_qp(qp);
  verbs_.ibv_dealloc_pd(pd);
  verbs_.ibv_close_device(context);
}

TEST_F(MockIbVerbsTest, PortAndRegistration) {
  ibv_context* context = CreateFakeContext();
  ibv_port_attr port;
  ASSERT_EQ(verbs_.QueryPort(context, 1, &port), 0);
  EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
  EXPECT_EQ(port.gid_tbl_len, 3);
  EXPECT_EQ(port.lid, 1234);
  EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_INFINIBAND);
  ibv_pd* pd = verbs_.ibv_alloc_pd(context);
  std::vector<char> memory(4096, 7);
  ibv_mr* mr = verbs_.ibv_reg_mr(pd, memory.data(), memory.size(),
                                 IBV_ACCESS_LOCAL_WRITE);
  EXPECT_EQ(mr->addr, memory.data());
  EXPECT_EQ(mr->rkey, 456u);
  EXPECT_EQ(mr->lkey, 789u);
  verbs_.ibv_dereg_mr(mr);
  verbs_.ibv_dealloc_pd(pd);
  verbs_.ibv_close_device(context);
}

TEST_F(MockIbVerbsTest,
       DestroyingAQueueWithUnacknowledgedEventsIsAnInternalError) {
  EXPECT_DEATH(
      {
        ibv_context* context = CreateFakeContext();
        ibv_comp_channel* channel = verbs_.ibv_create_comp_channel(context);
        ibv_cq* cq = verbs_.ibv_create_cq(context, 1, nullptr, channel, 0);
        ibv_req_notify_cq(cq, 0);
        AddCompletionEvent(context, 0, true, 0, IBV_WC_SUCCESS, IBV_WC_SEND, 0,
                           false, 0);
        ibv_cq* event_cq;
        void* event_context;
        verbs_.ibv_get_cq_event(channel, &event_cq, &event_context);
        verbs_.ibv_destroy_cq(cq);
      },
      "Not all events were acknowledged at ibv_destroy_cq");
}

}  // namespace
}  // namespace varnelo
