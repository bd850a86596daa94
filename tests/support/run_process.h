// Runs a program as a child process and captures what it writes (POSIX).
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;        // everything the child wrote to standard output
  std::string err;        // everything it wrote to standard error
  int status = -1;        // exit status; -1 when it ended by a signal
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed because it outran the time limit
};

struct RunOptions {
  std::string cwd{};  // working directory of the child; empty: the test's own
  // The child is killed (SIGKILL) when it has not ended after this long.
  std::chrono::milliseconds timeout{60000};
  // For a program that runs until stopped: SIGTERM is sent once its standard error holds
  // this text (empty: never).
  std::string stopWhenStderrHas{};
  int stopSignal = SIGTERM;
  // Starts the child with SIGINT ignored, as a script's background job is started.
  bool ignoreSigint = false;
  // The child's standard error is a pipe of one page (4096 bytes) that nobody reads while
  // the child runs, so that its writes there stop once the page is full; `err` gets what
  // the pipe holds when the child has ended.
  bool stderrUnread = false;
};

// Runs path with the given arguments (argv[0] is path) and waits for it to end.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const RunOptions& options = {});

// A fresh directory under the system's temporary directory, removed with its content
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);  // empty when it cannot be read

// Copies the built program (in VESKTX_BIN_DIR) into dir under a new name; returns its path.
std::string CopyProgram(const std::string& program, const std::string& dir,
                        const std::string& newName);

}  // namespace testsupport
