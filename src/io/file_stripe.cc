// Copyright the libvarnelo authors.

#include "io/file_stripe.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "cache/object_cache_io.h"
#include "io/segment_striping.h"

namespace varnelo {

FileStripe::FileStripe(int stripe_no, int64_t data_stripes, int64_t chunk_size,
                       std::unique_ptr<BaseFile> base_file,
                       FileSizeSinkWithSource* segment,
                       RecordCallback record_callback,
                       StripeValueCallback value_callback,
                       PagecacheCallback pagecache_callback)
    : stripe_no_(stripe_no),
      data_stripes_(data_stripes),
      chunk_size_(chunk_size),
      base_file_(std::move(base_file)),
      segment_(segment),
      is_coding_stripe_(stripe_no >= data_stripes) {
  if (base_file_ == nullptr) return;
  BaseFile::PagecacheStoreCallback pagecache =
      [pagecache_store_cb = std::move(pagecache_callback)](
          int64_t object_no, const char* data, Range range) {
        VN_CHECK(pagecache_store_cb);
        pagecache_store_cb(object_no, data, range);
      };
  BaseFile::ObjectDroppedCallback dropped;
  if (value_callback) {
    dropped = [value_callback = std::move(value_callback),
               stripe_no](int64_t value) { value_callback(stripe_no, value); };
  }
  base_file_->CreateObjectCacheIO(this, std::move(record_callback),
                                  std::move(dropped), std::move(pagecache));
}

FileStripe::~FileStripe() = default;

bool FileStripe::MarkDirty() { return segment_->MarkDirty(); }

void FileStripe::HandleNewFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  if (is_coding_stripe_) {
    segment_->HandleNewCodingStripeFileSizeRecord(stripe_no_, record);
    return;
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord segment_record = record;
  segment_record.set_logical_size_in_bytes(
      GetSegmentSize(record.logical_size_in_bytes()));
  segment_->HandleNewFileSizeRecord(stripe_no_, segment_record);
}

ObjectCacheIO* FileStripe::GetObjectCacheIO() const {
  return base_file_->GetObjectCacheIO();
}

std::shared_ptr<ObjectCacheIO> FileStripe::GetObjectCacheIOShared() const {
  return base_file_->GetObjectCacheIOShared();
}

int64_t FileStripe::GetSegmentSize(int64_t stripe_file_size) const {
  VN_CHECK(!is_coding_stripe_);
  // The stripe size comes from a data service; one whose segment size does
  // not fit an int64 is capped instead of wrapping to a small or negative
  // size.
  const int64_t rows = stripe_file_size / chunk_size_;
  int64_t product = 0;
  if (__builtin_mul_overflow(rows + 1, data_stripes_, &product) ||
      __builtin_mul_overflow(product, chunk_size_, &product)) {
    return std::numeric_limits<int64_t>::max();
  }
  return SegmentSizeForStripeSize(stripe_file_size, chunk_size_, data_stripes_,
                                  stripe_no_);
}

int64_t FileStripe::GetStripeSizeForSegmentSize(int64_t segment_size) const {
  return StripeSizeForSegmentSize(segment_size, chunk_size_, data_stripes_,
                                  stripe_no_);
}

}  // namespace varnelo
