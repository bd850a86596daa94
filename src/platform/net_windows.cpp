#include <winsock2.h>
// after winsock2.h
#include <mstcpip.h>

#include "platform/net.h"

namespace platform {

bool SetTcpKeepAlive(uintptr_t socketHandle, std::chrono::seconds period) {
  const SOCKET s = static_cast<SOCKET>(socketHandle);
  const ULONG ms = static_cast<ULONG>(std::chrono::milliseconds(period).count());
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ms;      // idle time before the first probe
  ka.keepaliveinterval = ms;  // between probes
  DWORD returned = 0;
  return ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                    nullptr) == 0;
}

bool IdleSocketIsDone(uintptr_t socketHandle) {
  const SOCKET s = static_cast<SOCKET>(socketHandle);
  // Windows has no per-call non-blocking flag: a zero-wait select says whether a peek
  // would return at once, without touching the socket's own blocking mode.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval noWait{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &noWait);
  if (ready == 0) return false;  // nothing to read: still an idle, open connection
  if (ready < 0) return true;    // not a usable socket
  char c;
  ::recv(s, &c, 1, MSG_PEEK);
  return true;  // 0: closed by the peer; > 0: unasked bytes; < 0: a failed connection
}

}  // namespace platform
