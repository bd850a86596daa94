// The serial link to the unit controller: the one port, its transactions (drain,
// 100 ms spacing, write, one read), port selection and probing, the fixed read and its
// decoding, and the Modbus RTU reads. The poll cycle is added in tx485_cycle.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bytes.h"
#include "conf_ini.h"
#include "error.h"
#include "platform/serial_port.h"
#include "ticker.h"
#include "value.h"

struct Rdsc;
class History;

// Port settings of the link.
struct ComSettings {
  std::string Name;         // port name as configured or as being probed (COM3, ttyUSB0)
  int32_t Baud = 0;         // bit/s
  int64_t ReadTimeout = 0;  // total read time-out, nanoseconds
};

// The read position over a fixed-read answer. ReadBytes never goes past the received
// bytes: it returns fewer than asked (possibly none) at the end of the answer.
struct BufCursor {
  size_t pos = 0;  // bytes consumed
  ByteView buf;

  ByteView ReadBytes(size_t size);
};

// Go-style duration text: 40ms, 1.5s, 1m30s, 0s.
std::string DurationText(int64_t ns);

// Where the decoders' item lines go: the service log when none is given (the benchmark
// passes one that drops them to time the decoding alone).
using DecodeLineSink = void (*)(std::string_view line);

// The fixed-read layout dialect over an answer (no port involved): one log line per item.
Record DecodeRes70(ByteView res, std::string_view meta, const Cfg& conf,
                   DecodeLineSink sink = nullptr);

// Modbus RTU answers: the layout dialect over one frame, and the frame scan.
using ModbusValues = std::map<std::string, int32_t>;
struct ModbusScanResult {
  ModbusValues values;  // empty on error
  MaybeError err;
};
// Decodes the layout from the frame's first byte into *values; returns the bytes the
// layout covers (which may exceed the frame: fields past its end store nothing).
size_t DecodeModbusLayout(ByteView frame, std::string_view meta, const Cfg& conf,
                          ModbusValues* values);
// Finds the answer frame in res0 for the request (at least six bytes) and decodes it.
ModbusScanResult ScanModbusAnswer(ByteView req, ByteView res0, std::string_view meta,
                                  const Cfg& conf);
// Expected answer length of a Modbus read request (at least six bytes): data bytes + 5.
int ModbusAnswerLength(ByteView req);

class Tx485 {
 public:
  using Clock = std::chrono::steady_clock;

  // Settings from the configuration; no port open. The configuration is read through
  // the reference at every operation (the global cfg in the service).
  explicit Tx485(const Cfg& conf);

  std::mutex lck;  // held for the whole of each SendRecv
  ComSettings com;
  std::unique_ptr<platform::SerialPort> sp;  // the open port, or none
  Clock::time_point tmLastWrite{};           // when the last request's write returned; zero: never
  Clock::time_point tmLastRead{};            // when the last answer read returned

  // Closes the recorded port (a close error is ignored) and records none.
  void ClosePort();
  // Closes any recorded port, then opens com; "Open[%s]Err:%s" on failure.
  MaybeError OpenPort();

  struct SendRecvResult {
    Bytes res;  // the bytes read (0 to 2 x resLen); empty on error
    MaybeError err;
  };
  // One transaction: drain (at most 1 s or ten read time-outs, whichever is longer), 100 ms
  // spacing, write req, one read of up to 2 x resLen bytes.
  // When the device itself is gone, returns the error and then closes the port.
  SendRecvResult SendRecv(ByteView req, int resLen);

  // Port selection: the configured port, or the first of COM1..COM20 that answers the probe.
  bool Do_Open();
  bool Do_AutoOpen();
  // The 0xF0 probe on the recorded port.
  bool Do_Handshake();

  struct Tx70Result {
    Bytes req;      // the request, always
    Bytes res;      // the answer after re-synchronisation; empty when the transaction failed
    Record values;  // decoded values; only on success
    MaybeError err;
  };
  Tx70Result Tx_70();
  // Decodes a fixed-read answer by the configured layout Res70.
  Record Do_ParseRes(ByteView res);

  struct ModbusReadResult {
    Bytes res0;  // the answer as received, including bytes the scan passed over
    ModbusValues values;
    MaybeError err;
  };
  ModbusReadResult Tx_modbus_rtu_read(ByteView req, std::string_view meta);

  // The poll cycle (tx485_cycle.cpp): a fresh record and error map, the snapshot
  // replaced, then record and errors to Redis, then both to the history.
  void Do_WorkOnce();
  // Logs "Start 485...", runs one cycle at once and then one every cyclePeriod; returns
  // only after StopCycle (in the service: never).
  void Start();
  void StopCycle() { cycleTicker_.Stop(); }

  Rdsc* publisher = nullptr;  // the Redis publisher; none: the cycle writes nothing to Redis
  History* his = nullptr;     // the history; none: no cycle is kept
  std::chrono::milliseconds modbusPause{500};  // before each configured Modbus read
  std::chrono::milliseconds cyclePeriod{5000};

  bool HasPort() const { return sp != nullptr; }
  const std::string& PortName() const { return com.Name; }

 private:
  void PublishToRedis(const Record& dat, const std::map<std::string, std::string>& errs);

  const Cfg& conf_;
  Ticker cycleTicker_;
};

// The record keys every cycle sets before any exchange: station, unit count, each entry's
// switch and running frequency, start time and now.
Record BuildRecordHead(const Cfg& conf, std::chrono::system_clock::time_point now);
// Gives every alias the current value of its source name, where the record has it.
void ApplyAliases(const Cfg& conf, Record& dat);

// The serial link of the service, made by main from the configuration.
extern std::unique_ptr<Tx485> tx;
