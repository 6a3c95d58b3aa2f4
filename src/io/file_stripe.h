// Copyright the libvarnelo authors.
//
// FileStripe: one stripe of a segment. It owns the stripe's storage file
// (BaseFile, which holds the stripe's object cache), converts between the
// stripe's storage file size and the segment size, and passes size news of
// the stripe's cache up to its segment, adding its stripe number.
//
// Thread-safety: fixed after construction; the size conversions are pure.
// MarkDirty and HandleNewFileSizeRecord run on the threads that complete
// the stripe's data-service requests.

#ifndef VARNELO_IO_FILE_STRIPE_H_
#define VARNELO_IO_FILE_STRIPE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "base/range.h"
#include "cache/base_file.h"
#include "cache/common/file_size_sink.h"
#include "cache/file_size_sink_with_source.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace varnelo {

class ObjectCacheIO;

class FileStripe : public FileSizeSink {
 public:
  using RecordCallback =
      std::function<void(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&)>;
  // (stripe number, value), told of the stripe cache's dropped objects.
  using StripeValueCallback = std::function<void(int stripe_no, int64_t value)>;
  using PagecacheCallback =
      std::function<void(int64_t object_no, const char* data, Range range)>;

  // When `base_file` is present, builds the stripe's object cache through
  // it with this stripe as the cache's size sink, `record_callback` for its
  // size records, the value callback bound to this stripe's number, and
  // `pagecache_callback` (which must be set by the time the cache stores
  // into the page cache: internal check). `segment` outlives the stripe.
  FileStripe(int stripe_no, int64_t data_stripes, int64_t chunk_size,
             std::unique_ptr<BaseFile> base_file,
             FileSizeSinkWithSource* segment, RecordCallback record_callback,
             StripeValueCallback value_callback,
             PagecacheCallback pagecache_callback);
  ~FileStripe() override;

  FileStripe(const FileStripe&) = delete;
  FileStripe& operator=(const FileStripe&) = delete;

  // Forwarded to the segment.
  bool MarkDirty() override;
  // A record of the stripe's storage file: a coding stripe's goes to the
  // segment unchanged, a data stripe's with the segment size it implies.
  void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override;
  virtual BaseFile* GetBaseFile() const { return base_file_.get(); }

  ObjectCacheIO* GetObjectCacheIO() const;
  std::shared_ptr<ObjectCacheIO> GetObjectCacheIOShared() const;

  // The segment size that this data stripe's storage file of
  // `stripe_file_size` bytes implies (INT64_MAX for a size reported by a
  // data service that no segment can have). Internal check: a data stripe.
  int64_t GetSegmentSize(int64_t stripe_file_size) const;
  // This stripe's storage file size for a segment of `segment_size` bytes.
  int64_t GetStripeSizeForSegmentSize(int64_t segment_size) const;

  int stripe_no() const { return stripe_no_; }
  bool is_coding_stripe() const { return is_coding_stripe_; }

 private:
  const int stripe_no_;
  const int64_t data_stripes_;
  const int64_t chunk_size_;
  const std::unique_ptr<BaseFile> base_file_;
  FileSizeSinkWithSource* const segment_;
  const bool is_coding_stripe_;
};

}  // namespace varnelo

#endif  // VARNELO_IO_FILE_STRIPE_H_
