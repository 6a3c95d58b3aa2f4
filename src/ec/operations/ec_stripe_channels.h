// Copyright the libvarnelo authors.
//
// What the write lease and the operations over stripes need of the stripes
// of a coded segment: per stripe number, the data-service stub of the
// stripe's storage file, the request priority of the file's cache
// configuration, and the stripe's file size holder, into which a data
// service's size report is merged.
//
// A coded segment hands its list of stripes (one FileStripe* per stripe,
// data stripes first) to the lease holder and the operations; they wrap it
// in StripeListChannels, which reaches each stripe's storage file through
// FileStripe::GetBaseFile:
//
//   EcLeaseHolder lease(&state, &stripes_, k, name, segment, prefix, oft);
//
// Thread-safety: the list and the stripes it points to outlive the holder
// and the operations and do not change while they live; every method may
// be called from any thread.

#ifndef VARNELO_EC_OPERATIONS_EC_STRIPE_CHANNELS_H_
#define VARNELO_EC_OPERATIONS_EC_STRIPE_CHANNELS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_holder.h"
#include "cache/object_cache_io.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

class EcStripeChannels {
 public:
  virtual ~EcStripeChannels() = default;

  // The number of stripes; stripe numbers run from 0 to size() - 1.
  virtual int32_t size() const = 0;
  // The stub of the stripe's storage file. A stripe number outside the list
  // throws std::out_of_range.
  virtual osd::StorageService* GetStorageService(int32_t stripe) const = 0;
  // The request priority of the stripe's data-service calls.
  virtual int32_t GetPriority(int32_t stripe) const = 0;
  // The holder of the stripe's locally known file size; null when the
  // stripe has no cache yet.
  virtual FileSizeHolder* GetFileSizeHolder(int32_t stripe) const = 0;
};

// The channels of a segment's stripe list. `Stripe` is the segment's
// stripe type (FileStripe): GetBaseFile() gives the stripe's storage file,
// GetObjectCacheIO() its object cache (null before the cache exists).
template <typename Stripe>
class StripeListChannels final : public EcStripeChannels {
 public:
  // `stripes` is not owned.
  explicit StripeListChannels(const std::vector<Stripe*>* stripes)
      : stripes_(stripes) {}

  int32_t size() const override {
    return static_cast<int32_t>(stripes_->size());
  }
  osd::StorageService* GetStorageService(int32_t stripe) const override {
    return stripes_->at(stripe)->GetBaseFile()->GetStorageService();
  }
  int32_t GetPriority(int32_t stripe) const override {
    return stripes_->at(stripe)->GetBaseFile()->config()->priority();
  }
  FileSizeHolder* GetFileSizeHolder(int32_t stripe) const override {
    ObjectCacheIO* cache = stripes_->at(stripe)->GetObjectCacheIO();
    return cache == nullptr ? nullptr : &cache->file_size_holder();
  }

 private:
  const std::vector<Stripe*>* const stripes_;
};

template <typename Stripe>
std::unique_ptr<EcStripeChannels> MakeStripeChannels(
    const std::vector<Stripe*>* stripes) {
  return std::make_unique<StripeListChannels<Stripe>>(stripes);
}

}  // namespace varnelo

#endif  // VARNELO_EC_OPERATIONS_EC_STRIPE_CHANNELS_H_
