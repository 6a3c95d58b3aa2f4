// Copyright the libvarnelo authors.

#include "call.h"

#include <algorithm>

namespace varnelo::cluster {

Reply Reply::Success(const google::protobuf::MessageLite& message,
                     std::string data) {
  return Raw(message.SerializeAsString(), std::move(data));
}

Reply Reply::Raw(std::string message, std::string data) {
  Reply reply;
  reply.kind_ = Kind::kSuccess;
  reply.message_ = std::move(message);
  reply.data_ = std::move(data);
  return reply;
}

Reply Reply::Error(pbrpc::ErrorType type, std::string text,
                   pbrpc::POSIXErrno posix_errno) {
  Reply reply;
  reply.kind_ = Kind::kError;
  reply.error_.emplace();
  reply.error_->set_error_type(type);
  reply.error_->set_posix_errno(posix_errno);
  reply.error_->set_error_message(std::move(text));
  return reply;
}

Reply Reply::None() { return Reply(); }

Reply Reply::Reset() {
  Reply reply;
  reply.kind_ = Kind::kReset;
  return reply;
}

Reply Reply::Redirect(std::string target) {
  Reply reply = Error(pbrpc::REDIRECT, "redirected to " + target);
  reply.error_->set_redirect_target(std::move(target));
  return reply;
}

Reply Reply::Pass() {
  Reply reply;
  reply.kind_ = Kind::kPass;
  return reply;
}

Reply Reply::Later(Poll poll, std::chrono::milliseconds interval) {
  Reply reply;
  reply.kind_ = Kind::kLater;
  reply.poll_ = std::move(poll);
  reply.delay_ = std::max(interval, std::chrono::milliseconds(1));
  return reply;
}

Reply Reply::Deferred(Start start) {
  Reply reply;
  reply.kind_ = Kind::kDeferred;
  reply.start_ = std::move(start);
  return reply;
}

Reply& Reply::WithDelay(std::chrono::milliseconds delay) {
  delay_ = delay;
  return *this;
}

Reply& Reply::WithInterim(std::string message) {
  interim_.push_back(std::move(message));
  return *this;
}

Reply& Reply::WithSharedData(std::shared_ptr<const std::string> buffer,
                             std::string_view slice) {
  data_.clear();
  shared_data_ = std::move(buffer);
  shared_slice_ = slice;
  return *this;
}

}  // namespace varnelo::cluster
