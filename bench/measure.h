#pragma once

// Figures that more than one benchmark reads about a process.

#include <sys/types.h>

namespace ruskel::bench {

// The process's peak resident memory (VmHWM) in MiB; 0 when it cannot be read.
double peak_rss_mib(pid_t pid);
// The machine's load average over the last minute.
double load_average();

}  // namespace ruskel::bench
