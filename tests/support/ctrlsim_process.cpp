/*
 * Spawns the ctrlsim program with its standard output on a pipe, reads the first line as the port
 * path, then closes the pipe. Stop, Kill and WaitExit reap the child and set pid_ to -1, so any
 * later call returns at once; statuses come back as the exit code, or 128 plus the signal number.
 */
#include "support/ctrlsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

CtrlSimProcess::CtrlSimProcess(std::vector<std::string> args) {
  int out[2];
  // Both pipe ends close at exec; the dup2 action gives the child a copy on descriptor 1 that
  // stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = std::string(VESKTX_BIN_DIR) + "/ctrlsim";
  std::vector<char*> argv = {exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  // The first line: the port path.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Polling in 100 ms steps keeps the 10 s deadline checked even while ctrlsim writes nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte per read, so the loop stops right at the newline.
    if (::read(out[0], &c, 1) != 1) break;
    if (c == '\n') {
      path_ = line;
      break;
    }
    line.push_back(c);
  }
  ::close(out[0]);  // ctrlsim writes nothing more on standard output
}

CtrlSimProcess::~CtrlSimProcess() {
  Stop();
}

int CtrlSimProcess::WaitExit(int timeoutMs) {
  if (pid_ < 0) return -1;
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by SIGTERM (15) reports 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int CtrlSimProcess::Stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CtrlSimProcess::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}
