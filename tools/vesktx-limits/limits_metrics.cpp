/*
 * Turns a State into Prometheus text: one vesktx_limit gauge per limit in force, then the
 * vesktx_limits_ok line, then the count of limits in force, the load time and the two counters. It
 * only reads the State it is given and keeps nothing between calls.
 */
#include "limits_metrics.h"

#include <fmt/format.h>

namespace limits {

std::string RenderMetrics(const State& state) {
  std::string out;
  out +=
      "# HELP vesktx_limit A limit of the limits file in force (no station label: the fleet "
      "default of the value name).\n"
      "# TYPE vesktx_limit gauge\n";
  for (const Limit& l : state.inForce) {
    const std::string number = FormatNumber(l.value);
    out +=
        fmt::format("vesktx_limit{{kind=\"{}\",name=\"{}\"", KindName(l.kind), EscapeLabel(l.name));
    // The minus and station labels appear only when non-empty, so a fleet default carries no
    // station label.
    if (!l.minus.empty()) out += fmt::format(",minus=\"{}\"", EscapeLabel(l.minus));
    if (!l.station.empty()) out += fmt::format(",station=\"{}\"", EscapeLabel(l.station));
    // The same formatted text is both the limit label and the sample value (2.5 gives limit="2.5"}
    // 2.5), so a changed limit becomes a new series rather than a new value of the old one.
    out += fmt::format(",limit=\"{}\"}} {}\n", number, number);
  }
  out +=
      "# HELP vesktx_limits_ok 1 while the limits file on disk is in force; 0 while it is "
      "refused (labels: the line, 0 for the whole file, and the reason).\n"
      "# TYPE vesktx_limits_ok gauge\n";
  // A refusal leaves inForce untouched, so the last good limits are still rendered above an ok
  // line of 0.
  if (state.refusal) {
    out += fmt::format("vesktx_limits_ok{{line=\"{}\",reason=\"{}\"}} 0\n", state.refusal->line,
                       EscapeLabel(state.refusal->reason));
  } else {
    out += "vesktx_limits_ok 1\n";
  }
  out += fmt::format(
      "# HELP vesktx_limits_in_force Limits in force.\n"
      "# TYPE vesktx_limits_in_force gauge\n"
      "vesktx_limits_in_force {}\n"
      "# HELP vesktx_limits_loaded_timestamp_seconds When the limits in force were read (0: "
      "never).\n"
      "# TYPE vesktx_limits_loaded_timestamp_seconds gauge\n"
      "vesktx_limits_loaded_timestamp_seconds {:.3f}\n"
      "# HELP vesktx_limits_reloads_total Changed limits files taken.\n"
      "# TYPE vesktx_limits_reloads_total counter\n"
      "vesktx_limits_reloads_total {}\n"
      "# HELP vesktx_limits_refused_total Limits files refused.\n"
      "# TYPE vesktx_limits_refused_total counter\n"
      "vesktx_limits_refused_total {}\n",
      state.inForce.size(), state.loadedUnixSeconds, state.reloads, state.refusals);
  return out;
}

}  // namespace limits
