#!/usr/bin/env bash
# The 7-day backlog end to end: tests/history/catchup.sh with 120,960 entries per station
# (7 days of 5 s cycles, the spool's default bound) at the default cap of 17,280, first on
# loopback, then with the stations reaching Redis through a relay that holds every piece
# of data 25 ms each way (50 ms round trips; no netem in this kernel, and nothing of the
# machine's network touched). Prints each run's figures: the time to deliver, Redis's
# peak used_memory, the live cycles' period.
#
#   bench/his_catchup_week.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
echo "=== loopback"
N=${N:-120960} CAP=${CAP:-17280} AWAY=${AWAY:-10} tests/history/catchup.sh "$build"
echo "=== 50 ms round trips (relay)"
N=${N:-120960} CAP=${CAP:-17280} AWAY=${AWAY:-10} RELAY_MS=25 tests/history/catchup.sh "$build"
