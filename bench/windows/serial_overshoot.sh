#!/usr/bin/env bash
# Serial read time-out overshoot of the Windows port layer under Wine, on one end of a
# socat pseudo-terminal pair mapped to COM7.  bench/windows/serial_overshoot.sh [build-win] [ms] [reads]
set -euo pipefail
cd "$(dirname "$0")/../.."
win=$(cd "${1:-build-win}" && pwd)
# shellcheck source=tests/windows/lib.sh
source tests/windows/lib.sh
wine_env "$win"
wine_up
socat "PTY,raw,echo=0,link=$dos/com7" "PTY,raw,echo=0,link=$dos/com6" </dev/null >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wineserver -k >/dev/null 2>&1 || true' EXIT
for _ in $(seq 50); do [ -L "$dos/com7" ] && break; sleep 0.1; done
wine "$win/bench/bench_serial_overshoot.exe" COM7 "${2:-40}" "${3:-100}"
