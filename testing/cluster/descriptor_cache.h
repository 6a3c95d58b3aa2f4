// Copyright the libvarnelo authors.
//
// DescriptorCache: the open files of a data store's objects, so that a
// request reads and writes an object's block table and data file without
// opening and closing them by path each time. At most `capacity`
// objects' files stay open; the one used least recently closes first (once
// its last user lets it go).
//
//   DescriptorCache cache(512);
//   std::shared_ptr<const ObjectFiles> files =
//       cache.Get(table_path, data_path, /*create=*/false);
//   if (files != nullptr) pread(files->table.get(), ...);
//   cache.ForgetUnder(directory);  // before its files are removed
//
// A cached descriptor names the file it was opened on: whoever unlinks
// or replaces an object's files forgets them here first (ForgetObject,
// ForgetUnder), so that a file made again at the path is opened anew.
// Truncating or writing through another descriptor needs nothing.
//
// Thread-safety: every method may be called from any thread; mu_ guards
// the table and the order of use.

#ifndef VARNELO_TESTING_CLUSTER_DESCRIPTOR_CACHE_H_
#define VARNELO_TESTING_CLUSTER_DESCRIPTOR_CACHE_H_

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "store_disk_io.h"

namespace varnelo::cluster {

// An object's two files, open for reading and writing.
struct ObjectFiles {
  ObjectFiles(int table_fd, int data_fd) : table(table_fd), data(data_fd) {}
  Fd table;
  Fd data;
};

class DescriptorCache {
 public:
  explicit DescriptorCache(size_t capacity);
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // The object's files; with `create` they are made when missing, else
  // null when the table is missing, and a data descriptor that is not
  // ok() when only the data file is. Throws DataServiceError when a file that
  // is there cannot be opened.
  std::shared_ptr<const ObjectFiles> Get(const std::string& table_path,
                                         const std::string& data_path,
                                         bool create);
  // One file of its own (a state log), in `table`, `data` not ok(); the
  // same bounds and rules.
  std::shared_ptr<const ObjectFiles> GetFile(const std::string& path,
                                             bool create);
  // Closes the object's files (once their users let them go).
  void ForgetObject(const std::string& table_path);
  // The same for every object whose table lies under `directory`.
  void ForgetUnder(const std::string& directory);

  size_t size() const;

 private:
  // Keeps `files` under `key` unless another thread did first; returns
  // the kept ones.
  std::shared_ptr<const ObjectFiles> Keep(
      const std::string& key, std::shared_ptr<const ObjectFiles> files);

  struct Entry {
    std::shared_ptr<const ObjectFiles> files;
    std::list<std::string>::iterator use;  // into uses_
  };
  using Entries = std::map<std::string, Entry>;

  // The entry of `path`, or null; mu_ held.
  const Entry* FindUnmutexed(std::string_view path) const REQUIRES(mu_);
  // Drops the entry from the table, its index and the order of use;
  // returns the next entry. mu_ held.
  Entries::iterator EraseUnmutexed(Entries::iterator entry) REQUIRES(mu_);

  const size_t capacity_;
  mutable std::mutex mu_;
  // By table path, in order, so that the entries under a directory lie
  // together (ForgetUnder); looked up through by_path_, whose keys are
  // views of these keys: a lookup hashes a long path once instead of
  // comparing it with a dozen others.
  Entries entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Entries::iterator> by_path_
      GUARDED_BY(mu_);
  std::list<std::string> uses_ GUARDED_BY(mu_);  // most recent first
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_DESCRIPTOR_CACHE_H_
