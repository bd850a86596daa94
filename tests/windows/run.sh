#!/usr/bin/env bash
# The Windows stage of the tests: the Windows test programs under Wine (ctest in the
# Windows build folder), then the end-to-end checks of tests/windows/e2e.sh.
#
#   tests/windows/run.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]   (defaults build-win, build)
set -euo pipefail
cd "$(dirname "$0")/../.."
win=$(cd "${1:-build-win}" && pwd)
lin=${2:-build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=tests/windows/lib.sh
source tests/windows/lib.sh
wine_env "$win"
wine_up

# A null-modem pair for the serial-port tests: two pseudo-terminals joined by socat,
# mapped to COM8 and COM9.
socat "PTY,raw,echo=0,link=$dos/com8" "PTY,raw,echo=0,link=$dos/com9" </dev/null >/dev/null 2>&1 &
socat_pid=$!
# At the end the prefix's wine server goes too (it was started to stay).
trap 'kill $socat_pid 2>/dev/null || true; rm -f "$dos/com8" "$dos/com9"; wineserver -k >/dev/null 2>&1 || true' EXIT
for _ in $(seq 50); do [ -L "$dos/com9" ] && break; sleep 0.1; done
export VESKTX_TEST_COM_PAIR=COM8,COM9

start=$SECONDS
ctest --test-dir "$win" --output-on-failure -j "$jobs"
echo "=== Windows unit tests under Wine: $((SECONDS - start)) s"
kill $socat_pid 2>/dev/null || true

tests/windows/e2e.sh "$win" "$lin"
