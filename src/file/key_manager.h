// Copyright the libvarnelo authors.
//
// FileKeyManager: the per-segment keys of one encrypted file, and the block
// ciphers the storage files of its segments encrypt with. The plain file
// makes one for each open response that carries an encryption context,
// hands it every segment's key as the segments become known, and passes
// CreateBlockCrypto to its segments' storage files.
//
//   FileKeyManager keys(open_response.encryption_context(), global_file_id);
//   keys.SetSegmentKey(0, layout.segment(0).encryption_key());
//   std::unique_ptr<BlockCrypto> crypto = keys.CreateBlockCrypto(0);
//
// Only keys owned by the system are served: a context of another owner is
// refused at construction with VarneloException "Unsupported key owner
// scheme". Lookups are exact: the key of segment 0 is not the key of
// offset 1. The first key of an offset stays; a later one is dropped.
//
// Key bytes never outlive the manager: ClearKeys and the destructor
// overwrite every key (OPENSSL_cleanse) before they free it.
//
// Thread-safety: mutex_ guards keys_; every method may be called from any
// thread (the file sets keys while it rebuilds its segments, storage files
// ask for ciphers while they are built).

#ifndef VARNELO_FILE_KEY_MANAGER_H_
#define VARNELO_FILE_KEY_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/block_crypto.h"
#include "base/thread_annotations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class FileKeyManager {
 public:
  // `global_file_id` names the file in messages only.
  FileKeyManager(const pbrpc::FileEncryptionContext& encryption_context,
                 const std::string& global_file_id);
  virtual ~FileKeyManager();

  FileKeyManager(const FileKeyManager&) = delete;
  FileKeyManager& operator=(const FileKeyManager&) = delete;

  // A new cipher over the key of the segment that starts at
  // `segment_start_offset`, of the context's encryption method.
  // VarneloException when no key of that offset is loaded, or the key
  // does not suit the method.
  virtual std::unique_ptr<BlockCrypto> CreateBlockCrypto(
      int64_t segment_start_offset) EXCLUDES(mutex_);

  // Keeps `key` for the segment at `segment_start_offset` unless one is
  // held for it already. VarneloException for an empty key.
  void SetSegmentKey(int64_t segment_start_offset,
                     const pbrpc::SegmentEncryptionKey& key) EXCLUDES(mutex_);
  // A copy of the key bytes; VarneloException "Requested key for segment
  // <offset> not loaded" when there is none.
  std::string GetKey(int64_t segment_start_offset) const EXCLUDES(mutex_);
  bool HasKey(int64_t segment_start_offset) const EXCLUDES(mutex_);
  // Overwrites the bytes of every held key with zeros; the entries stay.
  void WipeKeys() EXCLUDES(mutex_);
  // Wipes and forgets every key.
  void ClearKeys() EXCLUDES(mutex_);

  bool uses_system_keys() const;
  const pbrpc::FileEncryptionContext& encryption_context() const {
    return encryption_context_;
  }

 private:
  void WipeKeysUnmutexed() REQUIRES(mutex_);

  const pbrpc::FileEncryptionContext encryption_context_;
  const std::string file_id_;
  mutable Mutex mutex_;
  std::map<int64_t, pbrpc::SegmentEncryptionKey> keys_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_KEY_MANAGER_H_
