#pragma once

// Figures that more than one benchmark reads about a process.

#include <sys/types.h>

namespace ruskel::bench {

// The process's peak resident memory (VmHWM) in MiB; 0 when it cannot be read.
double peak_rss_mib(pid_t pid);
// The time the process's live threads have run on a core, and the time they waited, ready to
// run, for one (seconds): the latter tells how much other work on the machine held it back.
struct CpuTimes {
  double ran = 0;
  double waited = 0;
};
CpuTimes thread_cpu_times(pid_t pid);
// The machine's load average over the last minute.
double load_average();

}  // namespace ruskel::bench
