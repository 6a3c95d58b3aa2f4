// Copyright the libvarnelo authors.

#include "block_bytes.h"

#include <utility>

namespace varnelo::cluster {

void BlockBytes::Assign(std::string_view bytes) {
  // `bytes` may lie in the shared buffer: copied before it is let go.
  own_.assign(bytes);
  DropShared();
}

void BlockBytes::Share(std::shared_ptr<const std::string> buffer,
                       std::string_view slice) {
  shared_ = std::move(buffer);
  slice_ = slice;
  own_ = std::string();
}

void BlockBytes::Clear() {
  own_.clear();
  DropShared();
}

std::string& BlockBytes::Own() {
  if (shared_ != nullptr) {
    own_.assign(slice_);
    DropShared();
  }
  return own_;
}

void BlockBytes::DropShared() {
  shared_.reset();
  slice_ = {};
}

std::shared_ptr<ReceivedBuffers> ReceivedBuffers::Create(size_t max_bytes) {
  return std::shared_ptr<ReceivedBuffers>(new ReceivedBuffers(max_bytes));
}

std::shared_ptr<const std::string> ReceivedBuffers::Adopt(std::string* data) {
  // The holder that lets go last may do so after the buffers are gone.
  std::weak_ptr<ReceivedBuffers> home = weak_from_this();
  return std::shared_ptr<const std::string>(
      new std::string(std::move(*data)), [home](const std::string* buffer) {
        std::unique_ptr<std::string> owned(const_cast<std::string*>(buffer));
        if (std::shared_ptr<ReceivedBuffers> buffers = home.lock()) {
          buffers->GiveBack(std::move(*owned));
        }
      });
}

std::string ReceivedBuffers::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (buffers_.empty()) {
    return std::string();
  }
  std::string buffer = std::move(buffers_.back());
  buffers_.pop_back();
  bytes_ -= buffer.capacity();
  return buffer;
}

size_t ReceivedBuffers::kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buffers_.size();
}

void ReceivedBuffers::GiveBack(std::string buffer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + buffer.capacity() <= max_bytes_) {
      bytes_ += buffer.capacity();
      buffers_.push_back(std::move(buffer));
      return;
    }
  }
  // What is not kept is freed outside the lock.
}

}  // namespace varnelo::cluster
