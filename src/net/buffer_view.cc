// Copyright the libvarnelo authors.

#include "net/buffer_view.h"

#include "base/log.h"

namespace varnelo {

BufferView::BufferView(Buffer* buffer, char* memory, int64_t size)
    : buffer_(buffer), memory_(memory), size_(size) {
  if (buffer_ != nullptr) buffer_->AddReference();
}

BufferView::~BufferView() {
  if (buffer_ != nullptr) buffer_->Release();
}

BufferView::BufferView(const BufferView& other)
    : buffer_(other.buffer_), memory_(other.memory_), size_(other.size_) {
  if (buffer_ != nullptr) buffer_->AddReference();
}

BufferView::BufferView(BufferView&& other) noexcept
    : buffer_(other.buffer_), memory_(other.memory_), size_(other.size_) {
  other.buffer_ = nullptr;
  other.memory_ = nullptr;
  other.size_ = 0;
}

BufferView& BufferView::operator=(const BufferView& other) {
  if (this == &other) return *this;
  // The new reference first: with both views on one buffer the count must
  // not touch zero on the way.
  if (other.buffer_ != nullptr) other.buffer_->AddReference();
  if (buffer_ != nullptr) buffer_->Release();
  buffer_ = other.buffer_;
  memory_ = other.memory_;
  size_ = other.size_;
  return *this;
}

BufferView& BufferView::operator=(BufferView&& other) noexcept {
  if (this == &other) return *this;
  if (buffer_ != nullptr) buffer_->Release();
  buffer_ = other.buffer_;
  memory_ = other.memory_;
  size_ = other.size_;
  other.buffer_ = nullptr;
  other.memory_ = nullptr;
  other.size_ = 0;
  return *this;
}

void BufferView::Clear() {
  if (buffer_ == nullptr) return;
  buffer_->Release();
  buffer_ = nullptr;
  memory_ = nullptr;
  size_ = 0;
}

bool BufferView::HasPlainCopyOperations() const {
  VN_CHECK(buffer_ != nullptr);
  return buffer_->operations()->IsPlainCopy();
}

bool BufferView::TryExtend(const BufferView& next) {
  if (buffer_ == nullptr || next.buffer_ != buffer_ ||
      next.memory_ != memory_ + size_) {
    return false;
  }
  size_ += next.size_;
  return true;
}

char& BufferView::operator[](int64_t index) {
  VN_CHECK(memory_ != nullptr);
  return memory_[index];
}

const char& BufferView::operator[](int64_t index) const {
  VN_CHECK(memory_ != nullptr);
  return memory_[index];
}

BufferView BufferView::CreateView(Range range) const {
  VN_CHECK(range.Begin() >= 0) << range;
  VN_CHECK(range.End() <= size_) << range << " <= " << size_;
  VN_CHECK(buffer_ != nullptr);
  const int64_t offset = memory_ - buffer_->memory();
  return buffer_->CreateView(Range(offset + range.Begin(), range.size()));
}

Range BufferView::ToBufferRange(Range range) const {
  VN_CHECK(memory_ != nullptr);
  VN_CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  VN_CHECK(range.End() <= size_) << range << " !<= " << size_;
  VN_CHECK(buffer_ != nullptr);
  const Range absolute(memory_ - buffer_->memory() + range.Begin(),
                       range.size());
  VN_CHECK(absolute.End() <= buffer_->allocated_size())
      << absolute << "!<=" << buffer_->allocated_size();
  return absolute;
}

void BufferView::FillRange(Range range, int byte) {
  const Range absolute = ToBufferRange(range);
  buffer_->operations()->FillRange(buffer_->memory(), absolute.Begin(),
                                   absolute.size(), byte);
}

void BufferView::CopyIn(Range range, const void* source) {
  VN_CHECK(source != nullptr);
  const Range absolute = ToBufferRange(range);
  buffer_->operations()->CopyIn(buffer_->memory(), source, absolute.Begin(),
                                absolute.size());
}

void BufferView::CopyRpcIn(Range range, const void* source) {
  VN_CHECK(source != nullptr);
  const Range absolute = ToBufferRange(range);
  buffer_->operations()->CopyRpcIn(buffer_->memory(), source, absolute.Begin(),
                                   absolute.size());
}

void BufferView::CopyOut(Range range, void* destination) const {
  VN_CHECK(destination != nullptr);
  const Range absolute = ToBufferRange(range);
  buffer_->operations()->CopyOut(destination, buffer_->memory(),
                                 absolute.Begin(), absolute.size());
}

}  // namespace varnelo
