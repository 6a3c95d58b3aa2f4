// Copyright the libvarnelo authors.
//
// The rules by which a plain file turns the metadata service's layout into
// segments: the effective on-disk format, distribution and replication
// factor of a segment, its byte range, the checks a segment's geometry
// must pass before anything is built from it, and the size arithmetic of
// the open (the end-of-file segment, the allocated bytes per device class).
//
// Layouts come from a service: every check here throws VarneloException
// (EIO for the application), none ends the process, and a geometry that
// passes sizes nothing beyond the bounds below.
//
// Thread-safety: free functions over the caller's values.

#ifndef VARNELO_FILE_PLAIN_FILE_LAYOUT_H_
#define VARNELO_FILE_PLAIN_FILE_LAYOUT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/range.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

// Bounds of a segment's geometry; the stripes and their caches are sized
// by these values.
inline constexpr int64_t kMaxObjectSizeBytes = int64_t{256} << 20;
inline constexpr int32_t kMaxStripesPerSegment = 1024;
inline constexpr int32_t kMaxCodedDataStripes = 64;
inline constexpr int32_t kMaxReplicationFactor = 64;
inline constexpr int32_t kMaxSegmentsPerLayout = 65536;
// Over all segments of a layout: an answer is refused before it is parsed
// when it holds more (file/layout_answer_bounds.h).
inline constexpr int32_t kMaxStripesPerLayout = 65536;

// Both `on_disk_format` and `distribution` present.
bool IsValidFileLayout(const pbrpc::FileStorageDescriptor& descriptor);
bool IsValidFileLayout(const pbrpc::Segment& segment);

// The segment's own format (distribution) when it carries both, the
// descriptor's when it carries neither; VarneloException "file storage
// descriptor is missing fields: " or "segment is missing fields: "
// otherwise.
const pbrpc::OnDiskFormat& GetEffectiveOnDiskFormat(
    const pbrpc::FileStorageDescriptor& descriptor,
    const pbrpc::Segment& segment);
const pbrpc::DistributionSchema& GetEffectiveDistribution(
    const pbrpc::FileStorageDescriptor& descriptor,
    const pbrpc::Segment& segment);

// The segment's replication factor when above 0, else the descriptor's
// when above 0, else 1 for object-level striping, else the median of the
// device counts of every stripe of the layout (1 without stripes).
int32_t GetEffectiveReplicationFactor(
    const pbrpc::FileStorageDescriptor& descriptor,
    const pbrpc::FileLayout& layout, int segment_index);

// The segment's byte range: [start_offset, start_offset + length) for a
// positive length; an open-ended segment starts at 0 and reaches the
// largest multiple of `object_size` (> 0) not above INT64_MAX.
Range SegmentRangeInFile(const pbrpc::Segment& segment, int64_t object_size);

// Refuses a geometry the segments cannot serve: sizes not positive or
// beyond the bounds above, a block size that does not divide the object
// size, a range not a whole number of objects (of rows, for erasure
// coding) or past INT64_MAX, stripe counts out of bounds, and for
// erasure coding the striping method, 1 <= data <= 64 and 1 <= code <=
// data. `layout` is printed (redacted) in the message.
void ValidateSegmentGeometry(const std::string& global_file_id,
                             const pbrpc::Segment& segment,
                             const pbrpc::OnDiskFormat& format,
                             const pbrpc::DistributionSchema& distribution,
                             int32_t replication_factor,
                             const pbrpc::FileLayout& layout);

bool IsErasureCoded(const pbrpc::DistributionSchema& distribution);

// The end of file over the segments starting at `segment_starts`, given
// each segment's own record (segment-relative size and epoch): walking
// from the last, the first segment of epoch `expected_epoch` with a size
// above 0 ends the file at its start plus that size; without one, segment
// 0 does with its size. `to_fix[i]` tells segment i's epoch differs.
// VarneloException for an empty list or lists of different lengths.
struct EndOfFile {
  int64_t size = 0;
  std::vector<bool> to_fix;
};
EndOfFile FindEofSegment(
    const std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord>&
        segment_records,
    const std::vector<int64_t>& segment_starts, int64_t expected_epoch);

// Replaces the record's allocated entries by one per device class, in
// ascending class order, with the allocated and physical sizes of every
// segment's entries summed.
void SumAllocatedBytes(
    const std::map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>>&
        per_segment,
    pbrpc::UpdateFileSizeRequest_FileSizeRecord* record);

}  // namespace varnelo

#endif  // VARNELO_FILE_PLAIN_FILE_LAYOUT_H_
