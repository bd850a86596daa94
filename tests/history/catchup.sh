#!/usr/bin/env bash
# A station's long backlog delivered whole, end to end: two real stations (the Release
# vesktx on ctrlsim) whose spools were filled by `hisfill` with N entries each (as after N
# cycles without Redis), a real redis-server, a real VictoriaMetrics and the recorder.
#   A. the recorder runs from the start: station cu01's backlog goes through at once;
#   B. the recorder is away for the first part: station cu02 fills its stream to the cap
#      and waits (one line), then the recorder starts and takes it all.
# Each station must end with exactly one seq sample per seq in VictoriaMetrics (1 to its
# last, none twice), and its stream's length, sampled all along, never above the cap.
# It also prints the figures: the time to deliver, Redis's peak used_memory, and the
# live cycles' own times during the catch-up (the 5 s period held).
#
#   tests/history/catchup.sh [BUILD_DIR]   (default build; needs vesktx, ctrlsim, hisfill,
#                                           vesktx-recorder built)
# N (entries per station, default 10000) and CAP (his-maxlen, default 2000): the test
# keeps the backlog several times the cap; bench/his_catchup_week.sh runs it with the
# 7 days (N=120960) at the default cap. AWAY (seconds, default 10): how long station B
# waits on its full stream. Prints "N passed, N failed".
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${N:-10000}
cap=${CAP:-2000}
away=${AWAY:-10}
# The recorder's series of a cycle's seq (one name here, for the day it is renamed).
seq_metric=${SEQ_METRIC:-vesktx_cycle_seq}
# shellcheck source=tests/history/lib.sh
source "$root/tests/history/lib.sh"
his_begin his-catchup

redis_port=$(free_port)
vm_port=$(free_port)
metrics_port=$(free_port)
rcli() { redis-cli -p "$redis_port" "$@"; }
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$tmp" --save '' --appendonly no \
  --daemonize no --logfile "$tmp/redis.log" &
pids+=("$!")
wait_for 30 sh -c "[ \"\$(redis-cli -p $redis_port ping 2>/dev/null)\" = PONG ]" ||
  fail "redis-server did not start"
victoria-metrics -storageDataPath="$tmp/vm" -httpListenAddr="127.0.0.1:$vm_port" \
  -dedup.minScrapeInterval=1ms -search.latencyOffset=0s -retentionPeriod=100y \
  >>"$tmp/vm.log" 2>&1 &
pids+=("$!")
wait_for 60 curl -sf "http://127.0.0.1:$vm_port/health" -o /dev/null ||
  fail "victoria-metrics did not start"
echo "redis://127.0.0.1:$redis_port/0" >"$tmp/redis.url"
echo "http://127.0.0.1:$vm_port" >"$tmp/vm.url"
start_recorder() {
  "$build/vesktx-recorder" --redis-url-file "$tmp/redis.url" --vm-url-file "$tmp/vm.url" \
    --listen "127.0.0.1:$metrics_port" --walk-every 5 --claim-idle 5 >>"$tmp/recorder.log" 2>&1 &
  pids+=("$!")
  wait_for 30 curl -sf "http://127.0.0.1:$metrics_port/metrics" -o /dev/null ||
    fail "vesktx-recorder did not start"
}

# RELAY_MS: the stations reach Redis through a relay on loopback that holds every piece
# of data that many ms in each direction (in order, no bandwidth limit): round trips of
# twice that, without touching the machine's network (bench/his_catchup_week.sh).
station_redis_port=$redis_port
if [ -n "${RELAY_MS:-}" ]; then
  station_redis_port=$(free_port)
  python3 "$root/tests/history/delay_relay.py" "$station_redis_port" "$redis_port" "$RELAY_MS" &
  pids+=("$!")
  wait_for 10 sh -c "[ \"\$(redis-cli -p $station_redis_port ping 2>/dev/null)\" = PONG ]" ||
    fail "the relay did not start"
  say "the stations reach Redis through a relay holding data ${RELAY_MS} ms each way"
fi

# A station: its own controller simulator, a spool of N entries, his-maxlen=CAP.
start_station() {
  local code=$1 dir="$tmp/$1"
  mkdir -p "$dir"
  "$build/ctrlsim" --units 2 --link "$dir/tty" --quiet >/dev/null 2>"$dir/ctrlsim.log" &
  pids+=("$!")
  wait_for 10 test -L "$dir/tty" || fail "ctrlsim of $code did not start"
  "$build/hisfill" --dir "$dir/spool" --entries "$n" >/dev/null || fail "hisfill $code"
  cp "$build/vesktx" "$dir/vesktx-$code"
  cat >"$dir/vesktx-$code.ini" <<INI
code=$code
com=$dir/tty
timeout=100
jzs=2
jzkg=0,1,1
jzpl=0,5000,4500
udp-port=0
redis=redis://127.0.0.1:$station_redis_port/0
his=1
his-dir=$dir/spool
his-maxlen=$cap
INI
  (cd "$dir" && exec "./vesktx-$code") </dev/null >>"$dir/station.log" 2>&1 &
  pids+=("$!")
  date +%s.%N >"$dir/started"
}

# Samples every station's stream length and Redis's used_memory, 10 times a second, on
# one connection (XLEN, XLEN, INFO memory pipelined).
python3 - "$redis_port" "$tmp/samples" <<'PY' &
import socket, sys, time
def cmd(*args):
    return b"".join([b"*%d\r\n" % len(args)] + [b"$%d\r\n%s\r\n" % (len(a), a) for a in args])
ask = cmd(b"XLEN", b"vesk:his:cu01") + cmd(b"XLEN", b"vesk:his:cu02") + cmd(b"INFO", b"memory")
with open(sys.argv[2], "w", buffering=1) as out:
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
            f = s.makefile("rb")
            while True:
                s.sendall(ask)
                a = int(f.readline()[1:])
                b = int(f.readline()[1:])
                info = f.read(int(f.readline()[1:]) + 2).decode()
                mem = next(l.split(":")[1] for l in info.split("\r\n") if l.startswith("used_memory:"))
                out.write(f"{time.time():.3f} {a} {b} {int(mem)}\n")
                time.sleep(0.1)
        except (OSError, ValueError, StopIteration):
            time.sleep(0.2)
PY
pids+=("$!")

say "B. station cu02 with $n entries, cap $cap, no recorder"
start_station cu02
wait_for 60 grep -q "His: stream vesk:his:cu02 holds $cap entries (cap $cap): the history waits" \
  "$tmp/cu02/station.log" && pass "B: the stream filled to its cap, the station waits (logged)" ||
  fail "B: no wait on a full stream"
sleep "$away"
len=$(rcli xlen vesk:his:cu02)
[ "$len" -eq "$cap" ] && pass "B: after ${away} s the stream still holds $cap" ||
  fail "B: stream holds $len (cap $cap)"
[ "$(grep -c 'His: stream vesk:his:cu02 holds' "$tmp/cu02/station.log")" = 1 ] &&
  pass "B: one line for the wait" || fail "B: the wait logged more than once"

say "A. recorder started, and station cu01 with $n entries"
start_recorder
start_station cu01
for code in cu01 cu02; do
  wait_for 600 grep -q "His: backlog sent: " "$tmp/$code/station.log" &&
    pass "$code: $(grep -o 'His: backlog sent: .*' "$tmp/$code/station.log")" ||
    fail "$code: no backlog sent"
done
grep -q "His: stream vesk:his:cu02 takes entries again;" "$tmp/cu02/station.log" &&
  pass "B: the station moved again when the recorder took entries (logged)" ||
  fail "B: no line when the stream took entries again"
for code in cu01 cu02; do
  wait_for 120 sh -c "[ \"\$(redis-cli -p $redis_port xlen vesk:his:$code)\" -le 1 ]" ||
    fail "$code: stream not drained"
  date +%s.%N >"$tmp/$code/sent"  # the backlog taken by the recorder
done
sleep 6  # a live cycle more recorded, and the samples past the catch-up

# The count, by seq, in VictoriaMetrics.
curl -s "http://127.0.0.1:$vm_port/internal/force_flush" >/dev/null
for code in cu01 cu02; do
  curl -s "http://127.0.0.1:$vm_port/api/v1/export" \
    --data-urlencode "match[]=$seq_metric{station=\"$code\"}" | python3 -c '
import json, sys
for line in sys.stdin:
    if line.strip():
        j = json.loads(line)
        for t, v in zip(j["timestamps"], j["values"]):
            print(int(v), t)' | sort -n >"$tmp/$code/seqs-times"
  awk '{print $1}' "$tmp/$code/seqs-times" >"$tmp/$code/seqs"
  count=$(wc -l <"$tmp/$code/seqs")
  distinct=$(sort -un "$tmp/$code/seqs" | wc -l)
  first=$(head -1 "$tmp/$code/seqs")
  last=$(tail -1 "$tmp/$code/seqs")
  [ "$count" -gt "$n" ] && [ "$count" = "$distinct" ] && [ "$first" = 1 ] && [ "$last" = "$count" ] &&
    pass "$code: one sample per seq, 1 to $last, none twice ($n from the spool, the rest live)" ||
    fail "$code: $count samples, $distinct distinct, $first to $last"
done

# The stream's length never above the cap; the figures.
python3 - "$tmp" "$cap" "$n" <<'PY' && pass "streams never above the cap $cap" || fail "a stream above the cap"
import sys
tmp, cap, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = []
for line in open(tmp + "/samples"):
    f = line.split()
    if len(f) == 4 and all(x.lstrip("-").replace(".", "").isdigit() for x in f):
        rows.append((float(f[0]), int(f[1]), int(f[2]), int(f[3])))
worst = max(max(r[1], r[2]) for r in rows)
peak = max(r[3] for r in rows)
base = rows[0][3]
print(f"{len(rows)} samples: longest stream {worst} entries (cap {cap}); Redis used_memory "
      f"{base / 1e6:.1f} MB at the start, peak {peak / 1e6:.1f} MB")
for code in ("cu01", "cu02"):
    start = float(open(f"{tmp}/{code}/started").read())
    sent = float(open(f"{tmp}/{code}/sent").read())
    # The live cycles (seq above the spool's): their own times, 5 s apart while the
    # backlog drained.
    times = [int(l.split()[1]) for l in open(f"{tmp}/{code}/seqs-times") if int(l.split()[0]) > n]
    steps = sorted(b - a for a, b in zip(times, times[1:]))
    period = f"steps {steps[0]} to {steps[-1]} ms" if steps else "no two live cycles"
    print(f"{code}: {n} entries delivered within {sent - start:.1f} s of its start; "
          f"{len(times)} live cycles meanwhile and after, {period}")
    if not steps or steps[-1] >= 10000:
        print(f"{code}: the live period did not hold")
        worst = cap + 1
sys.exit(0 if worst <= cap else 1)
PY

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
