// /metrics in the Prometheus text format: each station's state, time since its last
// cycle and error count; the board's own counters; and, when asked for, the numeric
// values of the records the board holds, with station and value name in labels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "prom_text.h"

namespace board {

// Comma-separated globs (* any run of bytes, ? one byte); empty: nothing passes.
class MetricsFilter {
 public:
  MetricsFilter() = default;
  explicit MetricsFilter(std::string_view globs);
  bool enabled() const { return !globs_.empty(); }
  bool Pass(std::string_view name) const;

 private:
  std::vector<std::string> globs_;
};

bool GlobMatch(std::string_view glob, std::string_view text);

using tools::EscapeLabel;

std::string MetricsText(Board& board, const MetricsFilter& values);

}  // namespace board
