#!/usr/bin/env bash
# The log of vesktx-NNNN.exe under Wine: a command message of several MB is logged cut,
# with its length, and the log goes on (cycle lines and a later small message); a standard
# error that nobody reads does not hold up the end of a station that refuses its
# configuration.
#
# Sourced by tests/windows/e2e.sh (its helpers and variables in scope), or on its own:
#   tests/windows/e2e.d/log.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]   (defaults build-win, build)

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  cd "$(dirname "$0")/../../.."
  win=$(cd "${1:-build-win}" && pwd)
  lin=$(cd "${2:-build}" && pwd)
  # shellcheck source=tests/windows/lib.sh
  source tests/windows/lib.sh
  wine_env "$win"
  e2e_alone log
  e2e_redis
fi

# A station of its own on COM5, its log in $work/vesktx-1005.log.
logdir=$work/log-1005
log1005=$work/vesktx-1005.log
mkdir -p "$logdir"
rm -f "$dos/com5"
sim 5 --units 1 --reg 1:0=55
cp "$win/vesktx.exe" "$logdir/vesktx-1005.exe"
cat >"$logdir/vesktx-1005.exe.ini" <<INI
com=COM5
timeout=200
jzs=1
jzkg=1,1
jzpl=0,5000
redis=redis://127.0.0.1:$rport
udp-port=$(free_port)
[modbus_rtu_read]
r1 = 010300000002C40B=3-:h,2U:t1
INI
wine "$logdir/vesktx-1005.exe" >"$logdir/out.txt" 2>"$log1005" </dev/null &
log_station=$!
pids+=($log_station)
t1_of_1005_is_55() { [ "$(rcli get 1005:t1)" = 55 ]; }  # a function: asked again each time
eventually 40 t1_of_1005_is_55 || fail "station 1005 wrote no reading"

# 5,000,000 bytes on vesk:cmd:x (redis-cli -x takes the payload from standard input),
# sent again until the station's listener has it (PUBLISH answers how many received it).
head -c 5000000 /dev/zero | tr '\0' m >"$work/huge.txt"
huge_received() { [ "$(rcli -x publish vesk:cmd:x <"$work/huge.txt")" -ge 1 ]; }
eventually 30 huge_received || fail "nobody received the huge command message"
mark='... [cut: 5000000 bytes in all]'
eventually 20 grep -qF "$mark" "$log1005" || fail "the huge command message was not logged"
line=$(grep -aF "$mark" "$log1005" | head -n 1)
shown=$(head -c 4096 "$work/huge.txt")
[[ "$line" == *": From: vesk:cmd:x Msg: $shown$mark" ]] ||
  fail "the huge message's line is not cut to 4096 bytes: ${line:0:100}...${line: -60}"
((${#line} < 5000)) || fail "the huge message's line has ${#line} bytes"
pass "a command message of 5,000,000 bytes logged cut to 4096 bytes with its length"

# The log goes on: cycle lines after the huge message, then a small message.
so_after_huge() {
  awk -v m="$mark" 'seen && /: RO:/ { found = 1 } index($0, m) { seen = 1 } END { exit !found }' "$log1005"
}
eventually 20 so_after_huge || fail "no cycle line after the huge message"
rcli publish vesk:cmd:x after-huge >/dev/null
eventually 10 grep -q 'From: vesk:cmd:x Msg: after-huge$' "$log1005" ||
  fail "the small message after the huge one was not logged"
pass "cycle lines and a later small message logged after the huge one"
kill "$log_station" 2>/dev/null || true
kill "$(cat "$work/sim5.pid")" 2>/dev/null || true

# A refused configuration whose line is long to log, standard error on a pipe of one page
# that nobody reads: the station still ends with status 1, after the log's wait for the
# writer (2 s) and long before the 120 s allowed here.
mkdir -p "$work/log-1006"
cp "$win/vesktx.exe" "$work/log-1006/vesktx-1006.exe"
{
  printf '['
  head -c 300000 /dev/zero | tr '\0' s
  printf '\n'
} >"$work/log-1006/vesktx-1006.exe.ini"
unread=$(python3 - "$work/log-1006/vesktx-1006.exe" <<'PY'
import fcntl, os, subprocess, sys, time
read_end, write_end = os.pipe()
fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: one page, full at once
start = time.monotonic()
p = subprocess.Popen(["wine", sys.argv[1]], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=write_end)
os.close(write_end)
try:
    status = p.wait(timeout=120)
except subprocess.TimeoutExpired:
    p.kill()
    status = "timeout"
held = os.read(read_end, 8192) if status != "timeout" else b""
print(status, f"{time.monotonic() - start:.1f}", len(held))
PY
)
read -r ustatus usecs ubytes <<<"$unread"
[ "$ustatus" = 1 ] || fail "with standard error unread the station ended with '$unread'"
awk -v s="$usecs" 'BEGIN { exit !(s >= 2) }' || fail "it ended after $usecs s, before the log's 2 s wait"
((ubytes > 0)) || fail "nothing in the unread pipe"
pass "standard error unread: status 1 after $usecs s (the log's wait is 2 s)"
echo "e2e: log checks done"
