// Copyright the libvarnelo authors.

#include "file/key_manager.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/exceptions.h"
#include "base/openssl_aes_crypt.h"

namespace varnelo {

FileKeyManager::FileKeyManager(
    const pbrpc::FileEncryptionContext& encryption_context,
    const std::string& global_file_id)
    : encryption_context_(encryption_context), file_id_(global_file_id) {
  VN_THROW_UNLESS(uses_system_keys(), "Unsupported key owner scheme");
}

FileKeyManager::~FileKeyManager() {
  MutexLock lock(&mutex_);
  WipeKeysUnmutexed();
}

bool FileKeyManager::uses_system_keys() const {
  return encryption_context_.key_owner() ==
         pbrpc::FileEncryptionContext::SYSTEM;
}

std::unique_ptr<BlockCrypto> FileKeyManager::CreateBlockCrypto(
    int64_t segment_start_offset) {
  MutexLock lock(&mutex_);
  const auto it = keys_.find(segment_start_offset);
  VN_THROW_UNLESS(it != keys_.end(), file_id_ << " Requested key for segment "
                                              << segment_start_offset
                                              << " not loaded");
  return std::make_unique<OpenSslAesCrypt>(
      it->second.segment_key(), encryption_context_.file_encryption_method());
}

void FileKeyManager::SetSegmentKey(int64_t segment_start_offset,
                                   const pbrpc::SegmentEncryptionKey& key) {
  VN_THROW_UNLESS(!key.segment_key().empty(), "Received empty segment key for "
                                                  << file_id_ << " at offset "
                                                  << segment_start_offset);
  MutexLock lock(&mutex_);
  keys_.emplace(segment_start_offset, key);
}

std::string FileKeyManager::GetKey(int64_t segment_start_offset) const {
  MutexLock lock(&mutex_);
  const auto it = keys_.find(segment_start_offset);
  VN_THROW_UNLESS(it != keys_.end(), file_id_ << " Requested key for segment "
                                              << segment_start_offset
                                              << " not loaded");
  return it->second.segment_key();
}

bool FileKeyManager::HasKey(int64_t segment_start_offset) const {
  MutexLock lock(&mutex_);
  return keys_.count(segment_start_offset) > 0;
}

void FileKeyManager::WipeKeys() {
  MutexLock lock(&mutex_);
  WipeKeysUnmutexed();
}

void FileKeyManager::ClearKeys() {
  MutexLock lock(&mutex_);
  WipeKeysUnmutexed();
  keys_.clear();
}

void FileKeyManager::WipeKeysUnmutexed() {
  for (auto& [offset, key] : keys_) {
    std::string* bytes = key.mutable_segment_key();
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  }
}

}  // namespace varnelo
