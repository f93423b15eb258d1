// Test helper: runs a program as a child process with a pipe to its standard input and one
// from its standard output.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments);
  ~ChildProcess();

  // One line of the child's output, without the newline ("" at end of output).
  std::string ReadLine();
  // Closes the child's standard input and waits for it; returns its exit status.
  int Finish();
  // Sends `signal` to the child (it is reaped by Finish or the destructor).
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};
