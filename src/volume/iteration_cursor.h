// Copyright the libvarnelo authors.
//
// The position of a directory listing: the directory's file id and the
// cursor bytes at which the listing resumes (a name, or what the metadata
// service returned as the place to resume).
//
// On the wire a position is the directory id as 8 big-endian bytes followed
// by the cursor bytes; the empty string stands for no position: sent, it
// asks for the beginning of the directory; received, it says that the
// directory has no further entries.
//
//   IterationCursor next =
//   FromNetworkIterationCursor(response.iteration_cursor()); if (!next.empty())
//   request.set_iteration_cursor(ToNetworkIterationCursor(next));
//
// Thread-safety: plain values.

#ifndef VARNELO_VOLUME_ITERATION_CURSOR_H_
#define VARNELO_VOLUME_ITERATION_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace varnelo {

class IterationCursor {
 public:
  static constexpr size_t kFileIdSize = 8;

  // No position: directory id -1, empty cursor.
  IterationCursor() = default;
  IterationCursor(int64_t directory_id, std::string cursor)
      : directory_id_(directory_id), cursor_(std::move(cursor)) {}

  bool empty() const { return cursor_.empty(); }
  // The directory; internal check "!empty()".
  int64_t directory_id() const;
  const std::string& cursor() const { return cursor_; }

 private:
  int64_t directory_id_ = -1;
  std::string cursor_;
};

// The empty string for an empty cursor part, else the 8 big-endian bytes
// of the directory id followed by the cursor bytes.
std::string ToNetworkIterationCursor(const IterationCursor& cursor);

// The empty string gives no position. Anything else comes from the
// metadata service and must be longer than the 8 bytes of the directory
// id, or VarneloException is thrown: a position without cursor bytes
// cannot be told apart from the end of the directory.
IterationCursor FromNetworkIterationCursor(const std::string& network_cursor);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_ITERATION_CURSOR_H_
