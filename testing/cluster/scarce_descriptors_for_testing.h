// Copyright the libvarnelo authors.
//
// ScarceDescriptors: lowers the process's descriptor limit for as long as
// it lives, so that a test sees what runs out of descriptors first.
//
//   const ScarceDescriptors scarce(64);  // 64 more descriptors fit
//   ... ScarceDescriptors::Free() ...    // how many fit now
//
// Thread-safety: one at a time in a process; the limit is the process's.

#ifndef VARNELO_TESTING_CLUSTER_SCARCE_DESCRIPTORS_FOR_TESTING_H_
#define VARNELO_TESTING_CLUSTER_SCARCE_DESCRIPTORS_FOR_TESTING_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"

namespace varnelo::cluster {

class ScarceDescriptors {
 public:
  // The limit lets `spare` more descriptors be opened than are open now.
  explicit ScarceDescriptors(int spare) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1 + spare);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~ScarceDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

  // How many more descriptors the process may open now.
  static int Free() {
    std::vector<int> fds;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      fds.push_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
    for (const int fd : fds) close(fd);
    return static_cast<int>(fds.size());
  }

  // The descriptors the process has open, that of the listing aside.
  static int Open() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    EXPECT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count - 1;
  }

 private:
  static int HighestOpen() {
    int highest = 0;
    DIR* dir = opendir("/proc/self/fd");
    EXPECT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
      highest = std::max(highest, std::atoi(entry->d_name));
    }
    closedir(dir);
    return highest;
  }

  rlimit saved_{};
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_SCARCE_DESCRIPTORS_FOR_TESTING_H_
