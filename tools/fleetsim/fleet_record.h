// The record a simulated station writes every cycle: a three-unit station with two Modbus
// reads, decoded once by the service's own decoders from a fixed answer.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "value.h"

struct StationRecord {
  // Record key and value text, sorted by key, as the cycle sends them; the values of
  // "fzdm" and "now" are replaced per station and cycle.
  std::vector<std::pair<std::string, std::string>> values;
  std::map<std::string, std::string> errors;  // a cycle's error map (one failed read)
  std::string errorsJson;                     // the error notification's message
  Record record;  // the record itself, for a history entry's JSON text (as the datagram's)
};

StationRecord ThreeUnitStationRecord();

// The local date and time as the record's "now" holds it.
std::string NowText();
