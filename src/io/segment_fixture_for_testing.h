// Copyright the libvarnelo authors.
//
// A file's segment over the test cluster's data service, for the tests of
// the segment layer: the data service (its own framing, on an RPC peer on
// loopback) serves one device per stripe and replica, a test registry
// resolves "storage_device:<id>", and the segment is built the way a file
// builds it: BaseFileFactory, StripedSegment, FileSegment with the file as
// its sink and the record callback installed.
//
// Stripe s, replica r lives on device r * all_stripes + s + 1; replicas
// are also the segment's replication factor. SegmentFile is the client
// half alone, for a data service that runs elsewhere (a ClusterProcess).
//
// Thread-safety: the fixture belongs to the test's thread; the recording
// file is called from the segment's completion threads and locks itself.

#ifndef VARNELO_IO_SEGMENT_FIXTURE_FOR_TESTING_H_
#define VARNELO_IO_SEGMENT_FIXTURE_FOR_TESTING_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "cache/base_file.h"
#include "cache/common/read_result.h"
#include "cache/file_size_sink_with_source.h"
#include "cache/osd_client_factory.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data_service.h"
#include "io/file_segment.h"
#include "io/cursor_transfers_for_testing.h"
#include "io/striped_segment.h"
#include "threads/mutex.h"

namespace varnelo::testing_segments {

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// The file above the segment: keeps what reaches it.
class RecordingFile : public FileSizeSinkWithSource {
 public:
  bool MarkDirty() override { return dirty_.exchange(true); }
  void HandleNewFileSizeRecord(int64_t source,
                               const FileSizeRecord& record) override {
    MutexLock lock(&mutex_);
    records_.push_back({source, record});
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t,
                                           const FileSizeRecord&) override {}

  // The largest file size reported; -1 before any.
  int64_t LargestSize() {
    MutexLock lock(&mutex_);
    int64_t largest = -1;
    for (const auto& entry : records_) {
      largest = std::max(largest, entry.second.logical_size_in_bytes());
    }
    return largest;
  }
  std::vector<std::pair<int64_t, FileSizeRecord>> records() {
    MutexLock lock(&mutex_);
    return records_;
  }
  bool dirty() const { return dirty_.load(); }
  void ClearDirty() { dirty_.store(false); }

 private:
  std::atomic<bool> dirty_{false};
  Mutex mutex_;
  std::vector<std::pair<int64_t, FileSizeRecord>> records_ GUARDED_BY(mutex_);
};

struct Geometry {
  int64_t object_size;
  int32_t block_size;
  int stripes;  // data stripes
  bool block_level;
  // Stripes after the data stripes that hold no data of their own; a
  // replicated segment treats them as such.
  int coding_stripes = 0;

  int64_t chunk_size() const { return block_level ? block_size : object_size; }
  int all_stripes() const { return stripes + coding_stripes; }
};

using testing_storage::Pattern;
using testing_storage::WaitFor;

// The devices of the geometry's stripes: stripe s, replica r on device
// r * all_stripes + s + 1.
inline testing_storage::StripeDevices StripeDevices(const Geometry& geometry,
                                                    int replicas) {
  testing_storage::StripeDevices stripes(geometry.all_stripes());
  for (int stripe = 0; stripe < geometry.all_stripes(); ++stripe) {
    for (int r = 0; r < replicas; ++r) {
      stripes[stripe].push_back(r * geometry.all_stripes() + stripe + 1);
    }
  }
  return stripes;
}

// The client's options for the geometry's format; the files check their
// blocks whatever else `policy` says.
inline testing_storage::StorageClientOptions SegmentClientOptions(
    const Geometry& geometry, pbrpc::IoPolicy policy, bool encrypted = false) {
  testing_storage::StorageClientOptions options;
  options.format = testing_storage::MakeFormat(geometry.object_size,
                                               geometry.block_size, encrypted);
  policy.set_enable_client_checksum_verification_after_read(true);
  policy.set_enable_client_checksum_computation_before_write(true);
  options.policy = policy;
  options.encrypted = encrypted;
  // Segment tests crash the data service under open files.
  options.max_attempts = testing_storage::kAttemptsThroughACrash;
  return options;
}

// File F of one segment over a client's storage files, built the way a
// file builds it; wherever the data service runs.
class SegmentFile {
 public:
  static constexpr char kFileId[] = "F";

  // `client` outlives the file; `crypto` gives the cipher of an encrypted
  // file.
  SegmentFile(testing_storage::StorageClient* client, const Geometry& geometry,
              int replicas = 1, BlockCryptoSource crypto = nullptr)
      : client_(client), geometry_(geometry), replicas_(replicas) {
    schema_.set_data_stripe_count(geometry_.stripes);
    schema_.set_code_stripe_count(geometry_.coding_stripes);
    schema_.set_striping_method(geometry_.block_level
                                    ? pbrpc::DistributionSchema::BLOCK_LEVEL
                                    : pbrpc::DistributionSchema::OBJECT_LEVEL);
    factory_ =
        std::make_unique<BaseFileFactory>(client_->Factory(std::move(crypto)));
  }

  ~SegmentFile() {
    if (segment_) segment_->base_segment()->Close();
    segment_.reset();
  }
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // The segment [start, start + length) of file F, writeable, over the
  // geometry's stripes; its storage files are new unless `existing`.
  void Build(int64_t start, int64_t length, bool existing = false,
             bool writeable = true) {
    start_ = start;
    client_->Open(testing_storage::MakeLayout(
        StripeDevices(geometry_, replicas_), 1, 1, start, length));
    auto striped = std::make_unique<StripedSegment>(
        *factory_, kFileId, start, length, geometry_.object_size,
        geometry_.block_size, replicas_, schema_, writeable, nullptr, nullptr);
    StripedSegment* segment = striped.get();
    segment_ = std::make_unique<FileSegment>(
        kFileId, start, length, geometry_.object_size, geometry_.block_size,
        striped.release(), &file_, [this](const FileSizeRecord& record) {
          MutexLock lock(&mutex_);
          local_size_ = std::max(local_size_, record.logical_size_in_bytes());
        });
    segment->file_size_sink(segment_.get());
    FileSegment* front = segment_.get();
    segment->SetFileSizeRecordCallback([front](const FileSizeRecord& record) {
      front->UpdateLocalFileSize(record);
    });
    if (!existing) segment_->base_segment()->SetFileHasJustBeenCreated();
  }

  // Closes and drops the segment (its caches write nothing back on close
  // that was not flushed), leaving the data service as it is.
  void Drop() {
    segment_->base_segment()->Close();
    segment_.reset();
  }

  void Write(int64_t offset, const std::string& data) {
    WritePieces(segment_.get(),
                Range(offset, static_cast<int64_t>(data.size())), data.data(),
                WriteOptions{.pattern = AccessPattern::kSequential}, nullptr);
  }

  // The bytes that count as read (`direct` bypasses the cache), counted
  // against the segment's known size as the file counts them.
  std::string Read(int64_t offset, int64_t size, bool direct = false) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    const int64_t got = ReadPieces(
        segment_.get(), Range(offset, size), collector.GetView(),
        ReadOptions{.direct = direct, .pattern = AccessPattern::kSequential},
        nullptr, [this] { return KnownSize(); });
    out.resize(std::max<int64_t>(0, got));
    return out;
  }

  // The file size the segment's record gives.
  int64_t KnownSize() {
    return segment_->GetFileSizeRecord().logical_size_in_bytes();
  }

  int64_t local_size() {
    MutexLock lock(&mutex_);
    return local_size_;
  }

  FileSegment* segment() { return segment_.get(); }
  BaseSegment* base() { return segment_->base_segment(); }
  RecordingFile& file() { return file_; }
  const BaseFileFactory& factory() { return *factory_; }
  const pbrpc::DistributionSchema& schema() const { return schema_; }
  const Geometry& geometry() const { return geometry_; }
  int64_t start() const { return start_; }

 private:
  testing_storage::StorageClient* const client_;
  const Geometry geometry_;
  const int replicas_;
  int64_t start_ = 0;
  pbrpc::DistributionSchema schema_;
  std::unique_ptr<BaseFileFactory> factory_;
  RecordingFile file_;
  std::unique_ptr<FileSegment> segment_;
  Mutex mutex_;
  int64_t local_size_ GUARDED_BY(mutex_) = 0;
};

// The data service in this process and a client of it, made before the
// file above them.
class LocalStorage {
 protected:
  LocalStorage(const Geometry& geometry, int replicas,
               const pbrpc::IoPolicy& policy, bool encrypted)
      : local_client_(AddDevices(&local_service_, geometry, replicas),
                      SegmentClientOptions(geometry, policy, encrypted)) {}

  static uint16_t AddDevices(testing_storage::LocalDataService* service,
                             const Geometry& geometry, int replicas) {
    for (int device = 1; device <= geometry.all_stripes() * replicas;
         ++device) {
      service->AddDevice(device);
    }
    return service->port();
  }

  testing_storage::LocalDataService local_service_;
  testing_storage::StorageClient local_client_;
};

// SegmentFile over a data service of its own in this process, which the
// test reaches behind the client's back.
class SegmentCluster : private LocalStorage, public SegmentFile {
 public:
  // Starts the data service and the client side; Build makes the segment.
  // An `encrypted` file's storage files hold their blocks under the fixed
  // key of TestCryptoSource.
  SegmentCluster(const Geometry& geometry, int replicas = 1,
                 pbrpc::IoPolicy policy = pbrpc::IoPolicy(),
                 bool encrypted = false)
      : LocalStorage(geometry, replicas, policy, encrypted),
        SegmentFile(&local_client_, geometry, replicas,
                    encrypted ? testing_storage::TestCryptoSource() : nullptr) {
  }

  // What the data service holds for stripe `stripe` at stripe-file offset
  // `offset`, read from its store without the client (unwritten bytes
  // read as zeros).
  std::string Stored(int stripe, int64_t offset, int64_t size) {
    // The service answers whole blocks from the block that holds the
    // offset: read block by block.
    const int64_t block = geometry().block_size;
    std::string result;
    while (size > 0) {
      const int64_t object = offset / geometry().object_size;
      const int64_t in_object = offset % geometry().object_size;
      const int64_t block_begin = in_object / block * block;
      const int64_t piece = std::min(size, block_begin + block - in_object);
      osd::StorageServiceRequest request = StoreRequest(stripe);
      osd::ReadRequest* read = request.mutable_read_request();
      read->set_object_number(object);
      read->set_offset_in_object(static_cast<int32_t>(block_begin));
      read->set_bytes_to_read(static_cast<int32_t>(block));
      std::string data;
      local_service_.data().store(stripe + 1)->Read(request, &data);
      data.resize(block, '\0');
      result += data.substr(in_object - block_begin, piece);
      offset += piece;
      size -= piece;
    }
    return result;
  }

  int64_t StoredStripeSize(int stripe) {
    return StoredSize(stripe).size_in_bytes();
  }

  // Size and truncate epoch of the stripe's storage file at the service.
  pbrpc::OSDWriteResponse StoredSize(int stripe) {
    osd::StorageServiceRequest request = StoreRequest(stripe);
    request.mutable_get_file_size_request();
    return local_service_.data()
        .store(stripe + 1)
        ->GetFileSize(request)
        .file_size_update();
  }

  // Truncates the stripe's storage file at the service, as another client
  // would.
  void TruncateStored(int stripe, int64_t size, int64_t epoch) {
    osd::StorageServiceRequest request = StoreRequest(stripe);
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(epoch);
    local_service_.data().store(stripe + 1)->Truncate(request);
  }

  cluster::DataService& data() { return local_service_.data(); }
  OsdClientFactory* clients() { return local_client_.clients(); }
  // Where another client instance reaches the data service.
  uint16_t port() const { return local_service_.port(); }

 private:
  osd::StorageServiceRequest StoreRequest(int stripe) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(
        BaseSegment::StorageFileId(kFileId, start(), stripe));
    *request.mutable_on_disk_format() = local_client_.format();
    request.set_device_id(stripe + 1);
    return request;
  }
};

}  // namespace varnelo::testing_segments

#endif  // VARNELO_IO_SEGMENT_FIXTURE_FOR_TESTING_H_
