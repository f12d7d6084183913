/*
 * Reads figures for a process from Linux's /proc: its peak resident memory from the status file,
 * its threads' run and wait times summed over each task's schedstat, and the machine's one-minute
 * load average, with zero wherever a file cannot be read.
 */
#include "bench/measure.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace ruskel::bench {

double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // The kernel reports VmHWM in kB, so dividing by 1024 gives MiB, e.g. "VmHWM:  204800 kB"
      // gives 200.0.
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

CpuTimes thread_cpu_times(pid_t pid) {
  CpuTimes times;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ran_ns = 0;
    double waited_ns = 0;
    if (in >> ran_ns >> waited_ns) {
      times.ran += ran_ns / 1e9;
      times.waited += waited_ns / 1e9;
    }
  }
  return times;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

}  // namespace ruskel::bench
