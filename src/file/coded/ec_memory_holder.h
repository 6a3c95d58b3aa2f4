// Copyright the libvarnelo authors.
//
// The buffers of one block row as the codec sees them: k data-block
// pointers and m parity-block pointers, each one block long.
//
//   EcEncodeMemoryHolder holder(file_id, k, m, block_row);
//   holder.SetData(stripe, memory);            // for every stripe
//   encoder.Encode(holder.data(), holder.parity());
//
// EcEncodeMemoryHolder only points into buffers that others own (the
// cached objects' blocks); EcRepairMemoryHolder owns pool buffers behind
// its pointers.
//
// Thread-safety: none; one thread fills a holder, then hands it to one
// codec call.

#ifndef VARNELO_FILE_EC_MEMORY_HOLDER_H_
#define VARNELO_FILE_EC_MEMORY_HOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "net/buffer_view.h"

namespace varnelo {

class EcEncodeMemoryHolder {
 public:
  EcEncodeMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                       int32_t block_row);
  virtual ~EcEncodeMemoryHolder();

  EcEncodeMemoryHolder(const EcEncodeMemoryHolder&) = delete;
  EcEncodeMemoryHolder& operator=(const EcEncodeMemoryHolder&) = delete;

  // Stripes below the data count fill the data pointers, the others the
  // parity pointers. `ptr` must not be null (internal check).
  virtual void SetData(int32_t stripe_no, char* ptr);
  // The pointer of a stripe; it must have been set (internal check).
  virtual char* GetData(int32_t stripe_no) const;
  virtual uint8_t* const* data() const { return data_.data(); }
  virtual uint8_t* const* parity() const { return parity_.data(); }
  // Error-level lines for the analysis of a mismatch: the first `count`
  // bytes of every block, or the CRC-32C of their first `length` bytes.
  virtual void DumpValues(const std::string& label, int32_t count) const;
  virtual void DumpChecksums(const std::string& label, int32_t length) const;

  int32_t block_row() const { return block_row_; }
  int32_t num_data() const { return num_data_; }
  int32_t num_parity() const { return num_parity_; }

 private:
  const std::string name_;
  const int32_t block_row_;
  const int32_t num_data_;
  const int32_t num_parity_;
  std::vector<uint8_t*> data_;
  std::vector<uint8_t*> parity_;
};

class EcRepairMemoryHolder : public EcEncodeMemoryHolder {
 public:
  // One pool buffer of `length` bytes for every stripe (contents not
  // cleared).
  EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                       int32_t length);
  // Zero-filled pool buffers of `length` bytes for the listed stripes only.
  EcRepairMemoryHolder(std::string name, const std::vector<int>& stripes,
                       int32_t num_data, int32_t num_parity, int32_t length);
  ~EcRepairMemoryHolder() override;

 private:
  void AddBuffer(int32_t stripe, int32_t length, bool zero);

  std::vector<BufferView> buffers_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_EC_MEMORY_HOLDER_H_
