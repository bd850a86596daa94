// The unit controller as the simulator plays it: what it answers to one request frame.
// Pure logic; the line handling is in main.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "bytes.h"

struct CtrlSimOptions {
  int units = 1;                   // units the controller runs
  std::optional<int> reportUnits;  // unit count it claims (probe and answer); default: units
  int delayMs = 0;                 // pause before each answer
  Bytes strayBefore;               // sent in front of every answer
  Bytes strayAfter;                // sent after every answer
  int noiseMs = 0;                 // one random byte every noiseMs while idle; 0: none
  bool silent = false;             // answers nothing at all
  bool noProbe = false;            // ignores the 0xF0 probe
  bool corruptCrc = false;         // Modbus answers carry a wrong CRC
  uint8_t alarm = 0;               // alarm bits of the fixed-read answer
  std::set<uint8_t> slaves;        // Modbus slave addresses it answers for
  std::map<std::pair<uint8_t, uint16_t>, uint16_t> registers;  // (slave, register) -> value
};

class ControllerModel {
 public:
  explicit ControllerModel(CtrlSimOptions opt) : opt_(std::move(opt)) {}

  // The answer to one request frame (stray bytes included), or nothing when the
  // controller keeps quiet. *what names the request for the trace.
  std::optional<Bytes> Respond(ByteView frame, std::string* what);

  // Answer blocks of the protocols, without stray bytes.
  Bytes ProbeAnswer() const;
  Bytes FixedReadAnswer(ByteView request);  // 14 x units + 15 bytes
  std::optional<Bytes> ModbusAnswer(ByteView request) const;

  const CtrlSimOptions& options() const { return opt_; }

 private:
  int ReportedUnits() const { return opt_.reportUnits.value_or(opt_.units); }
  CtrlSimOptions opt_;
  uint32_t tick_ = 0;  // fixed reads answered so far: values wander a little with it
};
