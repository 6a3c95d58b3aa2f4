// Copyright the libvarnelo authors.
//
// ReadChecksumSink: the data sink (net/response_data_sink.h) of a direct
// read whose blocks may land in the caller's memory as they are: the
// network client reads the answer's data straight into that memory and the
// sink takes the checksum of every block slot on the receiving thread, part
// by part while the rest is still arriving. StorageIo::Process then
// compares the answer's checksums with these instead of reading the bytes
// once more, and refuses the answer as before when one differs; so the
// caller's memory may hold a rejected answer's bytes only while the read
// has not returned, and a failed read scrubs them (Scrub) before it
// reports the failure.
//
//   ReadChecksumSink sink(view->AllocateOrGetRange(0, size), block_size,
//                         crc_method);
//   control.SetResponseDataSink(&sink);
//   ... the call ...
//   if (sink.Holds(control.data())) use sink.slot_crcs()
//
// A transport that hands its own buffers over never asks the sink; the
// answer's data then lies elsewhere, Holds is false and the checks read
// the bytes themselves.
//
// Thread-safety: DataDestination and DataArrived run on the receiving
// thread during the call; Holds and slot_crcs only after the call has
// completed (its completion orders them).

#ifndef VARNELO_CACHE_COMMON_READ_CHECKSUM_SINK_H_
#define VARNELO_CACHE_COMMON_READ_CHECKSUM_SINK_H_

#include <cstdint>
#include <vector>

#include "net/buffer_view.h"
#include "net/response_data_sink.h"

namespace varnelo {

class ReadChecksumSink : public rpc::ResponseDataSink {
 public:
  // `destination` (the caller's memory; the sink keeps a reference) takes
  // answers of up to its size. `crc_method` as for ComputeBlockCrc; it
  // must be one that function supports.
  ReadChecksumSink(BufferView destination, int32_t block_size,
                   int32_t crc_method);

  BufferView DataDestination(int64_t length) override;
  void DataArrived(int64_t received) override;

  // Whether `data` (the call's answer data) lies in the destination with
  // every slot's checksum taken.
  bool Holds(const BufferView& data) const;
  // Zeros whatever any attempt wrote into the destination: after a failed
  // read, no bytes of an answer that was refused or cut short (unchecked,
  // possibly corrupt) stay in the caller's memory. Only once the call has
  // completed.
  void Scrub();
  // The checksum of each block slot of the answer's data, zeros appended
  // to a short last slot, as ComputeBlockCrc gives it.
  const std::vector<uint32_t>& slot_crcs() const { return slot_crcs_; }

 private:
  BufferView destination_;
  const int32_t block_size_;
  const int32_t crc_method_;
  // Of the current attempt: its data's length (-1: none taken) and how
  // much of it has arrived.
  int64_t length_ = -1;
  int64_t arrived_ = 0;
  // The most any attempt may have written into the destination.
  int64_t touched_ = 0;
  std::vector<uint32_t> slot_crcs_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_READ_CHECKSUM_SINK_H_
