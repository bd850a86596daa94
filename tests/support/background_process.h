// A program left running in the background for a test (a server), its standard output
// and error going to a file; stopped with SIGTERM (SIGKILL after 10 s) when the object
// goes away.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class BackgroundProcess {
 public:
  // argv[0] is the program's path.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // Whether it is still running (reaps it when it ended).
  bool Running();
  // SIGTERM and wait (SIGKILL after 10 s); its exit status, -1 when a signal ended it.
  int Stop();
  // SIGKILL, as on a crash or power loss, and wait.
  void Kill();
  std::string Log() const;
  // Resident memory in KiB (VmRSS), 0 when it cannot be read.
  long ResidentKiB() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string logFile_;
};

}  // namespace testsupport
