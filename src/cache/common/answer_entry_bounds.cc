// Copyright the libvarnelo authors.

#include "cache/common/answer_entry_bounds.h"

#include <climits>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace varnelo {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// One walk over an answer's bytes. The walk descends only along the path,
// one level per message of the path, so its depth is the path's length.
class BoundsWalk {
 public:
  BoundsWalk(const std::vector<AnswerFieldLevel>& path, int64_t message_size)
      : path_(path),
        message_size_(message_size),
        per_entry_(path.size(), 0),
        total_(path.size(), 0) {}

  // Reads the fields of the message that `input` is in, up to its limit,
  // as a message at `level` of the path.
  bool Message(CodedInputStream* input, size_t level);

  std::string reason;

 private:
  bool Malformed() {
    reason = "Cannot parse message data: answer of " +
             std::to_string(message_size_) + " bytes is malformed";
    return false;
  }
  // What remains of the message that `input` is in.
  int64_t Remaining(const CodedInputStream& input) const {
    const int until_limit = input.BytesUntilLimit();
    return until_limit >= 0 ? until_limit
                            : message_size_ - input.CurrentPosition();
  }

  const std::vector<AnswerFieldLevel>& path_;
  const int64_t message_size_;
  std::vector<int64_t> per_entry_;
  std::vector<int64_t> total_;
};

bool BoundsWalk::Message(CodedInputStream* input, size_t level) {
  const AnswerFieldLevel& here = path_[level];
  while (true) {
    const uint32_t tag = input->ReadTag();
    // A tag of 0 is the end only where the message ends.
    if (tag == 0) return input->ConsumedEntireMessage() || Malformed();
    if (WireFormatLite::GetTagFieldNumber(tag) != here.field ||
        WireFormatLite::GetTagWireType(tag) !=
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(input, tag)) return Malformed();
      continue;
    }
    if (here.repeated) {
      const int64_t in_entry = ++per_entry_[level];
      const int64_t in_answer = ++total_[level];
      if (in_entry > here.max_per_entry || in_answer > here.max_total) {
        const bool per_entry = in_entry > here.max_per_entry;
        reason =
            std::string("Answer holds more than ") +
            std::to_string(per_entry ? here.max_per_entry : here.max_total) +
            " " + here.name + (per_entry && level > 0 ? " in one entry" : "");
        return false;
      }
      // A new entry: the levels below count afresh, and so do their
      // totals below an entry bounded apart.
      for (size_t below = level + 1; below < path_.size(); ++below) {
        per_entry_[below] = 0;
        if (here.apart) total_[below] = 0;
      }
    }
    uint32_t length = 0;
    if (!input->ReadVarint32(&length) || length > Remaining(*input))
      return Malformed();
    if (level + 1 == path_.size()) {
      if (!input->Skip(static_cast<int>(length))) return Malformed();
      continue;
    }
    const CodedInputStream::Limit limit =
        input->PushLimit(static_cast<int>(length));
    if (!Message(input, level + 1)) return false;
    input->PopLimit(limit);
  }
}

}  // namespace

bool AnswerEntriesWithinBounds(const BufferView& message,
                               const std::vector<AnswerFieldLevel>& path,
                               std::string* reason) {
  if (path.empty()) return true;
  if (message.size() < 0 || message.size() > INT_MAX) {
    *reason =
        "Answer of " + std::to_string(message.size()) + " bytes is too large";
    return false;
  }
  CodedInputStream input(reinterpret_cast<const uint8_t*>(message.memory()),
                         static_cast<int>(message.size()));
  BoundsWalk walk(path, message.size());
  if (walk.Message(&input, 0)) return true;
  *reason = std::move(walk.reason);
  return false;
}

void BoundAnswerEntries(RpcControl* control,
                        std::vector<AnswerFieldLevel> path) {
  control->SetResponseCheck(
      [path = std::move(path)](const BufferView& message, std::string* reason) {
        return AnswerEntriesWithinBounds(message, path, reason);
      });
}

}  // namespace varnelo
