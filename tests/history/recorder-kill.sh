#!/usr/bin/env bash
# The recorder's catch-up with VictoriaMetrics killed (SIGKILL) in the middle of it, several
# times: a real redis-server, a real VictoriaMetrics (-dedup.minScrapeInterval=1ms, as the
# recorder's documentation asks) and the recorder; the stations' entries are made with
# redis-cli in the stream entry's form (seq ms rec err run dropped), no station runs.
#   A: 3,000 seqs, of which 1,001 to 1,010 the station's spool dropped (dropped = 10 from
#      seq 1,011 on): lost as "station", 10;
#   B: 3,000 seqs, the stream trimmed to its last 2,500 before any recorder read it: lost
#      as "trimmed", 500;
#   C: 3,000 seqs, nothing lost.
# VictoriaMetrics is killed when three quarters, half and a quarter of the entries are
# left, and started again on the same data folder. Afterwards every stream is empty, and
# VictoriaMetrics holds exactly one seq sample for every seq that reached a stream and was
# not trimmed, none twice, and the loss counters say exactly the losses above.
#
#   tests/history/recorder-kill.sh [BUILD_DIR]   (default build; needs vesktx-recorder)
# Prints "N passed, N failed"; exit status 1 when any failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=3000
# shellcheck source=tests/history/lib.sh
source "$root/tests/history/lib.sh"
his_begin recorder-kill

redis_port=$(free_port)
vm_port=$(free_port)
metrics_port=$(free_port)
cli() { redis-cli -p "$redis_port" "$@"; }
redis_up() { [ "$(cli ping 2>/dev/null)" = PONG ]; }
metrics() { curl -s "http://127.0.0.1:$metrics_port/metrics"; }
left() {  # entries in the three streams
  echo $(($(cli xlen vesk:his:A) + $(cli xlen vesk:his:B) + $(cli xlen vesk:his:C)))
}

redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$tmp" --save '' --appendonly no \
  --daemonize no --logfile "$tmp/redis.log" &
pids+=("$!")
wait_for 30 redis_up || fail "redis-server did not start"
start_vm

# The entries, as a station writes them (the newest time now, one cycle each 5 s back).
say "making 3 x $n entries"
now_ms=$(($(date +%s) * 1000))
python3 - "$n" "$now_ms" <<'EOF' | cli --pipe >"$tmp/pipe.log" 2>&1
import sys
n, now = int(sys.argv[1]), int(sys.argv[2])
def command(*args):
    out = ["*%d\r\n" % len(args)]
    for a in args:
        b = str(a)
        out.append("$%d\r\n%s\r\n" % (len(b.encode()), b))
    return "".join(out)
runs = {"A": "00000000000000a1", "B": "00000000000000b1", "C": "00000000000000c1"}
for code, run in runs.items():
    for seq in range(1, n + 1):
        dropped = 0
        if code == "A":
            if 1001 <= seq <= 1010:
                continue  # dropped by the station's spool, never sent
            dropped = 10 if seq > 1010 else 0
        ms = now - (n - seq) * 5000
        sys.stdout.write(command("XADD", "vesk:his:" + code, "*", "seq", seq, "ms", ms,
                                 "rec", '{"t1":%d}' % seq, "err", "{}", "run", run,
                                 "dropped", dropped))
EOF
cli xtrim vesk:his:B maxlen $((n - 500)) >/dev/null
total=$(left)
[ "$total" -eq $((3 * n - 10 - 500)) ] && pass "the streams hold $total entries" ||
  fail "the streams hold $total entries"

echo "redis://127.0.0.1:$redis_port" >"$tmp/redis.url"
echo "http://127.0.0.1:$vm_port" >"$tmp/vm.url"
# Small batches, so that the catch-up lasts long enough to be interrupted three times.
"$build/vesktx-recorder" --redis-url-file "$tmp/redis.url" --vm-url-file "$tmp/vm.url" \
  --listen "127.0.0.1:$metrics_port" --batch 50 --walk-every 2 >>"$tmp/recorder.log" 2>&1 &
pids+=("$!")

kills=0
for quarter in 3 2 1; do
  mark=$((total * quarter / 4))
  end=$((SECONDS + 120))
  while [ "$(left)" -gt "$mark" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.02; done
  kill -KILL "$vm_pid" 2>/dev/null
  wait "$vm_pid" 2>/dev/null
  forget "$vm_pid"
  kills=$((kills + 1))
  say "VictoriaMetrics killed with $(left) entries left"
  start_vm
done
[ "$kills" -eq 3 ] && pass "VictoriaMetrics killed 3 times in the catch-up" || fail "kills: $kills"

empty() { [ "$(left)" -eq 0 ]; }
wait_for 180 empty && pass "every stream emptied" || fail "$(left) entries left in the streams"

# Every seq once: seq value -> samples, per station.
curl -s "http://127.0.0.1:$vm_port/internal/force_flush" >/dev/null
curl -s "http://127.0.0.1:$vm_port/api/v1/export" --data-urlencode 'match[]=vesktx_cycle_seq' \
  >"$tmp/export.json"
check=$(python3 - "$n" "$tmp/export.json" <<'EOF'
import collections, json, sys
n = int(sys.argv[1])
seen = collections.defaultdict(collections.Counter)
for line in open(sys.argv[2]):
    if not line.strip():
        continue
    j = json.loads(line)
    for v in j["values"]:
        seen[j["metric"]["station"]][int(v)] += 1
want = {
    "A": set(range(1, 1001)) | set(range(1011, n + 1)),
    "B": set(range(501, n + 1)),
    "C": set(range(1, n + 1)),
}
bad = []
for code, seqs in want.items():
    got = seen[code]
    twice = [s for s, c in got.items() if c > 1]
    missing = sorted(seqs - set(got))
    extra = sorted(set(got) - seqs)
    if twice or missing or extra:
        bad.append("%s: %d twice, %d missing (%s), %d extra" %
                   (code, len(twice), len(missing), missing[:5], len(extra)))
print("; ".join(bad) if bad else "ok")
EOF
)
[ "$check" = ok ] && pass "one seq sample for every seq that reached a stream untrimmed, none twice" ||
  fail "seqs in VictoriaMetrics: $check"

# The losses, exactly, and nothing else.
losses=$(metrics | grep '^vesktx_recorder_lost_entries_total{' | awk '$2 != 0' | sort)
want_losses=$(printf '%s\n' 'vesktx_recorder_lost_entries_total{station="A",reason="station"} 10' \
  'vesktx_recorder_lost_entries_total{station="B",reason="trimmed"} 500' | sort)
[ "$losses" = "$want_losses" ] && pass "the loss counters say exactly what was lost where" ||
  fail "loss counters: $losses"
written=$(metrics | awk '$1 == "vesktx_recorder_entries_total{result=\"written\"}" {print $2}')
[ "${written:-0}" -ge "$total" ] && pass "$written entries written (at least $total)" ||
  fail "$written entries written, $total expected"
grep -q "Gap: station A seq 1001 to 1010 (10 entries) were dropped unsent by the station's own spool" \
  "$tmp/recorder.log" && pass "the station's drop logged as the station's" ||
  fail "no log line of the station's drop"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
