#pragma once

// A program started by a test (or a benchmark) with pipes on its standard input and output.
// A child still running when the object goes is killed and reaped, and it is killed when the
// process that started it dies.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ruskel::testing {

class ChildProcess {
 public:
  // Starts argv[0], looked up in PATH like a shell would.
  explicit ChildProcess(std::vector<std::string> argv);
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // One line of its output, without the line feed; empty at the end of the output.
  std::string read_line();
  bool write(std::string_view text);
  void close_input();
  void signal(int sig);
  // Waits for the end; its exit status, or -1 when a signal ended it.
  int wait();
  // SIGTERM, then wait.
  void terminate();

 private:
  void release();

  pid_t pid_ = -1;
  int to_child_ = -1;
  std::FILE* from_child_ = nullptr;
};

// What a shell command writes on its standard output.
std::string command_output(const std::string& command);

}  // namespace ruskel::testing
