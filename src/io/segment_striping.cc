// Copyright the libvarnelo authors.

#include "io/segment_striping.h"

#include <algorithm>

#include "base/log.h"

namespace varnelo {

int64_t ChunkSizeForSchema(const pbrpc::DistributionSchema& schema,
                           int64_t object_size, int32_t block_size) {
  if (schema.has_striping_method() &&
      schema.striping_method() != pbrpc::DistributionSchema::OBJECT_LEVEL) {
    return block_size;
  }
  return object_size;
}

void CalculateStripePiece(int64_t object_size, int64_t chunk_size,
                          int64_t object_no, int64_t offset_in_object,
                          int64_t length, int64_t done, int64_t stripe_count,
                          int* stripe_no, Range* op_range) {
  VN_CHECK(stripe_no != nullptr);
  VN_CHECK(op_range != nullptr);
  VN_CHECK(chunk_size > 0 && object_size >= chunk_size &&
           object_size % chunk_size == 0)
      << "object size " << object_size << " chunk size " << chunk_size;
  VN_CHECK(stripe_count > 0) << "stripe count " << stripe_count;
  VN_CHECK(object_no >= 0 && offset_in_object >= 0 && done >= 0 &&
           length >= done && offset_in_object + length <= object_size)
      << "object " << object_no << " offset " << offset_in_object << " length "
      << length << " done " << done;

  if (chunk_size == object_size) {
    // Object-level: segment object k is stripe object k / N of stripe k mod N.
    *stripe_no = static_cast<int>(object_no % stripe_count);
    *op_range = Range(offset_in_object, length);
    return;
  }

  // Block-level. The formula that placed the pieces of each segment object
  // at (S / N) * (k mod N) in the stripe object only holds when a segment
  // object has a multiple of N chunks; otherwise stripes of neighbouring
  // segment objects overlap. The general rule (chunk g of the segment on
  // stripe g mod N at stripe offset (g / N) * C) gives the same layout
  // wherever that formula is right, and a sound one everywhere else.
  const int64_t segment_offset =
      object_size * object_no + offset_in_object + done;
  const int64_t chunk = segment_offset / chunk_size;
  const int64_t in_chunk = segment_offset % chunk_size;
  const int64_t rest = length - done;
  *stripe_no = static_cast<int>(chunk % stripe_count);
  const int64_t stripe_file_offset =
      (chunk / stripe_count) * chunk_size + in_chunk;
  *op_range =
      Range(stripe_file_offset - object_size * (object_no / stripe_count),
            std::min(chunk_size - in_chunk, rest));
  VN_CHECK(op_range->Begin() >= 0 && op_range->End() <= object_size)
      << *op_range;
  VN_CHECK(op_range->size() <= chunk_size) << *op_range;
}

int64_t SegmentSizeForStripeSize(int64_t stripe_size, int64_t chunk_size,
                                 int64_t data_stripes, int64_t stripe_no) {
  VN_CHECK(stripe_no < data_stripes) << "stripe " << stripe_no;
  if (stripe_size < 1) return 0;
  int64_t chunk_in_stripe = stripe_size / chunk_size;
  int64_t rest = stripe_size % chunk_size;
  if (rest == 0) {
    // The last chunk is full.
    VN_CHECK(chunk_in_stripe > 0);
    --chunk_in_stripe;
    rest = chunk_size;
  }
  return rest + chunk_size * (chunk_in_stripe * data_stripes + stripe_no);
}

std::pair<int64_t, int64_t> StripeSizeAndChunkForSegmentSize(
    int64_t segment_size, int64_t chunk_size, int64_t data_stripes,
    int64_t stripe_no) {
  const int64_t row = chunk_size * data_stripes;
  const int64_t full_rows =
      chunk_size * (segment_size / chunk_size / data_stripes);
  if (stripe_no >= data_stripes) {
    if (segment_size == 0) return {0, 0};
    const int64_t in_last_row = segment_size % row;
    return {in_last_row != 0 ? full_rows + chunk_size : full_rows, in_last_row};
  }
  const int64_t last_chunk_stripe = (segment_size / chunk_size) % data_stripes;
  int64_t size = full_rows;
  if (stripe_no == last_chunk_stripe) {
    size += segment_size % chunk_size;
  } else if (stripe_no < last_chunk_stripe) {
    size += chunk_size;
  }
  return {size, last_chunk_stripe};
}

int64_t StripeSizeForSegmentSize(int64_t segment_size, int64_t chunk_size,
                                 int64_t data_stripes, int64_t stripe_no) {
  return StripeSizeAndChunkForSegmentSize(segment_size, chunk_size,
                                          data_stripes, stripe_no)
      .first;
}

}  // namespace varnelo
