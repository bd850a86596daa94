#!/usr/bin/env bash
# History end to end, no cycle lost: a real station (the Release vesktx on ctrlsim) with
# its history on, a real redis-server (append-only file, fsync always), a real
# VictoriaMetrics (-dedup.minScrapeInterval=1ms) and the recorder, through
#   1. Redis killed (SIGKILL) for OUTAGE seconds, then started again;
#   2. the recorder killed (SIGKILL) while it takes a backlog, then started again;
#   3. VictoriaMetrics stopped for OUTAGE seconds, then started again;
#   4. the station killed (SIGKILL) while its spool holds a backlog (Redis down), then
#      Redis and the station started again.
# Afterwards VictoriaMetrics must hold exactly one sample of seq and of a value for every
# seq from 1 to the station's last (counted by seq), no seq twice, and the station's cycles
# must be 5 s apart as before (no step of 10 s or more outside the station's own restart).
# Then 5. the station's spool folder is removed and the station started again: its new run
# from seq 1 is recorded, none of it taken for a duplicate.
# Everything runs on free loopback ports in a temporary folder and is stopped at the end.
#
#   tests/history/e2e.sh [BUILD_DIR]     (default build; needs vesktx, ctrlsim,
#                                         vesktx-recorder built)
# OUTAGE (seconds, default 20) sets the length of each outage. Prints "N passed, N failed".
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
outage=${OUTAGE:-20}
# shellcheck source=tests/history/lib.sh
source "$root/tests/history/lib.sh"
his_begin his-e2e
kill9() { kill -KILL "$1" 2>/dev/null; wait "$1" 2>/dev/null; forget "$1"; }

redis_port=$(free_port)
vm_port=$(free_port)
metrics_port=$(free_port)
redis_up() { [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ]; }
start_redis() {
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$tmp" --appendonly yes \
    --appendfsync always --save '' --daemonize no --logfile "$tmp/redis.log" &
  redis_pid=$!
  pids+=("$redis_pid")
  wait_for 30 redis_up || fail "redis-server did not start"
}
rec_up() { curl -sf "http://127.0.0.1:$metrics_port/metrics" >/dev/null; }
start_recorder() {
  "$build/vesktx-recorder" --redis-url-file "$tmp/redis.url" --vm-url-file "$tmp/vm.url" \
    --listen "127.0.0.1:$metrics_port" --walk-every 5 --claim-idle 5 >>"$tmp/recorder.log" 2>&1 &
  rec_pid=$!
  pids+=("$rec_pid")
  wait_for 30 rec_up || fail "vesktx-recorder did not start"
}
start_station() {
  (cd "$tmp" && exec "$svc") </dev/null >>"$tmp/station.log" 2>&1 &
  station_pid=$!
  pids+=("$station_pid")
}
metric() { curl -s "http://127.0.0.1:$metrics_port/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
stream_len() { redis-cli -p "$redis_port" xlen "vesk:his:$code" 2>/dev/null; }
# The station's seqs in VictoriaMetrics, one "time seq" line each, oldest first.
vm_seqs() {
  curl -s "http://127.0.0.1:$vm_port/internal/force_flush" >/dev/null
  curl -s "http://127.0.0.1:$vm_port/api/v1/export" \
    --data-urlencode "match[]=vesktx_cycle_seq{station=\"$code\"}" |
    python3 -c '
import json, sys
for line in sys.stdin:
    j = json.loads(line)
    for t, v in zip(j["timestamps"], j["values"]):
        print(t, int(v))' | sort -n
}
vm_count() {  # samples of one value series
  curl -s "http://127.0.0.1:$vm_port/api/v1/export" \
    --data-urlencode "match[]=vesktx_cycle_value{station=\"$code\",name=\"$1\"}" |
    python3 -c '
import json, sys
print(sum(len(json.loads(l)["timestamps"]) for l in sys.stdin if l.strip()))'
}
last_seq() { vm_seqs | tail -1 | awk '{print $2}'; }
# Waits up to $2 seconds until VictoriaMetrics has the station's seqs up to at least $1.
wait_seq() {
  local want=$1 end=$((SECONDS + $2)) s
  while :; do
    s=$(last_seq)
    [ -n "$s" ] && [ "$s" -ge "$want" ] && return 0
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 1
  done
}

# The pieces started once.
start_redis
start_vm
echo "redis://127.0.0.1:$redis_port/0" >"$tmp/redis.url"
echo "http://127.0.0.1:$vm_port" >"$tmp/vm.url"
link="$tmp/ttyVESK"
"$build/ctrlsim" --units 2 --reg 1:0=250 --reg 1:1=-200 --link "$link" --quiet \
  >"$tmp/ctrlsim.out" 2>"$tmp/ctrlsim.log" &
pids+=("$!")
wait_for 10 test -L "$link" || fail "ctrlsim did not start"
code=e2e01
svc="$tmp/vesktx-$code"
cp "$build/vesktx" "$svc"
cat >"$svc.ini" <<INI
code=e2e
com=$link
baud=9600
timeout=100
jzs=2
jzkg=0,1,1
jzpl=0,5000,4500
udp-port=0
redis=redis://127.0.0.1:$redis_port/0
his=1
his-dir=$tmp/spool

[modbus_rtu_read]
meter = 010300000002c40b=3-:h,2U:t1,2I:t2
INI
start_recorder
start_station
say "station $code with history on; recorder, Redis, VictoriaMetrics up"
wait_seq 3 60 && pass "first cycles recorded" || fail "no cycles in VictoriaMetrics"

# 1. Redis killed, then back.
say "1. Redis killed for $outage s"
kill9 "$redis_pid"
sleep "$outage"
start_redis
before=$(( $(last_seq) + outage / 5 ))
wait_seq "$before" 90 && pass "Redis outage: the backlog arrived" || fail "Redis outage: backlog missing"

# 2. The recorder killed while it takes a backlog.
say "2. recorder stopped for $outage s, then killed while it takes the backlog"
kill9 "$rec_pid"
sleep "$outage"
[ "$(stream_len)" -ge 2 ] && pass "backlog waits in the stream ($(stream_len) entries)" ||
  fail "no backlog in the stream"
start_recorder
sleep 0.3
kill9 "$rec_pid"
start_recorder
wait_for 60 sh -c "[ \"\$(redis-cli -p $redis_port xlen vesk:his:$code)\" -le 1 ]" &&
  pass "recorder killed mid-batch: the stream drained" || fail "recorder: stream not drained"

# 3. VictoriaMetrics stopped, then back.
say "3. VictoriaMetrics stopped for $outage s"
kill -TERM "$vm_pid"
wait "$vm_pid" 2>/dev/null
forget "$vm_pid"
sleep "$outage"
errors=$(metric vesktx_recorder_write_errors_total)
[ "${errors:-0}" -gt 0 ] && pass "writes failed while it was down ($errors)" || fail "no write errors seen"
[ "$(stream_len)" -ge 2 ] && pass "entries kept in the stream meanwhile" || fail "stream emptied without writes"
start_vm
wait_for 90 sh -c "[ \"\$(redis-cli -p $redis_port xlen vesk:his:$code)\" -le 1 ]" &&
  pass "VictoriaMetrics back: the stream drained" || fail "VictoriaMetrics: stream not drained"

# 4. The station killed with a backlog in its spool.
say "4. Redis stopped, the station killed with a backlog, both started again"
kill9 "$redis_pid"
sleep "$outage"
kill9 "$station_pid"
start_redis
start_station
wait_for 60 grep -q "backlog sent" "$tmp/station.log" && pass "station: backlog sent after restart" ||
  fail "station: no backlog sent"
sleep 12
final=$(redis-cli -p "$redis_port" xlen "vesk:his:$code")
wait_for 60 sh -c "[ \"\$(redis-cli -p $redis_port xlen vesk:his:$code)\" -le 1 ]"

# The count, by seq.
kill -TERM "$station_pid"
wait "$station_pid" 2>/dev/null
forget "$station_pid"
wait_for 60 sh -c "[ \"\$(redis-cli -p $redis_port xlen vesk:his:$code)\" -eq 0 ]" ||
  fail "stream not empty at the end: $final"
sleep 2
vm_seqs >"$tmp/seqs"
n=$(wc -l <"$tmp/seqs")
last=$(tail -1 "$tmp/seqs" | awk '{print $2}')
distinct=$(awk '{print $2}' "$tmp/seqs" | sort -un | wc -l)
say "VictoriaMetrics holds $n seq samples, last seq $last"
[ "$n" -gt 0 ] && [ "$n" = "$last" ] && [ "$distinct" = "$n" ] &&
  [ "$(head -1 "$tmp/seqs" | awk '{print $2}')" = 1 ] &&
  pass "one sample per seq, 1 to $last, none twice" ||
  fail "seqs: $n samples, $distinct distinct, last $last"
# Every value of every cycle once: as many samples as seqs.
for name in t1 gy10; do
  c=$(vm_count "$name")
  [ "$c" = "$n" ] && pass "value $name: $c samples, one per cycle" || fail "value $name: $c samples for $n cycles"
done
# The period: consecutive cycles 5 s apart; one longer step at the station's restart.
python3 - "$tmp/seqs" <<'PY' && pass "the station's period held" || fail "period"
import sys
t = [int(l.split()[0]) for l in open(sys.argv[1])]
d = sorted(b - a for a, b in zip(t, t[1:]))
median = d[len(d) // 2]
long = [x for x in d if x >= 10000]
print(f"steps: median {median} ms, min {d[0]}, longest {d[-1]}, {len(long)} of 10 s or more")
sys.exit(0 if 4900 <= median <= 5100 and len(long) <= 1 else 1)
PY
gaps=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | grep -c '^vesktx_recorder_seq_gaps_total{')
[ "$gaps" = 0 ] && pass "no gap counted" || fail "gaps counted: $gaps"

# 5. The spool folder lost (a PC replaced, the folder removed): the station starts a new
# run at seq 1, and the recorder records it instead of taking it for duplicates.
say "5. the station's spool folder removed, the station started again"
duplicates() { metric 'vesktx_recorder_entries_total{result="duplicate"}'; }
dup_before=$(duplicates)
rm -rf "$tmp/spool"
restart_ms=$(($(date +%s%3N) - 1000))
start_station
new_run_seqs() {  # the seqs recorded since the restart, one per line
  vm_seqs | awk -v t="$restart_ms" '$1 >= t {print $2}'
}
end=$((SECONDS + 60))
until [ "$(new_run_seqs | wc -l)" -ge 3 ] || [ "$SECONDS" -ge "$end" ]; do sleep 1; done
new=$(new_run_seqs | tr '\n' ' ')
[ "$(new_run_seqs | head -1)" = 1 ] && [ "$(new_run_seqs | wc -l)" -ge 3 ] &&
  [ "$(new_run_seqs | sort -un | wc -l)" = "$(new_run_seqs | wc -l)" ] &&
  pass "the new run recorded from seq 1, none twice: $new" ||
  fail "the new run's seqs in VictoriaMetrics: '$new'"
[ "$(duplicates)" = "$dup_before" ] && pass "no cycle of the new run taken for a duplicate" ||
  fail "duplicates: $dup_before before, $(duplicates) after the new run"
grep -q "sends a new run" "$tmp/recorder.log" && pass "the recorder logged the new run" ||
  fail "no line of the new run in the recorder's log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
