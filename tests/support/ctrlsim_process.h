// The controller simulator build/ctrlsim as a child process of a test.
#pragma once

#include <string>
#include <vector>

class CtrlSimProcess {
 public:
  // Starts ctrlsim with the arguments and waits (up to 10 s) for its first output line,
  // the port path. ok() tells whether that worked.
  explicit CtrlSimProcess(std::vector<std::string> args);
  ~CtrlSimProcess();  // Stop()
  CtrlSimProcess(const CtrlSimProcess&) = delete;
  CtrlSimProcess& operator=(const CtrlSimProcess&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // SIGTERM and wait; returns the exit status (-1 when it was not running).
  int Stop();
  // SIGKILL and wait: the controller vanishes without any goodbye.
  void Kill();
  // Waits up to timeoutMs for the process to end on its own; its exit status or -1.
  int WaitExit(int timeoutMs);

 private:
  int pid_ = -1;
  std::string path_;
};
