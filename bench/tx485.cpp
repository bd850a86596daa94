// Serial link figures: decoding cost of a fixed-read answer and a Modbus frame, how closely
// a 40 ms read time-out is kept, and what a transaction on a quiet line costs beyond its
// two read time-outs. The timing ones run on a pseudo-terminal pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "log.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "tx485.h"

namespace {

using Clock = std::chrono::steady_clock;

struct QuietLog {
  QuietLog() {
    vlog::SetSink([](std::string_view) {});
  }
  ~QuietLog() { vlog::SetSink(nullptr); }
};

Bytes ThreeUnitAnswer() {
  Bytes a(14 * 3 + 15);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x11 * (i % 9));
  a[0] = 3;
  return a;
}

// The whole decode, each item's log line formatted and handed to a sink that drops it.
void BM_DecodeThreeUnits(benchmark::State& state) {
  QuietLog quiet;
  Cfg conf = DefaultCfg();
  conf.xzgs = {{"gw10", "/10"}, {"dl10", "*10"}};
  const std::string meta = GenerateMeta_Res70_A(3, false);
  const Bytes answer = ThreeUnitAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRes70(answer, meta, conf));
}
BENCHMARK(BM_DecodeThreeUnits);

// The same decode with each item's line built but handed to a sink that drops it,
// bypassing the logger (time stamp, prefix): the decoding work, logging aside.
void BM_DecodeThreeUnitsLoggingAside(benchmark::State& state) {
  Cfg conf = DefaultCfg();
  conf.xzgs = {{"gw10", "/10"}, {"dl10", "*10"}};
  const std::string meta = GenerateMeta_Res70_A(3, false);
  const Bytes answer = ThreeUnitAnswer();
  DecodeLineSink drop = [](std::string_view) {};
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRes70(answer, meta, conf, drop));
}
BENCHMARK(BM_DecodeThreeUnitsLoggingAside);

void BM_ModbusScanTwoRegisters(benchmark::State& state) {
  QuietLog quiet;
  Cfg conf = DefaultCfg();
  conf.xzgs = {{"t1", "/10"}};
  const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  const Bytes res = {0x01, 0x03, 0x04, 0x00, 0xFA, 0xFF, 0x38, 0x9A, 0x20};
  for (auto _ : state)
    benchmark::DoNotOptimize(ScanModbusAnswer(req, res, "3-:h,2U:t1,2I:t2", conf));
}
BENCHMARK(BM_ModbusScanTwoRegisters);

double MedianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A 40 ms read on a quiet line: how long past 40 ms does it return?
void BM_ReadTimeoutOvershoot40ms(benchmark::State& state) {
  std::string err;
  auto pty = platform::PtyMaster::Create(&err);
  platform::OpenResult o = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  if (o.err) return state.SkipWithError(o.err->text.c_str());
  std::vector<double> overshootUs;
  uint8_t buf[58];
  for (auto _ : state) {
    auto t0 = Clock::now();
    o.port->Read(buf);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    overshootUs.push_back(us - 40000.0);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["median_overshoot_us"] = MedianUs(overshootUs);
  state.counters["max_overshoot_us"] = *std::max_element(overshootUs.begin(), overshootUs.end());
}
BENCHMARK(BM_ReadTimeoutOvershoot40ms)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A fixed-read transaction (drain, write, read) with nobody answering, spacing not due.
void BM_QuietTransactionOverhead(benchmark::State& state) {
  QuietLog quiet;
  std::string err;
  auto pty = platform::PtyMaster::Create(&err);
  Cfg conf = DefaultCfg();
  conf.Com = pty->SlavePath();
  Tx485 tx(conf);
  if (tx.OpenPort()) return state.SkipWithError("open failed");
  const Bytes req = {0x70, 0x00, 0x00, 0x13, 0x88};
  std::vector<double> overheadUs;
  uint8_t sink[64];
  for (auto _ : state) {
    tx.tmLastWrite = Tx485::Clock::time_point{};  // no spacing sleep: measure our own work
    auto t0 = Clock::now();
    tx.SendRecv(req, 29);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    overheadUs.push_back(us - 80000.0);
    state.SetIterationTime(us / 1e6);
    state.PauseTiming();
    pty->Read(sink, std::chrono::milliseconds(1));  // take the request off the line
    state.ResumeTiming();
  }
  state.counters["median_overhead_us"] = MedianUs(overheadUs);
}
BENCHMARK(BM_QuietTransactionOverhead)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One item line through the logger into a sink that drops it: the logging share of the
// decode above is 30 of these (one per item of the three-unit layout).
void BM_LogItemLineSunk(benchmark::State& state) {
  QuietLog quiet;
  const std::vector<std::string> ctx = {"3", "2d:gw10", "2", "d", "5206", "0652", "D", "652"};
  for (auto _ : state) vlog::Write(__FILE__, __LINE__, vlog::JoinList(ctx));
}
BENCHMARK(BM_LogItemLineSunk);

}  // namespace
