// Socket settings that the portable socket layer (Asio) does not cover.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Turns on TCP keep-alive for the socket with `period` as both the idle time before the
// first probe and the time between probes. The handle is the native socket (an int on
// POSIX, a SOCKET on Windows). Returns false when the system refuses.
bool SetTcpKeepAlive(uintptr_t socketHandle, std::chrono::seconds period);

// True when an idle connected socket is done: the peer has closed it, the connection
// failed, or bytes nobody asked for are waiting. One non-blocking peek, no wait.
bool IdleSocketIsDone(uintptr_t socketHandle);

}  // namespace platform
