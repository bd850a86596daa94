// How far past its total time-out a read on a quiet line returns, on the Windows serial
// port (under Wine or on Windows). Usage: bench_serial_overshoot COMn [timeout_ms [reads]]
// Prints the minimum, median, 90th percentile and maximum overshoot in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/serial_port.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMn [timeout_ms [reads]]\n", argv[0]);
    return 2;
  }
  const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : 40;
  const int reads = argc > 3 ? std::atoi(argv[3]) : 100;
  platform::OpenResult r =
      platform::OpenSerialPort({argv[1], 9600, int64_t{timeoutMs} * 1'000'000});
  if (!r.port) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], r.err ? r.err->text.c_str() : "?");
    return 1;
  }
  std::vector<double> over;
  uint8_t buf[64];
  for (int i = 0; i < reads; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    platform::IoResult io = r.port->Read(buf);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    if (io.err || io.count != 0) {
      std::fprintf(stderr, "read %d: %zu bytes, %s\n", i, io.count,
                   io.err ? io.err->text.c_str() : "");
      return 1;
    }
    over.push_back(took.count() - timeoutMs);
  }
  std::sort(over.begin(), over.end());
  std::printf(
      "serial read time-out %d ms, %d reads on a quiet line: overshoot min %.2f ms, "
      "median %.2f ms, p90 %.2f ms, max %.2f ms\n",
      timeoutMs, reads, over.front(), over[over.size() / 2], over[over.size() * 9 / 10],
      over.back());
  return 0;
}
