// Copyright the libvarnelo authors.
//
// BufferView: a window (start, length) into one Buffer, holding one
// reference on it. Copying a view shares the bytes and takes another
// reference; moving hands the reference over. A request frame, the data of
// a request, a received message, a cache block and the pieces of a read
// result are all views.
//
// Bytes move in and out only through the buffer's operations (FillRange,
// CopyIn, CopyRpcIn, CopyOut), so that a buffer may transform them on the
// way. A range outside the view, a null source or destination, or a view
// without memory is a programming error that ends the process.
//
// Thread-safety: a view is used by one thread at a time; distinct views of
// one buffer may live on different threads (the references are atomic).

#ifndef VARNELO_NET_BUFFER_VIEW_H_
#define VARNELO_NET_BUFFER_VIEW_H_

#include <cstdint>

#include "base/range.h"
#include "net/buffer.h"

namespace varnelo {

class BufferView {
 public:
  // An empty view: no buffer, no memory, size 0.
  BufferView() = default;
  // Takes one reference on `buffer` (when not null) for the window
  // [memory, memory + size), which the caller has computed itself.
  BufferView(Buffer* buffer, char* memory, int64_t size);
  virtual ~BufferView();

  BufferView(const BufferView& other);
  BufferView(BufferView&& other) noexcept;
  BufferView& operator=(const BufferView& other);
  BufferView& operator=(BufferView&& other) noexcept;

  // Releases the buffer, when there is one, and empties the view.
  void Clear();

  Buffer* buffer() const { return buffer_; }
  char* memory() const { return memory_; }
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool HasBuffer() const { return buffer_ != nullptr; }

  // Whether the buffer holds its bytes as callers see them (the view must
  // have a buffer).
  bool HasPlainCopyOperations() const;

  // When `next` views the same buffer and starts where this view ends,
  // grows this view over it and returns true; otherwise changes nothing.
  // `next` keeps its own reference.
  bool TryExtend(const BufferView& next);

  // The byte at `index`; no bounds test.
  char& operator[](int64_t index);
  const char& operator[](int64_t index) const;

  // A view of `range`, relative to this view and inside it.
  BufferView CreateView(Range range) const;

  void FillRange(Range range, int byte);
  void FillRange(Range range) { FillRange(range, 0); }
  void CopyIn(Range range, const void* source);
  void CopyRpcIn(Range range, const void* source);
  void CopyOut(Range range, void* destination) const;

 private:
  // Checks `range` against the view and returns it in buffer coordinates.
  Range ToBufferRange(Range range) const;

  Buffer* buffer_ = nullptr;
  char* memory_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_NET_BUFFER_VIEW_H_
