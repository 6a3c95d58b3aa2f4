// Copyright the libvarnelo authors.

#include "write_entries.h"

#include <algorithm>
#include <optional>
#include <string>

#include "block_crc.h"
#include "data_store.h"

namespace varnelo::cluster {
namespace {

// Checks the writer's checksum of a written entry (slot at `slot_offset`
// of the data); sets the entry's whole-block checksum when it covers the
// whole block.
void CheckEntryCrc(const osd::BlockMetadata& md,
                   const StoredFile::Format& format, int64_t object,
                   const WriteData& data, size_t slot_offset,
                   std::atomic<int64_t>* checksum_errors, WriteEntry* entry) {
  const int32_t bs = format.block_size;
  const size_t slot_length = entry->slot.size();
  const size_t padding = format.persistent_block_length || md.has_block_offset()
                             ? 0
                             : static_cast<size_t>(bs) - slot_length;
  std::optional<uint32_t> taken;
  if (data.chunks != nullptr && padding == 0) {
    taken = data.chunks->Find(slot_offset, slot_length, format.crc_method);
  }
  const uint32_t actual =
      taken.has_value() ? *taken
                        : BlockCrc(format.crc_method, entry->slot, padding);
  if (actual != static_cast<uint32_t>(md.crc())) {
    checksum_errors->fetch_add(1);
    Fail(pbrpc::OBJECT_CHECKSUM_MISMATCH, pbrpc::POSIX_ERROR_EIO,
         "CRC mismatch of written block " + std::to_string(entry->block) +
             " of object " + std::to_string(object) + ": sent " +
             std::to_string(md.crc()) + ", data has " +
             std::to_string(static_cast<int32_t>(actual)));
  }
  if (format.persistent_block_length ||
      (!md.has_block_offset() && slot_length == static_cast<size_t>(bs))) {
    entry->whole_block_crc = actual;
  }
}

// The entry of a written (not deallocated) block, whose slot is the data
// from *consumed on; advances *consumed past it.
WriteEntry CheckWrittenEntry(const osd::BlockMetadata& md,
                             const StoredFile::Format& format, int64_t object,
                             const WriteData& data, size_t* consumed,
                             std::atomic<int64_t>* checksum_errors) {
  const int32_t b = md.block_number();
  const int32_t bs = format.block_size;
  WriteEntry entry;
  entry.block = b;
  entry.offset = md.block_offset();
  if (entry.offset < 0 || entry.offset >= bs ||
      (format.persistent_block_length && entry.offset != 0)) {
    Invalid("block offset " + std::to_string(entry.offset) + " of block " +
            std::to_string(b));
  }
  const size_t slot_length = std::min<size_t>(
      static_cast<size_t>(bs - entry.offset), data.bytes.size() - *consumed);
  if (slot_length == 0) {
    Invalid("write data ends before block " + std::to_string(b));
  }
  entry.slot = data.bytes.substr(*consumed, slot_length);
  const size_t slot_offset = *consumed;
  *consumed += slot_length;
  if (format.persistent_block_length) {
    if (entry.slot.size() != static_cast<size_t>(bs) ||
        md.block_length() <= 0 || md.block_length() > bs) {
      Invalid("block " + std::to_string(b) +
              " is not a whole block with a valid block length");
    }
    entry.valid_end = md.block_length();
  } else {
    entry.valid_end = entry.offset + static_cast<int64_t>(slot_length);
  }
  entry.whole =
      format.persistent_block_length ||
      (entry.offset == 0 && entry.slot.size() == static_cast<size_t>(bs));
  if (md.has_crc() && format.crc_method != pbrpc::OnDiskFormat::NO_CRC) {
    CheckEntryCrc(md, format, object, data, slot_offset, checksum_errors,
                  &entry);
  }
  return entry;
}

}  // namespace

void CheckWriteEntries(const osd::WriteRequest& write, const StoredFile& file,
                       int64_t object, const WriteData& data,
                       std::atomic<int64_t>* checksum_errors,
                       std::vector<WriteEntry>* entries) {
  const StoredFile::Format& format = *file.format;
  const int64_t os = format.object_size;
  const int32_t bs = format.block_size;
  entries->clear();
  entries->reserve(static_cast<size_t>(std::min<int64_t>(
      write.block_metadata_size(), format.blocks_per_object())));
  size_t consumed = 0;
  int32_t previous = -1;
  for (const osd::BlockMetadata& md : write.block_metadata()) {
    const int32_t b = md.block_number();
    if (b < 0 || b >= format.blocks_per_object() || b <= previous) {
      Invalid("block " + std::to_string(b) +
              " out of order or outside the object");
    }
    previous = b;
    if (!md.deallocated()) {
      entries->push_back(CheckWrittenEntry(md, format, object, data, &consumed,
                                           checksum_errors));
      continue;
    }
    if (object * os + (b + 1) * static_cast<int64_t>(bs) > file.size) {
      Invalid("Deallocate behind EoF: block " + std::to_string(b) +
              " of object " + std::to_string(object) + ", file size " +
              std::to_string(file.size));
    }
    WriteEntry entry;
    entry.block = b;
    entry.deallocate = true;
    entry.whole = format.persistent_block_length;
    entries->push_back(entry);
  }
  if (consumed != data.bytes.size()) {
    Invalid("write data of " + std::to_string(data.bytes.size()) +
            " bytes, blocks take " + std::to_string(consumed));
  }
}

void CheckExpectedBlockVersions(const osd::WriteRequest& write,
                                StoredFile* file, int64_t object) {
  for (const osd::BlockMetadata& md : write.block_metadata()) {
    if (!md.has_expected_block_version()) {
      continue;
    }
    std::string span;
    const std::vector<StoredFile::StoredBlock> current = file->ViewBlocks(
        object, md.block_number(), md.block_number() + 1, &span);
    if (current[0].record.version != md.expected_block_version()) {
      Fail(pbrpc::BLOCK_VERSION_MISMATCH, pbrpc::POSIX_ERROR_NONE,
           "block " + std::to_string(md.block_number()) + " has version " +
               std::to_string(current[0].record.version) + ", expected " +
               std::to_string(md.expected_block_version()));
    }
  }
}

}  // namespace varnelo::cluster
