// Sequential, non-pipelined SET with EX through our client, against redis-benchmark
// (-c 1 -P 1 -t set) on the same local redis-server in the same run.
// Counters: ops_per_s (ours), redis_benchmark_ops_per_s, ratio (ours / theirs).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "redis_client.h"

namespace {

// The port is 20000 plus the pid modulo 20000; pid 45678 gives 25678. A fixed 500 ms wait follows
// the fork so the server can start listening.
struct LocalServer {
  pid_t pid = -1;
  int port = 0;
  LocalServer() {
    port = 20000 + static_cast<int>(getpid() % 20000);
    pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execlp("redis-server", "redis-server", "--port", std::to_string(port).c_str(), "--bind",
             "127.0.0.1", "--save", "", "--appendonly", "no", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~LocalServer() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

LocalServer& Server() {
  static LocalServer s;
  return s;
}

// BM_RedisBenchmarkSet sets this and BM_ClientSetEx reads it, and the first is registered first.
// It stays 0 if no SET line was parsed.
double redisBenchmarkOps = 0;

// Runs redis-benchmark once, with one connection, no pipelining and 50000 SETs, reading its CSV
// output through a pipe.
void BM_RedisBenchmarkSet(benchmark::State& state) {
  const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(Server().port) +
                          " -c 1 -P 1 -t set -n 50000 --csv 2>/dev/null";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
      // "SET","12345.67",...
      std::string s(line);
      // The substr(7) call skips the seven characters "SET" plus its quotes, comma and opening
      // quote, so stod reads 12345.67 and stops at the closing quote.
      if (s.rfind("\"SET\"", 0) == 0) redisBenchmarkOps = std::stod(s.substr(7));
    }
    if (p) pclose(p);
  }
  state.counters["redis_benchmark_ops_per_s"] = redisBenchmarkOps;
}
BENCHMARK(BM_RedisBenchmarkSet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ClientSetEx(benchmark::State& state) {
  redis::ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(Server().port);
  redis::Client cli(o);
  cli.Do({"ping"});
  int64_t n = 0;
  // Timed by hand around the whole loop, so ops = n / secs; 50000 SETs in 2.5 s give 20000.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cli.Do({"set", "bench:key", "value-12345", "ex", "10"}));
    ++n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double ops = static_cast<double>(n) / secs;
  state.counters["ops_per_s"] = ops;
  state.counters["redis_benchmark_ops_per_s"] = redisBenchmarkOps;
  // The ratio appears only when the redis-benchmark figure is known.
  if (redisBenchmarkOps > 0) state.counters["ratio"] = ops / redisBenchmarkOps;
}
BENCHMARK(BM_ClientSetEx)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
