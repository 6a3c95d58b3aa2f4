// Copyright the libvarnelo authors.
//
// What varnelo_test_cluster tells the person who starts it: its flags, what
// it serves where once it is up, and why it stopped.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "scoped_temp_dir.h"

namespace varnelo::cluster {
namespace varnelo_test_cluster_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program with its standard input from `input` and its two outputs in
// files of `dir`.
class Program {
 public:
  Program(const ScopedTempDir& dir, const std::vector<std::string>& flags,
          const std::string& input = "/dev/null")
      : out_(dir.File("out")), err_(dir.File("err")) {
    std::vector<std::string> args = {VARNELO_TEST_CLUSTER_PROGRAM};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Emptied here, so that nothing an earlier program wrote is read as
    // this one's.
    std::ofstream(out_, std::ios::trunc).flush();
    std::ofstream(err_, std::ios::trunc).flush();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(127);
      }
      const int in = open(input.c_str(), O_RDONLY);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) {
        _exit(126);
      }
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether standard error came to hold `text` within 20 s.
  bool WaitForError(const std::string& text) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (error().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  std::string output() const { return ReadFile(out_); }
  std::string error() const { return ReadFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

// Every flag the usage lists, from its lines that begin with "  --".
std::vector<std::string> ListedFlags(const std::string& usage) {
  std::vector<std::string> flags;
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  --", 0) == 0) {
      flags.push_back(line.substr(2, line.find_first_of("= ", 2) - 2));
    }
  }
  return flags;
}

TEST(VarneloTestClusterTest, HelpListsTheFlagsAndNoFlagsIsAMistake) {
  ScopedTempDir dir;
  Program help(dir, {"--help"});
  EXPECT_EQ(0, help.Wait());
  EXPECT_THAT(help.output(), HasSubstr("Usage: varnelo_test_cluster"));
  EXPECT_THAT(help.output(), HasSubstr("What make demo starts"));
  // Without any flag the program serves nothing: it says how to use it.
  Program bare(dir, {});
  EXPECT_EQ(2, bare.Wait());
  EXPECT_THAT(bare.error(), HasSubstr("Usage: varnelo_test_cluster"));
  Program bad(dir, {"--volume"});
  EXPECT_EQ(2, bad.Wait());
  EXPECT_THAT(bad.error(), HasSubstr("bad flag --volume (--help lists"));
}

// The usage lists every flag, one a line, and each one it lists is one the
// program takes: a flag missing from it, or misspelt there, fails here.
TEST(VarneloTestClusterTest, UsageListsExactlyTheFlagsTheProgramTakes) {
  ScopedTempDir dir;
  ScopedTempDir data;
  // Every flag with a value it accepts ("" for a switch).
  const std::map<std::string, std::string> samples = {
      {"--registry", ""},
      {"--metadata-service", data.path()},
      {"--volume", "v:replicated=1"},
      {"--data-service", "1:" + data.path()},
      {"--address", "127.0.0.1"},
      {"--tcp-port", "0"},
      {"--udp-port", "0"},
      {"--no-udp", ""},
      {"--tls-port", "0"},
      {"--certificate", "c.pem"},
      {"--key", "k.pem"},
      {"--io-threads", "1"},
      {"--echo", "7:1"},
      {"--metadata-io-threads", "1"},
      {"--data-io-threads", "1"},
      {"--service-port", "metadata=0"},
      {"--access-key", "id:abcd"},
      {"--fault", "silent=0"},
      {"--target", "t=127.0.0.1:1"},
      {"--time-offset-ms", "5"},
      {"--data-fault", "method=getFileSize,error=16"},
      {"--data-unsynced-limit-mb", "1"},
      {"--data-lease-timeout-ms", "1"},
      {"--data-lock-timeout-ms", "1"},
      {"--data-lock-wait-ms", "1"},
      {"--capability-key", "abcd"},
      {"--capability-ttl-ms", "1"},
      {"--port-file", dir.File("ports")},
      {"--control-stdin", ""},
      {"--help", ""}};
  Program help(dir, {"--help"});
  ASSERT_EQ(0, help.Wait());
  const std::vector<std::string> listed = ListedFlags(help.output());
  std::vector<std::string> known;
  for (const auto& [flag, value] : samples) {
    known.push_back(flag);
  }
  EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(known));
  for (const auto& [flag, value] : samples) {
    if (flag == "--help" || flag == "--control-stdin") {
      continue;
    }
    SCOPED_TRACE(flag);
    // An accepted flag starts the program, which stops when its control
    // input (here /dev/null) ends.
    Program program(
        dir, {value.empty() ? flag : flag + "=" + value, "--control-stdin"});
    EXPECT_EQ(0, program.Wait()) << program.error();
  }
}

// Once up it says what it serves where; a stop says why: the end of its
// control input or a signal.
TEST(VarneloTestClusterTest, SaysWhatItServesWhereAndWhyItStops) {
  ScopedTempDir dir;
  ScopedTempDir meta;
  ScopedTempDir d1;
  ScopedTempDir d2;
  const std::vector<std::string> cluster = {"--registry",
                                            "--metadata-service=" + meta.path(),
                                            "--data-service=1:" + d1.path(),
                                            "--data-service=2:" + d2.path(),
                                            "--volume=a:striped=2",
                                            "--volume=b:rs=1+1",
                                            "--port-file=" + dir.File("ports")};
  {
    std::vector<std::string> flags = cluster;
    flags.push_back("--control-stdin");
    Program program(dir, flags);
    EXPECT_EQ(0, program.Wait());
    // The port file's "NAME=HOST:PORT" lines, one per service.
    std::map<std::string, std::string> at;
    std::istringstream lines(ReadFile(dir.File("ports")));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        at[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const std::string error = program.error();
    EXPECT_THAT(error,
                HasSubstr("varnelo_test_cluster: serving the registry at " +
                          at["registry"] +
                          ", the metadata service with volumes a and b at " +
                          at["metadata"] + ", data service 1 at " +
                          at["storage_device:1"] + " and data service 2 at " +
                          at["storage_device:2"]));
    EXPECT_THAT(error, Not(HasSubstr("without --registry")));
    EXPECT_THAT(error, HasSubstr("varnelo_test_cluster: stopping: its control "
                                 "input (--control-stdin) closed"));
  }
  for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{
           {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    Program program(dir, cluster);
    ASSERT_TRUE(program.WaitForError("serving the registry"))
        << program.error();
    program.Signal(signal);
    EXPECT_EQ(0, program.Wait());
    EXPECT_THAT(program.error(),
                HasSubstr("varnelo_test_cluster: stopping: " + name));
  }
  // A metadata service without a registry is of no use to a client.
  ScopedTempDir other_meta;
  Program alone(dir, {"--metadata-service=" + other_meta.path(), "--volume=r",
                      "--control-stdin"});
  EXPECT_EQ(0, alone.Wait());
  EXPECT_THAT(alone.error(),
              HasSubstr("serving the metadata service with volume r at "));
  EXPECT_THAT(alone.error(),
              HasSubstr("without --registry no client can start against it"));
}

}  // namespace
}  // namespace varnelo_test_cluster_test
}  // namespace varnelo::cluster

namespace varnelo::cluster {
namespace varnelo_test_cluster_test {
namespace {

// The data services copy nothing between replicas, so a replicated volume
// holds its copies only where the devices of each replica set share one
// store: one whose replicas would keep separate stores is refused at start
// (a failover would read a replica that never saw the file), as is a
// volume on a device nobody serves. Stripes may keep a store each.
TEST(VarneloTestClusterTest,
     RefusesAReplicatedVolumeWhoseReplicasKeepSeparateStores) {
  ScopedTempDir dir;
  const std::string d1 = "--data-service=1:" + dir.File("d1");
  const std::string d2 = "--data-service=2:" + dir.File("d2");
  const std::string d3 = "--data-service=3:" + dir.File("d3");
  const std::string shared4 = "--data-service=4:" + dir.File("r");
  const std::string shared5 = "--data-service=5:" + dir.File("r");
  const std::string shared6 = "--data-service=6:" + dir.File("r");
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    const char* refusal;  // nullptr: served
  };
  const std::vector<Case> cases = {
      {"replicas on three folders",
       {d1, d2, d3, "--volume=v:replicated=3"},
       "cannot serve volume v: the replicas of stripe 0 are on devices 1, 2 "
       "and 3, "
       "which keep separate stores"},
      {"two of three replicas share",
       {d1, shared4, shared5, "--volume=v:replicated=3"},
       "cannot serve volume v: the replicas of stripe 0 are on devices 1, 4 "
       "and 5"},
      {"a coded volume's replicas",
       {d1, d2, d3, "--volume=c:rs=2+1,object=65536"},
       nullptr},
      {"replicated stripes on separate folders",
       {d1, d2, "--volume=c:rs=1+1"},
       nullptr},
      {"replicas sharing one folder",
       {shared4, shared5, shared6, "--volume=v:replicated=3"},
       nullptr},
      {"the demo's layout",
       {d1, d2, d3, shared4, shared5, shared6,
        "--volume=replicated:replicated=3@4,5,6",
        "--volume=coded:rs=2+1@1,2,3"},
       nullptr},
      {"the demo's replicas without their devices",
       {d1, d2, d3, shared4, shared5, shared6,
        "--volume=replicated:replicated=3", "--volume=coded:rs=2+1@1,2,3"},
       "cannot serve volume replicated: the replicas of stripe 0 are on "
       "devices 1, 2 and 3"},
      {"a device nobody serves",
       {shared4, shared5, "--volume=v:replicated=2@4,7"},
       "cannot serve volume v: no --data-service serves device 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir meta;
    for (const char* folder : {"d1", "d2", "d3", "r"}) {
      std::filesystem::create_directories(dir.File(folder));
    }
    std::vector<std::string> flags = {
        "--registry", "--metadata-service=" + meta.path(), "--control-stdin"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Program program(dir, flags);
    if (c.refusal == nullptr) {
      EXPECT_EQ(0, program.Wait()) << program.error();
      EXPECT_THAT(program.error(), HasSubstr("serving the registry"));
    } else {
      EXPECT_EQ(2, program.Wait());
      EXPECT_THAT(program.error(),
                  HasSubstr(std::string("varnelo_test_cluster: ") + c.refusal));
      EXPECT_THAT(program.error(), Not(HasSubstr("serving")));
    }
  }
  Program bad(dir, {"--volume=v:replicated=2@4,x"});
  EXPECT_EQ(2, bad.Wait());
  EXPECT_THAT(bad.error(), HasSubstr("expected device ids after @"));
}

}  // namespace
}  // namespace varnelo_test_cluster_test
}  // namespace varnelo::cluster
