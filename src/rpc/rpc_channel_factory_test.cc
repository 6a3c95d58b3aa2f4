// Copyright the libvarnelo authors.

#include "rpc/rpc_channel_factory.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "net/buffer_pool.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_status_page.h"
#include "rpc_peer.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

constexpr uint32_t kInterface = 30002;

class RpcChannelFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.RegisterEcho(kInterface, 1);
    peer_.Start();
    options_.max_attempts = 0;
    options_.retry_delay_s = 1;
    options_.request_timeout_s = 30;
  }
  void TearDown() override {
    peer_.Stop();
    rpc::NewNetClientFeature();  // registered
    FeatureFlag::DisableByName("new_net_client");
  }

  std::string Direct() const {
    return "direct:127.0.0.1:" + std::to_string(peer_.tcp_port());
  }

  // One echo call through a channel of `factory`.
  void EchoThrough(RpcChannelFactory* factory) {
    std::unique_ptr<RpcChannel> channel = factory->CreateChannel({Direct()});
    pbrpc::UserCredentials request;
    request.set_username("erin");
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetResponseMessage(&response);
    channel->SendRequest("echo", kInterface, 1, &request, {}, &control, 0);
    control.Wait();
    EXPECT_EQ("erin", response.username());
  }

  ScopedGlobalBufferPool pool_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  RPCOptions options_;
  NetworkClientTimeouts timeouts_{5, 600};
};

// The feature flag chooses the network client; RDMA is never set up here.
TEST_F(RpcChannelFactoryTest, BuildsTheClientTheFeatureFlagChooses) {
  for (bool new_client : {false, true}) {
    SCOPED_TRACE(new_client);
    if (new_client) {
      ASSERT_TRUE(FeatureFlag::ApplyByName("new_net_client"));
    }
    std::unique_ptr<RpcChannelFactory> factory =
        RpcChannelFactory::CreateStandalone(
            timeouts_, options_, std::make_shared<rpc::SSLOptions>());
    EXPECT_EQ("standalone_client", factory->name());
    EXPECT_EQ(new_client, dynamic_cast<rpc::MultiCoreClient*>(
                              factory->client().get()) != nullptr);
    EXPECT_EQ(!new_client, dynamic_cast<rpc::MultiClient*>(
                               factory->client().get()) != nullptr);
    factory->Start();
    EchoThrough(factory.get());
    factory->Stop();
  }
}

TEST_F(RpcChannelFactoryTest, StartSetsOnlyARetryModeThatIsSet) {
  const RpcRetryMode before = GetDefaultRpcRetryMode();
  {
    std::unique_ptr<RpcChannelFactory> factory =
        RpcChannelFactory::CreateDirectOnlyClient(
            timeouts_, options_, std::make_shared<rpc::SSLOptions>());
    EXPECT_EQ("java_rpc_client", factory->name());
    factory->Start();
    EXPECT_EQ(before, GetDefaultRpcRetryMode());
    factory->Stop();
  }
  options_.retry_mode = kRpcRetryModeInteractive;
  std::unique_ptr<RpcChannelFactory> factory =
      RpcChannelFactory::CreateDirectOnlyClient(
          timeouts_, options_, std::make_shared<rpc::SSLOptions>());
  factory->Start();
  EXPECT_EQ(kRpcRetryModeInteractive, GetDefaultRpcRetryMode());
  factory->Stop();
  SetDefaultRpcRetryMode(before);
}

// Channels carry the factory's TLS flag, also when made with options of
// their own.
TEST_F(RpcChannelFactoryTest, ChannelsOfATlsFactoryUseTls) {
  auto ssl = std::make_shared<rpc::SSLOptions>(true, "", "", "", "", "", "", "",
                                               "", "", "", false);
  ASSERT_TRUE(ssl->enabled());
  std::unique_ptr<RpcChannelFactory> factory =
      RpcChannelFactory::CreateDirectOnlyClient(timeouts_, options_, ssl);
  EXPECT_TRUE(factory->rpc_options().ssl_enabled);
  std::unique_ptr<RpcChannel> channel = factory->CreateChannel({Direct()});
  EXPECT_TRUE(
      static_cast<rpc::RpcChannel*>(channel.get())->options().ssl_enabled);
  std::unique_ptr<RpcChannel> own =
      factory->CreateChannel({Direct()}, RPCOptions());
  EXPECT_TRUE(static_cast<rpc::RpcChannel*>(own.get())->options().ssl_enabled);
}

TEST_F(RpcChannelFactoryTest, StopClearsTheCallRecords) {
  std::unique_ptr<RpcChannelFactory> factory =
      RpcChannelFactory::CreateStandalone(timeouts_, options_,
                                          std::make_shared<rpc::SSLOptions>());
  RpcStatusPage* page = RpcStatusPage::Get();
  const int32_t verbosity =
      page->SetVerbosity(RpcStatusPage::kVerbosityEverything);
  factory->Start();
  EchoThrough(factory.get());
  EXPECT_LT(0, page->size());
  factory->Stop();
  EXPECT_EQ(0, page->size());
  page->SetVerbosity(verbosity);
}

TEST_F(RpcChannelFactoryTest, ResolverFactoryKnowsItsRegistries) {
  std::unique_ptr<RpcChannelFactory> factory =
      RpcChannelFactory::CreateWithTargetResolver(
          "client", {"127.0.0.1:" + std::to_string(peer_.tcp_port())},
          timeouts_, options_, std::make_shared<rpc::SSLOptions>(), true);
  EXPECT_EQ("client", factory->name());
  factory->Start();
  const std::vector<std::string> registries = factory->GetRegistryAddresses();
  ASSERT_EQ(1u, registries.size());
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer_.tcp_port()), registries[0]);
  EchoThrough(factory.get());
  factory->Stop();
}

}  // namespace
}  // namespace varnelo
