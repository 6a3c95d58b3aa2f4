// Copyright the libvarnelo authors.
//
// Where the bytes of a segment live on its stripes.
//
// A segment is cut into chunks of the chunk size C, and chunk g of the
// segment (counting from the segment's first byte) lies on stripe g mod N of
// the N stripes, at offset (g / N) * C + (byte mod C) of that stripe's
// storage file. Object-level striping is the case C == object size (a whole
// segment object on one stripe); block-level striping uses the block size.
// Every stripe's storage file is cut into objects of the segment's object
// size, so segment object k lies in stripe object k / N.
//
// The stripes' size conversions (FileStripe) follow the same rule, which is
// why no other layout may be used here: a stripe's file size must imply the
// segment size and the other way round.
//
// Thread-safety: pure functions.

#ifndef VARNELO_IO_SEGMENT_STRIPING_H_
#define VARNELO_IO_SEGMENT_STRIPING_H_

#include <cstdint>
#include <utility>

#include "base/range.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace varnelo {

// The chunk size of a segment: the block size when the schema names a
// striping method other than OBJECT_LEVEL, else the object size.
int64_t ChunkSizeForSchema(const pbrpc::DistributionSchema& schema,
                           int64_t object_size, int32_t block_size);

// The next piece of a request on segment object `object_no` that starts at
// `offset_in_object`, is `length` bytes long and of which `done` bytes have
// been handled already: the stripe that holds it (`*stripe_no`) and its
// range inside stripe object `object_no / stripe_count` (`*op_range`). The
// piece ends at the next chunk boundary or at the end of the request; with
// object-level striping (chunk_size == object_size) it is the whole request.
//
// Requires 0 < chunk_size <= object_size, chunk_size dividing object_size,
// stripe_count > 0, non-negative arguments, done < length (or both 0) and a
// request inside the object; violations are internal assertions.
void CalculateStripePiece(int64_t object_size, int64_t chunk_size,
                          int64_t object_no, int64_t offset_in_object,
                          int64_t length, int64_t done, int64_t stripe_count,
                          int* stripe_no, Range* op_range);

// Size conversions between a segment and the storage file of one of its
// stripes, for chunk size `chunk_size` and `data_stripes` data stripes.

// The segment size implied by data stripe `stripe_no`'s storage file of
// `stripe_size` bytes: the end of this stripe's last chunk in the segment
// (0 for an empty stripe).
int64_t SegmentSizeForStripeSize(int64_t stripe_size, int64_t chunk_size,
                                 int64_t data_stripes, int64_t stripe_no);

// The size of stripe `stripe_no`'s storage file for a segment of
// `segment_size` bytes. A coding stripe (stripe_no >= data_stripes) holds a
// whole chunk for every row the segment started.
int64_t StripeSizeForSegmentSize(int64_t segment_size, int64_t chunk_size,
                                 int64_t data_stripes, int64_t stripe_no);

// StripeSizeForSegmentSize, with a second value: for a data stripe the
// stripe that holds the segment's last, partial chunk, for a coding stripe
// the bytes of the last started row (segment_size mod (chunk * data)).
std::pair<int64_t, int64_t> StripeSizeAndChunkForSegmentSize(
    int64_t segment_size, int64_t chunk_size, int64_t data_stripes,
    int64_t stripe_no);

}  // namespace varnelo

#endif  // VARNELO_IO_SEGMENT_STRIPING_H_
