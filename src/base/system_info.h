// Copyright the libvarnelo authors.
//
// Questions to the operating system about this process, other processes,
// the machine and its CPUs. Nothing here throws: every failure has a
// fallback value and, where it matters, a log line.
//
// Functions that read files under /proc, /sys or /etc take a `root`
// directory that is put in front of the absolute path; it is empty for the
// running system and names a fixture tree in tests. Reads of such files are
// bounded in size.
//
// Thread-safety: every function may be called from any thread. The
// affinity functions act on the calling thread only.

#ifndef VARNELO_BASE_SYSTEM_INFO_H_
#define VARNELO_BASE_SYSTEM_INFO_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// --- Identity and environment -------------------------------------------

// The name of the effective user; empty when the password database has no
// entry for it.
std::string GetUserName();
// $HOME when it is set (even empty), else the real user's home directory
// from the password database, else empty.
std::string GetHomeDirectory();
// uname's system name, node name, release, version and machine, joined by
// blanks.
std::string GetSystemDescription();
pid_t GetPid();
// The process id, asked once per process (not refreshed after fork).
pid_t GetCachedPid();
// The kernel's id of the calling thread.
pid_t GetTid();
// The process's file-creation mask, read without changing it.
mode_t GetUmask();
bool IsRoot();
bool IsRunningAsSystemdUnit();
bool IsTerminal(FILE* stream);
// The numbers of the kernel release, "5.15.0-91-generic" giving 5, 15, 0;
// empty when uname fails.
std::vector<int32_t> GetKernelVersion();
// The distribution's display name, "Linux" (and a Warning) when unknown.
std::string GetLinuxDistribution(const std::string& root = "");
// PRETTY_NAME of /etc/os-release when it is a quoted value, else
// `default_text`.
std::string GetOsPrettyName(const std::string& default_text,
                            const std::string& root = "");

// --- Other processes and threads ----------------------------------------

// The first word of the process's command line (at most 128 bytes read);
// empty for unknown processes and kernel threads.
std::string GetProcessCommand(pid_t pid, const std::string& root = "");
// GetProcessCommand without its directory.
std::string GetProcessName(pid_t pid, const std::string& root = "");
// The values of the environment variables `names` of process `pid`, in the
// order of `names` (empty for those that are not set); an empty list when
// the environment cannot be read.
std::vector<std::string> GetProcessEnvironment(
    const std::vector<std::string>& names, pid_t pid,
    const std::string& root = "");
// Sends SIGTERM to `pid`: 0 on success, -1 on failure (logged), and
// EOPNOTSUPP without sending anything when `pid` is this process.
int KillProcess(pid_t pid);
// The result of tkill(thread_id, signal).
int SendSignalToThread(pid_t thread_id, int signal);
// The CPU that handled the socket's last incoming packet; -1 when unknown.
int GetSocketIncomingCpu(int socket_fd);
// Writes the out-of-memory score adjustment of this process. Returns the
// error text, or nothing on success; logs nothing.
std::optional<std::string> SetOomScoreAdj(int value,
                                          const std::string& root = "");

// --- Memory --------------------------------------------------------------

// The memory limit of the process's control group in bytes; INT64_MAX when
// there is none or it cannot be read.
int64_t GetCgroupMemoryLimit(const std::string& root = "");
// The smaller of the control group's limit and the machine's memory.
int64_t GetPhysicalMemory(const std::string& root = "");

// --- CPUs ----------------------------------------------------------------

// The number of CPUs a working affinity query needs; asked once per
// process.
int GetCpuSetSize();
// The CPUs this thread may run on in increasing order; all online CPUs when
// that cannot be told.
std::vector<int> GetUsableCpus();
int GetNumberOfUsableCpus();
// Binds the calling thread to `cpu`; false when the binding fails.
bool PinToCpu(int cpu);
// Binds the calling thread to `cpus`, skipping numbers outside the CPU set;
// false when the binding fails.
bool PinToCpus(const std::vector<int>& cpus);
// Binds the calling thread to every online CPU; failures are ignored.
void PinToAllOnlineCpus();

namespace system_info_internal {
// The numbers of a kernel release text.
std::vector<int32_t> ParseKernelRelease(const std::string& release);
}  // namespace system_info_internal

}  // namespace varnelo

#endif  // VARNELO_BASE_SYSTEM_INFO_H_
