// Copyright the libvarnelo authors.
//
// Renewal answers of a metadata service whose answers each case chooses:
// an in-process peer behind the volume's target in the test cluster's
// registry, on loopback.

#include <cstdint>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "cluster_process.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "volume/answer_bytes_for_testing.h"
#include "volume/volume_handle.h"

namespace varnelo {
namespace volume_handle_renewals_test {
namespace {

using answer_bytes_for_testing::Field;
using answer_bytes_for_testing::LayoutBytes;

using cluster::Call;
using cluster::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kMrc = 20001;
constexpr uint32_t kRenewMultipleCredentials = 27;
constexpr char kVolumeUuid[] = "uuid-h";

// One renewed entry with that layout and no file id: a volume that takes
// the answer logs the entry as invalid.
std::string Entry(const std::string& layout) {
  return Field(
      pbrpc::RenewMultipleCredentialsResponse::kRenewedCredentialsFieldNumber,
      Field(pbrpc::RenewedCredentials::kFileLayoutFieldNumber, layout));
}

cluster::PeerOptions PeerWithoutUdp() {
  cluster::PeerOptions options;
  options.udp = false;
  return options;
}

class RenewalAnswerTest : public ::testing::Test {
 protected:
  RenewalAnswerTest()
      : peer_(StartedPeer()),
        cluster_({"--registry",
                  "--target=volume:" + std::string(kVolumeUuid) +
                      "=127.0.0.1:" + std::to_string(peer_->tcp_port())}) {
    RPCOptions rpc;
    rpc.max_attempts = 1;
    rpc.request_timeout_s = 30;
    rpc.retry_delay_s = 1;
    factory_ = RpcChannelFactory::CreateWithTargetResolver(
        "renewals", {"127.0.0.1:" + std::to_string(cluster_.tcp_port())},
        {5, 600}, rpc, std::make_shared<rpc::SSLOptions>(), true);
    factory_->Start();
  }
  ~RenewalAnswerTest() override {
    factory_->Stop();
    peer_->Stop();
  }

  static std::unique_ptr<cluster::RpcPeer> StartedPeer() {
    auto peer = std::make_unique<cluster::RpcPeer>(PeerWithoutUdp());
    peer->Start();
    return peer;
  }

  // What a volume logs while it renews one capability and the peer
  // answers `answer`; the volume is gone (its renewal ended) on return.
  std::string RenewAnsweredWith(const std::string& answer) {
    peer_->Register(kMrc, kRenewMultipleCredentials,
                    [answer](Call&) { return Reply::Raw(answer); });
    return test_support::LoggedBy([&] {
      auto volume = std::make_shared<VolumeHandle>(
          nullptr, "renewals-client", factory_.get(), kVolumeUuid, &options_,
          "direct:127.0.0.1:" + std::to_string(cluster_.tcp_port()), "",
          nullptr);
      pbrpc::FileAccessCapability capability;
      capability.set_global_file_id(std::string(kVolumeUuid) + ":9");
      capability.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
      volume->TriggerCredentialsRenewal(capability);
      volume.reset();  // waits for the renewal in flight
    });
  }

  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive()
          ? nullptr
          : std::make_unique<ScopedGlobalBufferPool>();
  std::unique_ptr<cluster::RpcPeer> peer_;
  cluster::ClusterProcess cluster_;
  std::unique_ptr<RpcChannelFactory> factory_;
  Options options_;
};

// Each layout of a renewal answer keeps the bounds of an open answer's
// layout, and the answer holds no more entries than capabilities were
// renewed: beyond that the answer is refused before it is parsed, and the
// renewal fails as a failed call does.
TEST_F(RenewalAnswerTest, LayoutsBeyondTheBoundsOfAnOpenAnswerAreRefused) {
  constexpr char kTaken[] = "Received invalid file ID with capability update.";
  constexpr char kFailed[] = "Renewing file access capabilities failed";
  struct Case {
    const char* what;
    std::string answer;
    const char* refusal;  // null: the answer is taken
  };
  const Case cases[] = {
      {"1024 stripes", Entry(LayoutBytes(1, 1024)), nullptr},
      {"65536 segments of one stripe", Entry(LayoutBytes(65536, 1)), nullptr},
      {"1025 stripes in a segment", Entry(LayoutBytes(1, 1025)),
       "more than 1024 layout stripes in one entry"},
      {"a million stripes", Entry(LayoutBytes(1, 1000000)),
       "more than 1024 layout stripes"},
      {"65537 segments", Entry(LayoutBytes(65537, 0)),
       "more than 65536 layout segments"},
      {"65 segments of 1024 stripes", Entry(LayoutBytes(65, 1024)),
       "more than 65536 layout stripes"},
      {"segments split over two layouts of the entry",
       Field(pbrpc::RenewMultipleCredentialsResponse::
                 kRenewedCredentialsFieldNumber,
             Field(pbrpc::RenewedCredentials::kFileLayoutFieldNumber,
                   LayoutBytes(40000, 0)) +
                 Field(pbrpc::RenewedCredentials::kFileLayoutFieldNumber,
                       LayoutBytes(40000, 0))),
       "more than 65536 layout segments"},
      {"two entries for one capability",
       Entry(LayoutBytes(1, 1)) + Entry(LayoutBytes(1, 1)),
       "more than 1 renewed credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string logged = RenewAnsweredWith(c.answer);
    if (c.refusal == nullptr) {
      EXPECT_THAT(logged, HasSubstr(kTaken));
      EXPECT_THAT(logged, Not(HasSubstr(kFailed)));
    } else {
      EXPECT_THAT(logged, Not(HasSubstr(kTaken)));
      EXPECT_THAT(logged, HasSubstr(kFailed));
      EXPECT_THAT(logged, HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace volume_handle_renewals_test
}  // namespace varnelo
