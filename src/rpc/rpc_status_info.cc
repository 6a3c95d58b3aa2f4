// Copyright the libvarnelo authors.

#include "rpc/rpc_status_info.h"

#include <memory>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

namespace {

namespace gpb = google::protobuf;

std::string RedactedText(const gpb::Message& message) {
  return rpc::SecretReplacedDebugString(message, /*single_line=*/false);
}

// Keeps `message` as bytes when its type can be found again from its
// descriptor alone; otherwise prints it into `*text` at once.
void Capture(const gpb::Message& message, RpcStatusInfo::PendingText* pending,
             std::string* text) {
  const gpb::Descriptor* type = message.GetDescriptor();
  if (type->file()->pool() != gpb::DescriptorPool::generated_pool()) {
    *text = RedactedText(message);
    pending->type = nullptr;
    return;
  }
  pending->type = type;
  pending->bytes.clear();
  message.AppendPartialToString(&pending->bytes);
}

void Print(RpcStatusInfo::PendingText* pending, std::string* text) {
  if (pending->type == nullptr) return;
  const gpb::Message* prototype =
      gpb::MessageFactory::generated_factory()->GetPrototype(pending->type);
  if (prototype != nullptr) {
    std::unique_ptr<gpb::Message> message(prototype->New());
    // The bytes came from a message of this type: a failure here would
    // only leave fields out of the text.
    message->ParsePartialFromString(pending->bytes);
    *text = RedactedText(*message);
  }
  pending->type = nullptr;
  pending->bytes.clear();
  pending->bytes.shrink_to_fit();
}

}  // namespace

RpcStatusInfo::RpcStatusInfo(const char* name,
                             std::shared_ptr<rpc::ClientRequestData> request)
    : name(name), request(std::move(request)) {
  attempts.reserve(2);
}

void RpcStatusInfo::FillRequest() {
  if (request == nullptr) return;
  if (request->request_message() != nullptr) {
    request_text = rpc::SecretReplacedDebugString(*request->request_message(),
                                                  /*single_line=*/false);
  }
  data_size = request->data_size();
}

void RpcStatusInfo::CaptureRequest() {
  if (request == nullptr) return;
  if (request->request_message() != nullptr) {
    Capture(*request->request_message(), &pending_request, &request_text);
  }
  data_size = request->data_size();
}

void RpcStatusInfo::CaptureResponse(const gpb::Message& response) {
  Capture(response, &pending_response, &response_text);
}

bool RpcStatusInfo::HasRequestText() const {
  return !request_text.empty() || pending_request.type != nullptr;
}

void RpcStatusInfo::MakeTexts() {
  Print(&pending_request, &request_text);
  Print(&pending_response, &response_text);
}

bool RpcStatusInfo::InFlight() const {
  return !attempts.empty() && attempts.back().end_ns == 0;
}

bool RpcStatusInfo::HasRetriesOrError() const {
  return attempts.size() > 1 ||
         (!attempts.empty() && !attempts.back().error.empty());
}

}  // namespace varnelo
