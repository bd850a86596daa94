// What one poll cycle costs beyond the serial waits and pauses it must keep: a three-unit
// station with two Modbus reads, publishing to a local redis-server.
//
// BM_CycleOwnWorkNoSerial: the cycle's steps without a port: record head, decoding a
// fixed-read answer and two Modbus answers (item lines through the logger into /dev/null),
// aliases, the snapshot swap, and the Redis writes (PUBLISH, one SET per key, the error
// hash). Counter keys = SETs per cycle. /1: the SETs pipelined (as the cycle does), /0: one
// round trip per SET, for comparison.
//
// BM_CycleEndToEnd: Do_WorkOnce itself against ctrlsim on a pseudo-terminal. Wall time
// minus the mandated waits (two read time-outs per transaction: the drain and the answer
// read, three transactions, and two 500 ms pauses) is "excess_ms" (it includes how late
// the eight timed waits return); "cpu_ms" is the CPU time of the cycle's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "globals.h"
#include "log.h"
#include "rdsc.h"
#include "tx485.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 40;

pid_t Spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// redis-server and ctrlsim for the whole program, in a temporary directory.
struct Environment {
  fs::path dir;
  int redisPort = 0;
  pid_t redis = -1;
  pid_t ctrlsim = -1;
  std::string link;

  Environment() {
    char tmpl[] = "/tmp/vesktx-bench-cycle.XXXXXX";
    dir = mkdtemp(tmpl);
    redisPort = 20000 + static_cast<int>(getpid() % 20000);
    redis = Spawn({"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1",
                   "--save", "", "--appendonly", "no", "--dir", dir.string()});
    link = (dir / "ttyVESK").string();
    const fs::path ctrlsimPath =
        fs::read_symlink("/proc/self/exe").parent_path() / ".." / "ctrlsim";
    ctrlsim =
        Spawn({ctrlsimPath.string(), "--units", "3", "--reg", "1:0=250", "--reg", "1:1=-200",
               "--reg", "2:0=11", "--reg", "2:1=22", "--reg", "2:2=33", "--link", link, "--quiet"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Environment() {
    Reap(ctrlsim);
    Reap(redis);
    fs::remove_all(dir);
  }
  std::string RedisUrl() const { return "redis://127.0.0.1:" + std::to_string(redisPort) + "/0"; }
};

Environment& Env() {
  static Environment env;
  return env;
}

// Item lines go through the whole logger (time stamp, prefix, one write) into /dev/null.
struct LogToDevNull {
  int fd = open("/dev/null", O_WRONLY);
  LogToDevNull() {
    vlog::SetSink([fd = fd](std::string_view line) {
      if (write(fd, line.data(), line.size()) < 0) return;
    });
  }
  ~LogToDevNull() {
    vlog::SetSink(nullptr);
    close(fd);
  }
};

Bytes WithCrc(Bytes frame) {
  const Crc16 c = Crc16_A001(frame);
  frame.push_back(c.lo);
  frame.push_back(c.hi);
  return frame;
}

Cfg ThreeUnitStation(const std::string& com) {
  Cfg c = DefaultCfg();
  c.Com = com;
  c.Timeout = kReadTimeoutMs;
  c.Jzs = 3;
  c.Jzkg = {0, 1, 1, 1};
  c.Jzpl = {0, 5000, 4500, 4000};
  c.Res70 = GenerateMeta_Res70_A(3, false);
  c.xzgs = {{"gw10", "/10"}, {"t1", "/10"}};
  c.sjbm = {{"gy10", {"p_supply"}}};
  c.modbusRtuRcmds = {
      {WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), "3-:h,2U:t1,2I:t2"},
      {WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x03}), "3-:h,2U:p1,2U:p2,2U:p3"},
  };
  return c;
}

Bytes ThreeUnitAnswer() {
  Bytes a(14 * 3 + 15);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x11 * (i % 9));
  a[0] = 3;
  return a;
}

std::unique_ptr<Rdsc> Publisher() {
  NewRdscResult r = TryNewRdsc(Env().RedisUrl());
  r.rdsc->cli->Do({"ping"});
  return std::move(r.rdsc);
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_CycleOwnWorkNoSerial(benchmark::State& state) {
  fzdm = "bench01";
  LogToDevNull log;
  const Cfg conf = ThreeUnitStation("COM1");
  const Bytes fixedReq = {0x70, 0x00, 0x00, 0x13, 0x88, 0x11, 0x94, 0x0F, 0xA0};
  const Bytes fixedRes = ThreeUnitAnswer();
  const std::vector<Bytes> modbusRes = {
      WithCrc({0x01, 0x03, 0x04, 0x00, 0xFA, 0xFF, 0x38}),
      WithCrc({0x02, 0x03, 0x06, 0x00, 0x0B, 0x00, 0x16, 0x00, 0x21}),
  };
  std::unique_ptr<Rdsc> pub = Publisher();
  size_t keys = 0;
  for (auto _ : state) {
    Record dat = BuildRecordHead(conf, std::chrono::system_clock::now());
    std::map<std::string, std::string> errs;
    dat["com"] = conf.Com;
    for (auto& [name, value] : DecodeRes70(fixedRes, conf.Res70, conf)) dat[name] = value;
    dat["TX70"] = ToHex(fixedReq) + "=" + ToHex(fixedRes);
    for (size_t i = 0; i < conf.modbusRtuRcmds.size(); ++i) {
      const ModbusRTUCmd& cmd = conf.modbusRtuRcmds[i];
      ModbusScanResult r = ScanModbusAnswer(cmd.req, modbusRes[i], cmd.resMeta, conf);
      dat["TXR" + std::to_string(i)] = ToHex(cmd.req) + "=" + ToHex(modbusRes[i]);
      for (const auto& [name, value] : r.values) dat[name] = value;
    }
    ApplyAliases(conf, dat);
    auto snapshot = std::make_shared<const Record>(std::move(dat));
    StoreRtd(snapshot);
    pub->Publish("vesk:rtd:" + fzdm, fzdm);
    for (const auto& [key, value] : *snapshot) pub->Set(key, ValueText(value));
    pub->HMSet("errors", errs);
    keys = snapshot->size();
  }
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_CycleOwnWorkNoSerial)->Unit(benchmark::kMillisecond);

void BM_CycleEndToEnd(benchmark::State& state) {
  fzdm = "bench01";
  LogToDevNull log;
  const Cfg conf = ThreeUnitStation(Env().link);
  std::unique_ptr<Rdsc> pub = Publisher();
  Tx485 link(conf);
  link.publisher = pub.get();
  link.Do_WorkOnce();  // opens the port
  if (!link.HasPort()) return state.SkipWithError("port not open");

  const double mandatedMs = 3 * 2 * kReadTimeoutMs + 2 * 500.0;
  double wallMs = 0, cpuMs = 0, minExcess = 1e9, maxExcess = 0;
  for (auto _ : state) {
    // Keep the 100 ms write spacing out of the figure, as a 5 s schedule does.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    state.ResumeTiming();
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    link.Do_WorkOnce();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpuMs += ThreadCpuMs() - cpu0;
    wallMs += wall;
    minExcess = std::min(minExcess, wall - mandatedMs);
    maxExcess = std::max(maxExcess, wall - mandatedMs);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["excess_ms"] = wallMs / n - mandatedMs;
  state.counters["excess_min_ms"] = minExcess;
  state.counters["excess_max_ms"] = maxExcess;
  state.counters["cpu_ms"] = cpuMs / n;
  state.counters["keys"] = static_cast<double>(LoadRtd()->size());
}
BENCHMARK(BM_CycleEndToEnd)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
