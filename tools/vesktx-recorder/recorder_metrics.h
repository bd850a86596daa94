// The recorder's own /metrics in the Prometheus text format.
#pragma once

#include <string>

#include "recorder.h"

namespace recorder {

std::string MetricsText(Recorder& rec);

}  // namespace recorder
