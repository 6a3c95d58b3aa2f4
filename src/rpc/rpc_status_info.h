// Copyright the libvarnelo authors.
//
// The record of one RPC call as the RPC status page keeps it: the call's
// key, its request, the attempts made so far and, filled on demand, the
// redacted texts of request and response.
//
// Calls are recorded on their callers' threads, and printing a message
// costs many times what serializing it does: a recorded message is kept
// as its bytes and printed only when the record is shown (MakeTexts).
// The bytes are taken while the caller's message is still there, so
// nothing is read after the caller may have freed it.
//
// Thread-safety: plain values. The page keeps records in a striped hash map
// and reads or changes a record only under the stripe lock of its key.

#ifndef VARNELO_RPC_RPC_STATUS_INFO_H_
#define VARNELO_RPC_RPC_STATUS_INFO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/strong_type.h"
#include "net/client_request_data.h"

namespace varnelo {

// The key of a call: the call id of its first attempt and the monotonic
// time at which the call began. Call ids wrap, so the id alone is not
// unique over the life of a process.
struct CallIdPlusStartTime {
  uint32_t call_id = 0;
  steady_ns_t start_time;

  friend bool operator==(const CallIdPlusStartTime& a,
                         const CallIdPlusStartTime& b) = default;
};

struct RpcStatusInfo {
  // The text of an attempt whose target the recorder never learnt: the
  // first attempt of a call that only its failure made worth recording.
  static constexpr char kUnknownTarget[] = "unknown target";

  struct Attempt {
    std::string target;
    // Precise monotonic nanoseconds.
    int64_t start_ns = 0;
    // 0 while the attempt is open.
    int64_t end_ns = 0;
    uint32_t call_id = 0;
    // The text of the error response that ended the attempt, if any.
    std::string error;
    int64_t timeout_ms = 0;
  };

  // A message waiting to be printed: its type and its bytes.
  struct PendingText {
    // Null when nothing waits. Generated types only: they live as long as
    // the process.
    const google::protobuf::Descriptor* type = nullptr;
    std::string bytes;
  };

  RpcStatusInfo(const char* name,
                std::shared_ptr<rpc::ClientRequestData> request);

  // Sets request_text to the redacted multi-line text of the request
  // message and data_size to the request's bulk data size.
  void FillRequest();
  // As FillRequest, but keeps the message's bytes for MakeTexts instead of
  // printing them. The request message must still be there.
  void CaptureRequest();
  // Keeps `response` for MakeTexts (or prints it at once when its type is
  // not a generated one).
  void CaptureResponse(const google::protobuf::Message& response);
  // Whether the request's text is there or waits in pending_request.
  bool HasRequestText() const;
  // Prints what waits into request_text and response_text.
  void MakeTexts();

  // The last attempt is still open.
  bool InFlight() const;
  // Retried, or the last attempt ended with an error.
  bool HasRetriesOrError() const;

  // The stub's method name; stubs' names live as long as the process.
  const char* name;
  // Kept alive (header, message and data views) with the record.
  std::shared_ptr<rpc::ClientRequestData> request;
  std::string request_text;
  PendingText pending_request;
  // -1 until request_text is filled or captured.
  int64_t data_size = -1;
  // An interim response was reported.
  bool streaming = false;
  // Never empty once the recorder has made the record.
  std::vector<Attempt> attempts;
  std::string response_text;
  PendingText pending_response;
};

}  // namespace varnelo

template <>
struct std::hash<varnelo::CallIdPlusStartTime> {
  size_t operator()(const varnelo::CallIdPlusStartTime& key) const {
    return static_cast<size_t>(static_cast<uint64_t>(key.call_id) ^
                               static_cast<uint64_t>(key.start_time.value()));
  }
};

#endif  // VARNELO_RPC_RPC_STATUS_INFO_H_
