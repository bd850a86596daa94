// The limits in force and the state of the limits file as Prometheus text (0.0.4), for
// VictoriaMetrics to scrape: the alarm rules compare the recorded values with these series.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "limits_file.h"
#include "prom_text.h"

namespace limits {

struct State {
  std::vector<Limit> inForce;      // the last good file's limits
  std::optional<Refusal> refusal;  // set while the file on disk is refused
  double loadedUnixSeconds = 0;    // when the limits in force were read; 0: never
  uint64_t reloads = 0;            // good files taken after the first
  uint64_t refusals = 0;           // wrong files refused
};

// vesktx_limit{kind,name[,minus][,station],limit} per limit, vesktx_limits_ok (1, or 0
// with the refused line and reason as labels), the load time and the counters.
std::string RenderMetrics(const State& state);

using tools::EscapeLabel;

}  // namespace limits
