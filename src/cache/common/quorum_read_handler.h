// Copyright the libvarnelo authors.
//
// A quorum read (a "fast read" in the logs): reads the beginning of a
// replicated file from two of its three replicas at once with the data
// service's inconsistentRead, which each replica answers from its own
// state. When both answers agree on the object version and the file size
// and come from different devices, the first answer's data and size are
// trusted and the separate file-size query is saved; anything else gives
// up, and the caller falls back to the normal way.
//
//   QuorumReadHandler handler(&file_id, stub, object_size, block_size,
//                             &configuration, &storage_io, factory);
//   if (handler.DoRead(bytes, expected)) { ... handler.data() ... }
//
// The two replicas are drawn at random among the stub's replica and the
// next two of its replica list, from a process-wide generator seeded once
// from the system's random device; every draw advances it, so handlers
// spread their reads over the replicas.
//
// Everything a replica answers is checked before use (the block step's
// checks, whole encrypted blocks, block numbers within the object, no more
// data than asked for); a bad answer is a fallback, never the end of the
// process.
//
// Thread-safety: one thread runs a handler; its two calls complete on the
// RPC layer's threads, which only fill the controls. The handler must
// outlive its calls: every path out of DoRead waits for them, and the
// destructor cancels and waits for any still in flight.

#ifndef VARNELO_CACHE_COMMON_QUORUM_READ_HANDLER_H_
#define VARNELO_CACHE_COMMON_QUORUM_READ_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "cache/common/block_marker.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metadata/GlobalTypes.pb.h"
#include "net/buffer_view.h"
#include "rpc/rpc_control.h"

namespace varnelo {

class QuorumReadHandler {
 public:
  // None of the pointers is owned; all outlive the handler. `stub` is the
  // stripe's data-service stub; its channel must know three replicas.
  QuorumReadHandler(const std::string* file_name, osd::StorageService* stub,
                    int64_t object_size, int32_t block_size,
                    const CacheConfiguration* configuration,
                    const StorageIo* storage_io,
                    EncryptedBufferOperationFactory* operations_factory);
  ~QuorumReadHandler();

  QuorumReadHandler(const QuorumReadHandler&) = delete;
  QuorumReadHandler& operator=(const QuorumReadHandler&) = delete;

  // Reads `bytes_to_read` bytes of object 0 (a 32-bit count on the wire)
  // from the primary and the object version from the secondary; true when
  // both agree. `expected_response_size` is the expected size of the
  // primary's response data.
  bool DoRead(int64_t bytes_to_read, int64_t expected_response_size);

  // After a true DoRead: the data read (plaintext), its valid length, the
  // primary's file size report and the blocks it reported as padding.
  const BufferView& data() const { return data_; }
  int64_t result() const { return result_; }
  pbrpc::OSDWriteResponse file_size_update() const;
  BlockMarker padding_blocks() const { return padding_blocks_; }

  // The replicas drawn: 0 is the stub's own, 1 and 2 the next ones of its
  // replica list.
  int primary_index() const { return primary_index_; }
  int secondary_index() const { return secondary_index_; }

 private:
  void ReadPrimaryAsync(int64_t bytes_to_read, int64_t expected_response_size);
  void ReadSecondaryAsync();
  void VerifyResponseCrc();
  void SetPaddingBlocks();

  const std::string* const file_name_;
  const int64_t object_size_;
  const int32_t block_size_;
  const CacheConfiguration* const configuration_;
  const StorageIo* const storage_io_;
  EncryptedBufferOperationFactory* const operations_factory_;

  std::vector<std::unique_ptr<osd::StorageService>> own_stubs_;
  osd::StorageService* primary_ = nullptr;
  osd::StorageService* secondary_ = nullptr;
  int primary_index_ = 0;
  int secondary_index_ = 0;

  RpcControl primary_control_;
  RpcControl secondary_control_;
  bool primary_in_flight_ = false;
  bool secondary_in_flight_ = false;

  google::protobuf::Arena arena_;
  osd::StorageServiceRequest* primary_request_;
  osd::StorageServiceRequest* secondary_request_;
  osd::StorageServiceResponse* primary_response_;
  osd::StorageServiceResponse* secondary_response_;

  BufferView data_;
  int64_t result_ = 0;
  BlockMarker padding_blocks_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_QUORUM_READ_HANDLER_H_
