// Copyright the libvarnelo authors.
//
// DescriptorCache: the open files of a data store (an object's file, a
// state log), so that a request reads and writes them without opening and
// closing them by path each time. At most `capacity` files stay open; the
// one used least recently closes first (once its last user lets it go).
// One descriptor per file: the budget of descriptors is the number of
// files kept. A user may keep a weak pointer to a file and reach it
// through that instead of Get, marking it used (OpenFile::MarkUsed): a
// file so used since the cache last looked gets another round before it
// closes, as one that Get handed out lately does.
//
//   DescriptorCache cache(512);
//   std::shared_ptr<const OpenFile> file = cache.Get(path, /*create=*/false);
//   if (file != nullptr) pread(file->get(), ...);
//   cache.ForgetUnder(directory);  // before its files are removed
//
// A cached descriptor names the file it was opened on: whoever unlinks
// or replaces a file forgets it here first (Forget, ForgetUnder), so that
// a file made again at the path is opened anew. Truncating or writing
// through another descriptor needs nothing.
//
// The capacity is a share of the process's descriptor limit, which other
// users of descriptors (connections) may reach first: when an open finds
// the process out of descriptors, the cache closes a few of the least
// recently used files that nobody else holds and opens again, so that the
// next few opens find room too. Only when every kept file is held does
// the open fail.
//
// Thread-safety: every method may be called from any thread; mu_ guards
// the table and the order of use.

#ifndef VARNELO_TESTING_CLUSTER_DESCRIPTOR_CACHE_H_
#define VARNELO_TESTING_CLUSTER_DESCRIPTOR_CACHE_H_

#include <sys/types.h>

#include <atomic>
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

// A file that the cache keeps open.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  int get() const { return fd.get(); }
  // For a user that reached the file without Get.
  void MarkUsed() const { used.store(true, std::memory_order_relaxed); }

  Fd fd;
  // Used since the cache last looked at it when it was the next to close.
  mutable std::atomic<bool> used{false};
};

class DescriptorCache {
 public:
  explicit DescriptorCache(size_t capacity);
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // The file at `path`, open for reading and writing; with `create` made
  // when missing, else null when missing. Throws DataServiceError when a
  // file that is there cannot be opened, or one to be made cannot be.
  std::shared_ptr<const OpenFile> Get(const std::string& path, bool create);
  // Opens `path` with open(2)'s `flags` and `mode` as a descriptor of the
  // caller's own, which the cache does not keep; when the process is out
  // of descriptors, idle kept files close first to make room, as for Get.
  // -1 with errno set when it cannot be opened.
  int OpenUnkept(const std::string& path, int flags, mode_t mode = 0);
  // Closes the file (once its users let it go).
  void Forget(const std::string& path);
  // The same for every file under `directory`.
  void ForgetUnder(const std::string& directory);

  size_t size() const;

 private:
  // Keeps `file` under `key` unless another thread did first; returns
  // the kept one.
  std::shared_ptr<const OpenFile> Keep(const std::string& key,
                                       std::shared_ptr<const OpenFile> file);
  // The process is out of descriptors: closes up to kIdleClosedAtOnce of
  // the least recently used files that only the cache holds. False when
  // none was.
  bool CloseIdle();

  struct Entry {
    std::shared_ptr<const OpenFile> file;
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
  // By path, in order, so that the entries under a directory lie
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
