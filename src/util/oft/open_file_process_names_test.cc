// Copyright the libvarnelo authors.

#include "util/oft/open_file_process_names.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace varnelo {
namespace {

// A real child process ("sleep") with the given environment.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const std::string& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char arg0[] = "/bin/sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(0, posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv,
                             envp.data()));
    // Wait until the child has exec'd, so /proc shows its command line.
    for (int i = 0;
         i < 200 && ResolveProcessDisplayName(pid_, false) != "sleep"; ++i) {
      usleep(5000);
    }
  }
  ~ChildProcess() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessNamesTest, JobAttributionOfRealChildren) {
  struct Case {
    std::vector<std::string> env;
    const char* name;
  } cases[] = {
      {{"PATH=/bin"}, "sleep"},
      {{"SLURM_JOB_ID=42", "SLURM_JOB_NAME=train"}, "/slurm:42:train/sleep"},
      {{"PBS_JOBID=7"}, "/pbs:7:/sleep"},
      {{"VARNELO_JOB_ID=9", "VARNELO_JOB_NAME=sweep"},
       "/varnelo:9:sweep/sleep"},
      {{"VARNELO_JOB_ID=9", "PBS_JOBID=7", "PBS_JOBNAME=b", "SLURM_JOB_ID=1"},
       "/slurm:1:/sleep"},
      {{"VARNELO_JOB_ID=9", "PBS_JOBID=7", "PBS_JOBNAME=b"}, "/pbs:7:b/sleep"},
      {{"SLURM_JOB_ID=1", "SLURM_JOB_ID=2"}, "/slurm:2:/sleep"},
  };
  for (const Case& c : cases) {
    ChildProcess child(c.env);
    EXPECT_EQ(c.name, ResolveProcessDisplayName(child.pid(), true));
    EXPECT_EQ("sleep", ResolveProcessDisplayName(child.pid(), false));
  }
}

TEST(ProcessNamesTest, GoneProcessHasNoName) {
  ChildProcess child({"SLURM_JOB_ID=42"});
  pid_t pid = child.pid();
  child.Kill();
  EXPECT_EQ("", ResolveProcessDisplayName(pid, true));
}

TEST(ProcessNamesTest, JobQualifiedNameNeedsAllValues) {
  EXPECT_EQ("app", JobQualifiedName("app", {}));
  EXPECT_EQ("app", JobQualifiedName("app", {"", "", "", "", "", ""}));
  EXPECT_EQ("/varnelo:9:/app",
            JobQualifiedName("app", {"", "", "", "", "9", ""}));
}

TEST(LruCacheTest, EvictsTheLeastRecentlyUsed) {
  LruCache<int, std::string> cache(100);
  for (int pid = 1; pid <= 100; ++pid) {
    cache.TouchOrInsert(pid, std::to_string(pid));
  }
  EXPECT_TRUE(cache.TouchOrInsert(1, "ignored"));  // 1 is now most recent
  cache.TouchOrInsert(101, "101");                 // evicts 2
  std::string value = "untouched";
  cache.Lookup(2, &value);
  EXPECT_EQ("untouched", value);
  cache.Lookup(1, &value);
  EXPECT_EQ("1", value);
  EXPECT_EQ(100u, cache.size());
  cache.Store(1, "simulate");
  cache.Lookup(1, &value);
  EXPECT_EQ("simulate", value);
  cache.Erase(1);
  cache.Erase(1);
  EXPECT_EQ(99u, cache.Keys().size());
}

}  // namespace
}  // namespace varnelo
