// Copyright the libvarnelo authors.
//
// The client stubs against their schemas: every method of every stub sends
// the ids and the name that the schema's descriptors give, in the schema's
// order, with the caller's messages; and against the ids the cluster's
// services answer to.

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "pbrpc/PBRPC.pb.h"
#include "rpc/resolver_stub.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/tenant_service_stub.h"
#include "stubs_for_testing.h"

namespace varnelo {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

struct SentCall {
  std::string name;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  const google::protobuf::Message* request = nullptr;
  // The control's response message as SendRequest found it.
  const google::protobuf::Message* response = nullptr;
  size_t data_views = 0;
  uint32_t estimated_response_data_size = 0;
  // Taken at the send: the messages are gone when the test looks.
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* response_type = nullptr;
};

// Records what the stubs hand over; sends nothing.
class RecordingChannel : public RpcChannel {
 public:
  RecordingChannel(std::vector<SentCall>* sent, int* destroyed)
      : sent_(sent), destroyed_(destroyed) {}
  ~RecordingChannel() override { ++*destroyed_; }

  void SendRequest(const char* method_name, uint32_t interface_id,
                   uint32_t proc_id, google::protobuf::Message* request,
                   std::vector<BufferView> data, RpcControl* control,
                   uint32_t estimated_response_data_size) override {
    google::protobuf::Message* response = control->response_message();
    sent_->push_back(
        {method_name, interface_id, proc_id, request, response, data.size(),
         estimated_response_data_size, request->GetDescriptor(),
         response == nullptr ? nullptr : response->GetDescriptor()});
  }
  RpcChannel* Clone() override { return nullptr; }
  void SetTargets(const std::vector<std::string>&) override {}
  int GetTargetCount() override { return 0; }
  void MoveToNextTarget() override {}
  void SetPrepareCallback(PrepareRequestCallback) override {}
  void SetLoggingDetailsCallback(LoggingDetailsCallback) override {}
  std::string GetLoggingDetails(const google::protobuf::Message&) override {
    return "";
  }
  void SetErrorResponseCallback(ErrorResponseCallback) override {}
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  int GetEndpointCount() override { return 0; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void ReportFailure(const rpc::TargetDescriptor&, bool) override {}
  void PrepareRequest(const PrepareRequestCallback&, google::protobuf::Message*,
                      const std::string&,
                      pbrpc::RPCHeader_ErrorResponse*) override {}
  void NotifyErrorResponse(google::protobuf::Message*,
                           const pbrpc::RPCHeader_ErrorResponse&) override {}

 private:
  std::vector<SentCall>* const sent_;
  int* const destroyed_;
};

// Every generated method's call, with what the caller passed.
struct RecordedCall {
  StubCallForTesting call;
  SentCall sent;
};

class StubsTest : public ::testing::Test {
 protected:
  // Calls every method of every generated stub once.
  std::vector<RecordedCall> CallEverything() {
    std::vector<RecordedCall> recorded;
    CallEveryStubMethodForTesting(
        [this] { return new RecordingChannel(&sent_, &destroyed_); },
        [&](const StubCallForTesting& call) {
          EXPECT_EQ(sent_.size(), recorded.size() + 1)
              << call.service << "." << call.method
              << " must make exactly one call";
          if (sent_.size() == recorded.size() + 1) {
            recorded.push_back({call, sent_.back()});
          }
        });
    return recorded;
  }

  std::vector<SentCall> sent_;
  int destroyed_ = 0;
};

TEST_F(StubsTest, EveryMethodSendsTheIdsNameAndMessagesOfItsSchemaInOrder) {
  const std::vector<RecordedCall> recorded = CallEverything();
  // Position of the next method per service, to check the order.
  std::map<std::string, int> next_method;
  for (const RecordedCall& r : recorded) {
    const ServiceDescriptor* service =
        DescriptorPool::generated_pool()->FindServiceByName(r.call.service);
    ASSERT_NE(service, nullptr) << r.call.service;
    const int index = next_method[r.call.service]++;
    ASSERT_LT(index, service->method_count()) << r.call.service;
    const MethodDescriptor* method = service->method(index);
    SCOPED_TRACE(method->full_name());
    EXPECT_EQ(r.call.method, method->name());
    EXPECT_EQ(r.sent.name, service->name() + "::" + method->name());
    EXPECT_EQ(r.sent.interface_id,
              service->options().GetExtension(pbrpc::interface_id));
    EXPECT_EQ(r.sent.proc_id, method->options().GetExtension(pbrpc::proc_id));
    // The caller's own objects, the response recorded before the send.
    EXPECT_EQ(r.sent.request, r.call.request);
    EXPECT_EQ(r.sent.response, r.call.response);
    EXPECT_EQ(r.sent.request_type, method->input_type());
    EXPECT_EQ(r.sent.response_type, method->output_type());
    // Bulk data only where the schema says so.
    const bool data_in = method->options().GetExtension(pbrpc::data_in);
    const bool data_out = method->options().GetExtension(pbrpc::data_out);
    EXPECT_EQ(r.sent.data_views, data_in ? r.call.data_views : 0u);
    EXPECT_EQ(r.sent.estimated_response_data_size,
              data_out ? kExpectedDataSizeForTesting : 0u);
  }
  for (const auto& [name, count] : next_method) {
    EXPECT_EQ(count, DescriptorPool::generated_pool()
                         ->FindServiceByName(name)
                         ->method_count())
        << name << ": every method called once";
  }
  // Each stub deleted its own channel, once.
  EXPECT_EQ(destroyed_, static_cast<int>(next_method.size()));
}

// The stubs the library needs and what the cluster's services answer to:
// class, interface id and number of methods.
TEST_F(StubsTest, TheGeneratedStubsAreThoseOfTheClustersServices) {
  const std::map<std::string, std::pair<uint32_t, int>> kExpected = {
      {"varnelo.dir.VolumeRegistry", {14001, 24}},
      {"varnelo.dir.DirectoryServiceRegistry", {13001, 20}},
      {"varnelo.dir.UserManagement", {41001, 13}},
      {"varnelo.metrics.MetricsDataSinkService", {51001, 1}},
      {"varnelo.pbrpc.PosixFileService", {22001, 24}},
      {"varnelo.pbrpc.MRCService", {20001, 6}},
      {"varnelo.mrc.MrcManagement", {23001, 26}},
      {"osd.StorageService", {30004, 18}},
      {"varnelo.dir.TimeSource", {11001, 1}},
      {"varnelo.pbrpc.VerbsService", {2, 1}},
  };
  std::map<std::string, std::pair<uint32_t, int>> found;
  for (const RecordedCall& r : CallEverything()) {
    auto& entry = found[r.call.service];
    entry.first = r.sent.interface_id;
    ++entry.second;
  }
  EXPECT_EQ(found, kExpected);
  EXPECT_EQ(dir::VolumeRegistry::kInterfaceId, 14001u);
  EXPECT_EQ(osd::StorageService::kInterfaceId, 30004u);
}

// Known answers where the order of the schema and the order of the ids
// part, and the bulk-data methods.
TEST_F(StubsTest, KnownCalls) {
  struct Case {
    const char* name;
    uint32_t interface_id;
    uint32_t proc_id;
    size_t data_views;
    uint32_t estimate;
  };
  const Case kCases[] = {
      {"VolumeRegistry::statVolume", 14001, 14, 0, 0},
      {"MrcManagement::resetAccounting", 23001, 17, 0, 0},
      {"PosixFileService::setXattr", 22001, 13, 0, 0},
      {"PosixFileService::setXattrs", 22001, 25, 0, 0},
      {"PosixFileService::getXattr", 22001, 14, 0, 0},
      {"PosixFileService::createSpecialFile", 22001, 27, 0, 0},
      {"MRCService::update_file_size", 20001, 22, 0, 0},
      {"DirectoryServiceRegistry::deleteService", 13001, 19, 0, 0},
      {"UserManagement::whoAmI", 41001, 13, 0, 0},
      {"MetricsDataSinkService::push", 51001, 1, 0, 0},
      {"TimeSource::getGlobalTime", 11001, 1, 0, 0},
      {"VerbsService::connectQueuePair", 2, 1, 0, 0},
      {"StorageService::read", 30004, 1, 0, kExpectedDataSizeForTesting},
      {"StorageService::write", 30004, 2, 3, 0},
      {"StorageService::inconsistentRead", 30004, 15, 0,
       kExpectedDataSizeForTesting},
      {"StorageService::freezeFile", 30004, 20, 0, 0},
  };
  std::map<std::string, SentCall> by_name;
  std::vector<std::string> order;
  for (const RecordedCall& r : CallEverything()) {
    by_name[r.sent.name] = r.sent;
    order.push_back(r.sent.name);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(by_name.count(c.name), 1u);
    const SentCall& sent = by_name[c.name];
    EXPECT_EQ(sent.interface_id, c.interface_id);
    EXPECT_EQ(sent.proc_id, c.proc_id);
    EXPECT_EQ(sent.data_views, c.data_views);
    EXPECT_EQ(sent.estimated_response_data_size, c.estimate);
  }
  const auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  // setXattrs sits between setXattr and getXattr; resetAccounting is last.
  EXPECT_EQ(position("PosixFileService::setXattrs"),
            position("PosixFileService::setXattr") + 1);
  EXPECT_EQ(position("PosixFileService::getXattr"),
            position("PosixFileService::setXattrs") + 1);
  EXPECT_EQ(position("MrcManagement::resetAccounting"),
            position("MrcManagement::updateSnapshot") + 1);
  EXPECT_EQ(position("MrcManagement::createVolume"),
            position("MrcManagement::resetAccounting") - 25);
}

TEST_F(StubsTest, WrittenOutStubsSendTheirIdsAndNames) {
  {
    resolver::TargetResolver stub(new RecordingChannel(&sent_, &destroyed_));
    RpcControl control;
    resolver::ResolveTargetRequest request;
    resolver::ResolveTargetResponse response;
    stub.resolveTarget(&control, &request, &response);
    EXPECT_EQ(sent_.back().response, &response);
    resolver::ResolveTargetBatchRequest batch_request;
    resolver::ResolveTargetBatchResponse batch_response;
    stub.resolveTargetBatch(&control, &batch_request, &batch_response);
    EXPECT_EQ(sent_.back().request, &batch_request);
    EXPECT_EQ(sent_.back().response, &batch_response);
  }
  {
    registry::TenantService stub(new RecordingChannel(&sent_, &destroyed_));
    RpcControl control;
    resolver::ResolveTargetRequest request;  // any message will do
    resolver::ResolveTargetResponse response;
    stub.deleteTenant(&control, &request, &response);
    stub.getTenants(&control, &request, &response);
    stub.resolveTenantName(&control, &request, &response);
    stub.setTenant(&control, &request, &response);
    stub.streamTenantEvents(&control, &request, &response);
  }
  EXPECT_EQ(destroyed_, 2);
  const std::vector<std::tuple<std::string, uint32_t, uint32_t>> kExpected = {
      {"TargetResolver::resolveTarget", 12001, 1},
      {"TargetResolver::resolveTargetBatch", 12001, 2},
      {"TenantService::deleteTenant", 80001, 2},
      {"TenantService::getTenants", 80001, 3},
      {"TenantService::resolveTenantName", 80001, 4},
      {"TenantService::setTenant", 80001, 5},
      {"TenantService::streamTenantEvents", 80001, 6},
  };
  ASSERT_EQ(sent_.size(), kExpected.size());
  for (size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(
        std::make_tuple(sent_[i].name, sent_[i].interface_id, sent_[i].proc_id),
        kExpected[i]);
    EXPECT_EQ(sent_[i].data_views, 0u);
    EXPECT_EQ(sent_[i].estimated_response_data_size, 0u);
  }
}

}  // namespace
}  // namespace varnelo
