/*
 * Runs child processes with standard output and error captured through pipes, and offers small
 * file and directory helpers for tests. RunProcess prepares argv before fork. It then polls both
 * pipes until each reaches end of file or the deadline passes, and can send a stop signal once
 * standard error shows a given text. Finally it reaps the child and reads any standard error left
 * unread on purpose. A descriptor of -1 means finished, both to the loop condition and to poll.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

// Setting -1 makes repeated calls harmless, and poll skips negative descriptors.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available from fd into out; closes fd at end of file.
void Drain(int& fd, std::string& out) {
  char buf[4096];
  // One read per call, so one busy pipe cannot starve the other. EINTR and EAGAIN keep fd open for
  // the next poll; end of file or any other error closes it.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    CloseFd(fd);
  }
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const RunOptions& options) {
  // Everything the child needs is prepared before fork: after it only exec-safe calls.
  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argvText, which is not changed again, so they stay valid up to exec.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of the exec'd program. The dup2 copies onto 1 and 2 lack the
  // flag, so only they survive exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A one-page pipe makes the child's writes block once 4096 bytes wait.
  if (options.stderrUnread && ::fcntl(errPipe[0], F_SETPIPE_SZ, 4096) < 0) {
    throw std::runtime_error("F_SETPIPE_SZ failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // A failed chdir exits with 127, the same status as a failed exec.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    if (options.ignoreSigint) ::signal(SIGINT, SIG_IGN);
    ::execvp(path.c_str(), argv.data());  // a bare name is looked up in PATH
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int outFd = outPipe[0], errFd = errPipe[0];
  int unreadFd = -1;  // read only once the child has ended
  // errFd becomes -1, so the loop neither polls nor reads standard error.
  if (options.stderrUnread) std::swap(errFd, unreadFd);

  ProcessResult r;
  bool stopSent = false;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The child is killed here but still reaped by the waitpid below.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // A return of 0 is poll's own time-out, so the next pass finds no time left and kills the
    // child. A negative value here is EINTR and is retried.
    if (ready <= 0) continue;
    if (outFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) Drain(outFd, r.out);
    if (errFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain(errFd, r.err);
    // Searches all of err gathered so far, so a marker split across two reads is still found.
    if (!stopSent && !options.stopWhenStderrHas.empty() &&
        r.err.find(options.stopWhenStderrHas) != std::string::npos) {
      ::kill(pid, options.stopSignal);
      stopSent = true;
    }
  }
  CloseFd(outFd);
  CloseFd(errFd);

  int wstatus = 0;
  // Retries only when a signal interrupted the wait.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (unreadFd >= 0) {
    // The child has ended: the page it filled is all there, then end of file (non-blocking
    // all the same, should a descendant still hold the pipe).
    ::fcntl(unreadFd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(unreadFd, buf, sizeof buf)) > 0;) r.err.append(buf, size_t(n));
    CloseFd(unreadFd);
  }
  // For a child ended by a signal, status stays -1; for one that exited, signal stays 0.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  return r;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place with a unique name and creates the directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "vesktx-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Checked after the write, so either a failed open or a failed write throws.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string CopyProgram(const std::string& program, const std::string& dir,
                        const std::string& newName) {
  std::string to = dir + "/" + newName;
  // overwrite_existing lets a test copy to the same name twice.
  std::filesystem::copy_file(std::string(VESKTX_BIN_DIR) + "/" + program, to,
                             std::filesystem::copy_options::overwrite_existing);
  return to;
}

}  // namespace testsupport
