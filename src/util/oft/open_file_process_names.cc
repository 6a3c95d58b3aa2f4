// Copyright the libvarnelo authors.

#include "util/oft/open_file_process_names.h"

#include "base/no_destructor.h"
#include "base/system_info.h"

namespace varnelo {

const std::vector<std::string>& JobVariableNames() {
  static const NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"SLURM_JOB_ID", "SLURM_JOB_NAME", "PBS_JOBID",
                               "PBS_JOBNAME", "VARNELO_JOB_ID",
                               "VARNELO_JOB_NAME"});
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
  std::string name = GetProcessName(pid);
  if (name.empty() || !job_aggregation) return name;
  return JobQualifiedName(name, GetProcessEnvironment(JobVariableNames(), pid));
}

}  // namespace varnelo
