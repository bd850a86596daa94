// Socket settings that the portable socket layer (Asio) does not cover.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Turns on TCP keep-alive for the socket with `period` as both the idle time before the
// first probe and the time between probes. The handle is the native socket (an int on
// POSIX, a SOCKET on Windows). Returns false when the system refuses.
bool SetTcpKeepAlive(uintptr_t socketHandle, std::chrono::seconds period);

}  // namespace platform
