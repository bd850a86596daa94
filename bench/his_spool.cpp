// What the history adds to each cycle, and how fast a backlog leaves the spool.
//
// BM_HisSpoolAppend: one cycle into the spool as the spool writer does it: the entry
// encoded with its CRC-32, appended and flushed to the disk (fdatasync). The folder is
// VESKTX_BENCH_DIR, else the build folder (the station's disk, not a tmpfs).
// BM_HisSpoolConfirm: one delivered position written durably (temporary file, flush,
// rename, folder flush), which follows every confirmed batch, once per cycle when live.
// BM_HisXadd: the one more command per cycle, XADD ... MAXLEN ~ 17280 * seq ms rec err run dropped,
// on a local redis-server; /N: N entries per round trip (pipelined, as a backlog goes).
// BM_HisPeek: reading a batch of 256 entries back from the spool (a backlog's reads).
//
// The record is a two-unit station's, about 600 bytes of JSON.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "his_send.h"
#include "his_spool.h"
#include "redis_client.h"

namespace {

namespace fs = std::filesystem;

const std::string kRec =
    R"({"TX70":"70000013881194=02200112044500520630001504390054052300220440005505240023040000d2042c01f4010e01c2010300",)"
    R"("bj21":0,"bj22":0,"com":"/dev/ttyUSB0","dl10":0,"dl21":300,"dl22":270,"dx21":1,"dx22":1,"fzdm":"1001",)"
    R"("gw10":652,"gw21":554,"gw22":555,"gy10":45,"gy21":39,"gy22":40,"hw11":415,"hw12":412,"hw21":422,)"
    R"("hw22":423,"hy10":30,"hy21":23,"hy22":24,"jzs":2,"kg10":0,"kg21":1,"kg22":1,"ll10":1234,"ll21":500,)"
    R"("ll22":450,"now":"2026-12-16 03:56:04","pl10":0,"pl21":5000,"pl22":4500,"qdtm":"2026-12-16 03:56:04","sw":120})";

std::string BenchDir() {
  const char* d = std::getenv("VESKTX_BENCH_DIR");
  const fs::path base = d ? fs::path(d) : fs::path(VESKTX_BENCH_BUILD_DIR);
  const fs::path dir = base / ("his-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir.string();
}

void BM_HisSpoolAppend(benchmark::State& state) {
  const std::string dir = BenchDir();
  {
    HisSpoolOptions o;
    o.dir = dir;
    o.maxEntries = 10000000;
    HisSpool s(o);
    std::string err;
    if (!s.Open(&err)) state.SkipWithError(err.c_str());
    int64_t ms = 0;
    for (auto _ : state) {
      const auto r = s.Append(ms += 5000, kRec, "{}");
      if (!r.ok) state.SkipWithError(r.err.c_str());
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HisSpoolAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HisSpoolConfirm(benchmark::State& state) {
  const std::string dir = BenchDir();
  {
    HisSpoolOptions o;
    o.dir = dir;
    o.maxEntries = 10000000;
    o.segmentEntries = 1000000;
    HisSpool s(o);
    std::string err;
    s.Open(&err);
    for (int i = 0; i < 20000; ++i) s.Append(i, "{}", "{}");
    std::vector<HisEntry> all = s.Peek(20000, 1 << 30);
    size_t next = 0;
    for (auto _ : state) {
      if (next == all.size()) state.SkipWithError("out of entries");
      if (!s.Confirm(all[next++], &err)) state.SkipWithError(err.c_str());
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HisSpoolConfirm)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_HisPeek(benchmark::State& state) {
  const std::string dir = BenchDir();
  {
    HisSpoolOptions o;
    o.dir = dir;
    o.maxEntries = 10000000;
    HisSpool s(o);
    std::string err;
    s.Open(&err);
    for (int i = 0; i < 1000; ++i) s.Append(i, kRec, "{}");
    for (auto _ : state) benchmark::DoNotOptimize(s.Peek(256, 1 << 20));
    state.SetItemsProcessed(state.iterations() * 256);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HisPeek)->Unit(benchmark::kMicrosecond);

// A redis-server of the benchmark's own on a fixed loopback port.
class Server {
 public:
  Server() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execlp("redis-server", "redis-server", "--port", "17481", "--bind", "127.0.0.1", "--save",
               "", "--appendonly", "no", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    redis::ClientOptions o;
    o.conn.host = "127.0.0.1";
    o.conn.port = "17481";
    cli = std::make_unique<redis::Client>(o);
    for (int i = 0; i < 100 && cli->Do({"ping"}).err; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    cli.reset();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::unique_ptr<redis::Client> cli;

 private:
  pid_t pid_ = -1;
};

void BM_HisXadd(benchmark::State& state) {
  Server server;
  const size_t perTrip = static_cast<size_t>(state.range(0));
  HisEntry e;
  e.rec = kRec;
  e.err = "{}";
  std::vector<std::vector<std::string>> cmds;
  for (auto _ : state) {
    cmds.clear();
    for (size_t i = 0; i < perTrip; ++i) {
      ++e.seq;
      e.ms += 5000;
      cmds.push_back(HisXadd("vesk:his:bench", 17280, "0123456789abcdef", e));
    }
    for (const auto& r : server.cli->DoPipeline(cmds)) {
      if (r.err) state.SkipWithError(r.err->text.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(perTrip));
}
BENCHMARK(BM_HisXadd)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
