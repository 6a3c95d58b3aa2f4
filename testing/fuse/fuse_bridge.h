// Copyright the libvarnelo authors.
//
// Test-only: serves a LowlevelAdapter to the kernel through libfuse3's
// low-level interface, so that the real kernel drives lookups, lookup
// counts, attributes, directory reads, extended attributes and ACLs. Each
// request runs with an OperationContext of the kernel's caller and all of
// its groups; a lookup or creation that the kernel is told about raises
// the inode's lookup count, the kernel's forgets lower it. The set-id bits
// that a write, truncation or owner change drops are dropped with root's
// rights, as the kernel drops them. A mount made as root admits every
// user (allow_other), with the kernel checking permissions.
//
//   FuseBridge bridge(&adapter, "");           // "" for a multi-volume mount
//   std::string why;
//   if (!bridge.Mount("/tmp/mnt", &why)) GTEST_SKIP() << why;
//   ... cp, ls, stat on /tmp/mnt ...
//   bridge.Unmount();
//
// Thread-safety: Mount and Unmount on one thread. The requests run on the
// session's kServingThreads threads, so a request may wait for another
// one (a release that stats its file through the mount); no test may
// block more requests at once than there are threads, as F_SETLKW on a
// held lock would.

#ifndef VARNELO_TESTING_FUSE_FUSE_BRIDGE_H_
#define VARNELO_TESTING_FUSE_FUSE_BRIDGE_H_

#include <atomic>
#include <mutex>
#include <set>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;

namespace varnelo {

class LowlevelAdapter;

namespace testing_fuse {

class FuseBridge {
 public:
  // `adapter` is started and outlives the bridge. `volume` is the volume
  // argument of every call: the mounted volume, or "" for a multi-volume
  // mount.
  FuseBridge(LowlevelAdapter* adapter, std::string volume);
  ~FuseBridge();

  FuseBridge(const FuseBridge&) = delete;
  FuseBridge& operator=(const FuseBridge&) = delete;

  // False with the reason when this machine cannot mount (no /dev/fuse,
  // no permission, no FUSE in the kernel).
  bool Mount(const std::string& mount_point, std::string* why_not);
  // Unmounts and waits for the session's threads. Idempotent.
  void Unmount();

  // Whether this machine may mount at all; the reason when not.
  static bool CanMount(std::string* why_not);

  LowlevelAdapter* adapter() const { return adapter_; }
  const std::string& volume() const { return volume_; }
  // Lookups the kernel forgot, summed over every forget.
  uint64_t forgotten() const { return forgotten_.load(); }
  void AddForgotten(uint64_t n) { forgotten_ += n; }
  // The handles the kernel holds; those it never released by the
  // unmount are released then.
  void AddOpenHandle(uint64_t handle, bool directory);
  void RemoveOpenHandle(uint64_t handle, bool directory);
  // The file handles the kernel has not released yet.
  size_t open_file_count();
  // Drops the kernel's cached attributes of `inode`.
  void InvalidateAttributes(uint64_t inode);

 private:
  static constexpr int kServingThreads = 2;

  // Reads and answers requests until the connection ends.
  static void ServeRequests(fuse_session* session);

  LowlevelAdapter* const adapter_;
  const std::string volume_;
  fuse_session* session_ = nullptr;
  std::string mount_point_;
  std::vector<std::thread> loops_;
  std::atomic<uint64_t> forgotten_{0};
  std::mutex handles_mutex_;
  std::set<uint64_t> open_files_;        // guarded by handles_mutex_
  std::set<uint64_t> open_directories_;  // guarded by handles_mutex_
};

}  // namespace testing_fuse
}  // namespace varnelo

#endif  // VARNELO_TESTING_FUSE_FUSE_BRIDGE_H_
