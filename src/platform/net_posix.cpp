#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/net.h"

namespace platform {

bool SetTcpKeepAlive(uintptr_t socketHandle, std::chrono::seconds period) {
  const int fd = static_cast<int>(socketHandle);
  const int on = 1;
  const int secs = static_cast<int>(period.count());
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
#ifdef TCP_KEEPIDLE
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) == 0;
#endif
#ifdef TCP_KEEPINTVL
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) == 0;
#endif
  return ok;
}

}  // namespace platform
