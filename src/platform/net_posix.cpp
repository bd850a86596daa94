/*
 * POSIX side of the socket settings: keep-alive is set through setsockopt, and a single
 * non-blocking peek tells whether an idle connection is done.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/net.h"

namespace platform {

bool SetTcpKeepAlive(uintptr_t socketHandle, std::chrono::seconds period) {
  const int fd = static_cast<int>(socketHandle);
  const int on = 1;
  const int secs = static_cast<int>(period.count());
  // Each call runs only while the earlier ones succeeded, so one refusal makes the result false.
  // The idle and interval options are set only where the system defines them; otherwise only
  // SO_KEEPALIVE is set.
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
#ifdef TCP_KEEPIDLE
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) == 0;
#endif
#ifdef TCP_KEEPINTVL
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) == 0;
#endif
  return ok;
}

bool IdleSocketIsDone(uintptr_t socketHandle) {
  char c;
  const ssize_t n = ::recv(static_cast<int>(socketHandle), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // These errors mean no byte is waiting on an open connection. EINTR is counted the same way, so
  // an interrupted peek is not taken for a done socket.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return true;  // 0: closed by the peer; > 0: unasked bytes; < 0: a failed connection
}

}  // namespace platform
