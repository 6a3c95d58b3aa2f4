// Copyright the libvarnelo authors.

#include "util/open_file_process_names.h"

#include <fstream>

namespace varnelo {
namespace {

// Only the start of a command line is needed for the program's name.
constexpr size_t kCommandLineBytes = 128;

std::string ReadProcessCommand(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline",
                   std::ios::binary);
  if (!in) return std::string();
  char buffer[kCommandLineBytes];
  in.read(buffer, sizeof(buffer));
  std::string command(buffer, static_cast<size_t>(in.gcount()));
  size_t end = command.find_first_of(std::string("\0 ", 2));
  if (end != std::string::npos) command.resize(end);
  return command;
}

std::string ReadProcessName(int pid) {
  std::string command = ReadProcessCommand(pid);
  size_t slash = command.rfind('/');
  return slash == std::string::npos ? command : command.substr(slash + 1);
}

// One value per name, or no values when the environment cannot be read.
std::vector<std::string> ReadProcessEnvironment(
    const std::vector<std::string>& names, int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VN_LOG(kLogWarning) << "Unable to open " << path;
    return {};
  }
  std::vector<std::string> values(names.size());
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        values[i] = entry.substr(name.size() + 1);
        break;
      }
    }
  }
  return values;
}

}  // namespace

const std::vector<std::string>& JobVariableNames() {
  static const std::vector<std::string>* const names =
      new std::vector<std::string>{"SLURM_JOB_ID",   "SLURM_JOB_NAME",
                                   "PBS_JOBID",      "PBS_JOBNAME",
                                   "VARNELO_JOB_ID", "VARNELO_JOB_NAME"};
  return *names;
}

std::string JobQualifiedName(const std::string& program,
                             const std::vector<std::string>& job_values) {
  if (job_values.size() != JobVariableNames().size()) return program;
  static const char* const kSchedulers[] = {"/slurm:", "/pbs:", "/varnelo:"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& id = job_values[2 * i];
    if (!id.empty()) {
      return kSchedulers[i] + id + ":" + job_values[2 * i + 1] + "/" + program;
    }
  }
  return program;
}

std::string ResolveProcessDisplayName(int pid, bool job_aggregation) {
  std::string name = ReadProcessName(pid);
  if (name.empty() || !job_aggregation) return name;
  return JobQualifiedName(name, ReadProcessEnvironment(JobVariableNames(), pid));
}

}  // namespace varnelo
