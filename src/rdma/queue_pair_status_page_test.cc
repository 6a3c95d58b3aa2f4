// Copyright the libvarnelo authors.

#include "rdma/queue_pair_status_page.h"

#include <gtest/gtest.h>

#include "rdma/queue_pair_fabric_test_support.h"

namespace varnelo {
namespace {

using test_support::QueuePairFabric;

class QueuePairStatusPageTest : public QueuePairFabric {};

TEST_F(QueuePairStatusPageTest, ListsEveryDeviceAndItsQueuePairsAsText) {
  Connect();
  QueuePairStatusPage page;
  EXPECT_EQ(page.GetUri(), "/verbs");
  EXPECT_EQ(page.GenerateStatusPage(""), "No RDMA RPC client registered");
  // Devices are open: the page is internal.
  EXPECT_TRUE(page.IsHidden());
  page.RegisterRepository(&repository_);
  const std::string body = page.GenerateStatusPage("");
  for (int id = 0; id < contexts_->count(); ++id) {
    EXPECT_NE(body.find("<h3>Test context" + std::to_string(id)),
              std::string::npos);
  }
  EXPECT_NE(
      body.find("<tr class=\"mainTable\"><td>" +
                std::to_string(client_->GetQueuePairNumber()) + "</td><td>qp="),
      std::string::npos)
      << body;
  // The description's arrow is text, not the start of a tag.
  EXPECT_EQ(body.find("<-"), std::string::npos);
  EXPECT_NE(body.find("&lt;-"), std::string::npos);
  page.UnregisterRepository(nullptr);
  page.UnregisterRepository(&repository_);
  EXPECT_EQ(page.GenerateStatusPage(""), "No RDMA RPC client registered");
}

}  // namespace
}  // namespace varnelo
