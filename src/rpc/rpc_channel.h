// Copyright the libvarnelo authors.
//
// RpcChannel: what a client stub sends its calls through. Each stub owns
// one channel; the channel factory makes it for a list of targets (service
// UUIDs, "registry:", "direct:host:port") with a copy of the RPC options.
//
//   std::unique_ptr<RpcChannel> channel = factory->CreateChannel({uuid});
//   RpcControl control;
//   control.SetResponseMessage(&response);
//   channel->SendRequest("getattr", kInterfaceId, kProcId, &request, {},
//                        &control, 0);
//   control.Wait();
//
// SendRequest returns once the first attempt has been handed on; the call
// ends, successfully or not, through the RpcControl, never by an exception
// out of SendRequest. For every call the channel builds the request data
// (call id from the process-wide counter, request id, credentials and
// priority of the control) and a retry context, which runs the attempts.
//
// rpc::RpcChannel, the only implementation, keeps what outlives one call:
// its target selector (which target and endpoint are current), the
// connection cached for the current target, and three callbacks its owner
// may install before making calls: one that adapts a request to the chosen
// target, one that adds details to log lines, and one told of every error
// response.
//
// Thread-safety: SendRequest and the target steering may run on any
// thread, several calls at once; mutex_ guards the cached connection, the
// selector locks itself. The callbacks are installed by the owner before
// calls are made and are not guarded. The owner must not destroy a channel
// while calls on it are running (they hold it by plain pointer).

#ifndef VARNELO_RPC_RPC_CHANNEL_H_
#define VARNELO_RPC_RPC_CHANNEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/common/rpc_options.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"

namespace varnelo {

class RpcTargetSelector;
class ServiceEndpoint;
class TargetResolverInterface;

namespace rpc {
class RetryContext;
class RpcClient;
class TargetConnectionPool;
}  // namespace rpc

// Extra text for the log lines of a call, made from its request.
using LoggingDetailsCallback =
    std::function<std::string(const google::protobuf::Message& request)>;
// Told of every error response an attempt receives.
using ErrorResponseCallback =
    std::function<void(google::protobuf::Message* request,
                       const pbrpc::RPCHeader_ErrorResponse& error)>;

// The interface the stubs hold.
class RpcChannel {
 public:
  virtual ~RpcChannel() = default;

  // Starts one call. `method_name` lives as long as the process; `request`,
  // the data views' buffers and `control` live until the control reports
  // completion. `estimated_response_data_size` (0: unknown) goes into the
  // request header.
  virtual void SendRequest(const char* method_name, uint32_t interface_id,
                           uint32_t proc_id, google::protobuf::Message* request,
                           std::vector<BufferView> data, RpcControl* control,
                           uint32_t estimated_response_data_size) = 0;

  // A new channel (owned by the caller) with the same client, options,
  // targets and current target and the same preparation callback, but no
  // cached connection and neither logging-details nor error callback.
  virtual RpcChannel* Clone() = 0;

  // Target steering; each drops the cached connection unless noted.
  // SetTargets keeps it when the current target is still in the list.
  virtual void SetTargets(const std::vector<std::string>& targets) = 0;
  virtual int GetTargetCount() = 0;
  virtual void MoveToNextTarget() = 0;

  virtual void SetPrepareCallback(PrepareRequestCallback cb) = 0;
  virtual void SetLoggingDetailsCallback(LoggingDetailsCallback cb) = 0;
  // Asserts that a logging-details callback is set.
  virtual std::string GetLoggingDetails(
      const google::protobuf::Message& request) = 0;
  virtual void SetErrorResponseCallback(ErrorResponseCallback cb) = 0;

  virtual bool IsEndpointDead(const std::string& host, uint16_t port) = 0;
  // Endpoints of the current target as the last resolution gave them.
  virtual int GetEndpointCount() = 0;
  // Takes over the target a REDIRECT names; true when it is the target that
  // failed last (a redirect back).
  virtual bool AbsorbRedirect(const std::string& redirect_target) = 0;
  // Moves past the endpoint of a failed attempt; with `invalidate` the
  // resolver forgets the target's cached endpoints.
  virtual void ReportFailure(const rpc::TargetDescriptor& failed,
                             bool invalidate) = 0;
  // Runs the channel's preparation callback, or else the call's
  // `per_request_callback` (both set is a programming error), and fails the
  // attempt with RETRY_OTHER_IMMEDIATELY in `error` when the target moved
  // meanwhile.
  virtual void PrepareRequest(
      const PrepareRequestCallback& per_request_callback,
      google::protobuf::Message* request, const std::string& target,
      pbrpc::RPCHeader_ErrorResponse* error) = 0;
  virtual void NotifyErrorResponse(
      google::protobuf::Message* request,
      const pbrpc::RPCHeader_ErrorResponse& error) = 0;
};

namespace rpc {

class RpcChannel : public ::varnelo::RpcChannel {
 public:
  // A resolved target, shared between the channel and the attempts that
  // use it; a replacement never invalidates an attempt using the old one.
  struct CachedConnection {
    std::string target;
    TargetDescriptor descriptor;
    // Empty when the network client sends through its own pools only.
    std::shared_ptr<TargetConnectionPool> connection;
    // descriptor.ToString(), made once: every attempt's record and every
    // call's result name the target.
    std::string descriptor_text;
  };

  // `resolver` is not owned and outlives the channel (the factory owns it).
  RpcChannel(std::shared_ptr<RpcClient> client,
             const std::vector<std::string>& targets,
             TargetResolverInterface* resolver, const RPCOptions& options);
  ~RpcChannel() override;

  RpcChannel(const RpcChannel&) = delete;
  RpcChannel& operator=(const RpcChannel&) = delete;

  void SendRequest(const char* method_name, uint32_t interface_id,
                   uint32_t proc_id, google::protobuf::Message* request,
                   std::vector<BufferView> data, RpcControl* control,
                   uint32_t estimated_response_data_size) override;
  ::varnelo::RpcChannel* Clone() override;
  void SetTargets(const std::vector<std::string>& targets) override;
  int GetTargetCount() override;
  void MoveToNextTarget() override;
  void SetPrepareCallback(PrepareRequestCallback cb) override;
  void SetLoggingDetailsCallback(LoggingDetailsCallback cb) override;
  std::string GetLoggingDetails(
      const google::protobuf::Message& request) override;
  void SetErrorResponseCallback(ErrorResponseCallback cb) override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  int GetEndpointCount() override;
  bool AbsorbRedirect(const std::string& redirect_target) override;
  void ReportFailure(const TargetDescriptor& failed, bool invalidate) override;
  void PrepareRequest(const PrepareRequestCallback& per_request_callback,
                      google::protobuf::Message* request,
                      const std::string& target,
                      pbrpc::RPCHeader_ErrorResponse* error) override;
  void NotifyErrorResponse(
      google::protobuf::Message* request,
      const pbrpc::RPCHeader_ErrorResponse& error) override;

  // The retry context's start of every attempt: hands the cached target to
  // the context's SendRpc, or resolves the current target first (the
  // answer may come later on a resolver thread).
  void SendViaCurrentTarget(RetryContext* context, TraceLog* trace_context)
      EXCLUDES(mutex_);

  RpcClient* client() const { return client_.get(); }
  const RPCOptions& options() const { return options_; }

 private:
  // For Clone.
  RpcChannel(const RpcChannel& other, int clone_tag);

  void OnTargetResolved(RetryContext* context, const std::string& target,
                        const ServiceEndpoint& endpoint) EXCLUDES(mutex_);
  void DropCachedConnection() EXCLUDES(mutex_);
  // Whether the attempt to `target` at `endpoint` uses TLS.
  bool ShouldEncrypt(const std::string& target, const ServiceEndpoint& endpoint)
      EXCLUDES(mutex_);

  PrepareRequestCallback prepare_cb_;
  const std::shared_ptr<RpcClient> client_;
  Mutex mutex_;
  const std::unique_ptr<RpcTargetSelector> selector_;
  std::shared_ptr<CachedConnection> cached_connection_ GUARDED_BY(mutex_);
  // Targets that redirects named while TLS is configured: never plain.
  std::set<std::string> redirected_targets_ GUARDED_BY(mutex_);
  const RPCOptions options_;
  LoggingDetailsCallback logging_details_cb_;
  ErrorResponseCallback error_response_cb_;
};

// The next id of the process-wide call-id counter (starts at 1, wraps at
// 2^32); every attempt of every call takes one.
uint32_t NextCallId();

}  // namespace rpc
}  // namespace varnelo

#endif  // VARNELO_RPC_RPC_CHANNEL_H_
