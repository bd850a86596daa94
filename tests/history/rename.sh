#!/usr/bin/env bash
# scripts/history-rename against a real VictoriaMetrics: series recorded under the old
# names (the recorder's, without a job label, and the board's scraped ones, job
# "vesktx-board") over three days come back sample for sample under the new names, and
# --delete-old leaves none under the old ones. A series of another job under an old name
# is no history series and stays as it is.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d)
vm_pid=""
cleanup() {
  [ -n "$vm_pid" ] && kill "$vm_pid" 2>/dev/null && wait "$vm_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
victoria-metrics -storageDataPath="$work/vm" -httpListenAddr="127.0.0.1:$port" \
  -dedup.minScrapeInterval=1ms -search.latencyOffset=0s >"$work/vm.log" 2>&1 &
vm_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fsS "$url/health" >/dev/null 2>&1 && break; sleep 0.1; done

# Three days of a station's cycles every 10 minutes, in the old names.
now=$(date -u +%s)
python3 - "$now" >"$work/old.prom" <<'PY'
import sys
now = int(sys.argv[1])
for i in range(3 * 24 * 6):
    t = (now - 3 * 86400 + i * 600) * 1000
    print('vesktx_board_station_value{station="1001",name="t1"} %d %d' % (i, t))
    print('vesktx_board_station_seq{station="1001"} %d %d' % (i + 1, t))
    print('vesktx_board_station_errors{station="1001"} 0 %d' % t)
    print('vesktx_board_station_error{station="1001",key="tx70"} 1 %d' % t)
    print('vesktx_board_station_state{job="vesktx-board",instance="b",station="1001",state="fresh"} 1 %d' % t)
    print('vesktx_board_stations{job="vesktx-board",instance="b",state="fresh"} 1 %d' % t)
    print('vesktx_board_station_value{job="other",station="1001",name="t1"} 7 %d' % t)
PY
curl -fsS -X POST --data-binary @"$work/old.prom" "$url/api/v1/import/prometheus"
curl -fsS "$url/internal/force_flush" >/dev/null
sleep 2

export_of() {
  curl -fsS "$url/api/v1/export" --data-urlencode "match[]=$1" |
    python3 -c '
import json, sys
rows = []
for line in sys.stdin:
    if line.strip():
        j = json.loads(line)
        labels = {k: v for k, v in j["metric"].items() if k != "__name__"}
        rows.append((sorted(labels.items()), list(zip(j["timestamps"], j["values"]))))
print(json.dumps(sorted(rows)))'
}

declare -A before
pairs=(
  'vesktx_board_station_value{job=""}|vesktx_cycle_value'
  'vesktx_board_station_seq|vesktx_cycle_seq'
  'vesktx_board_station_errors|vesktx_cycle_errors'
  'vesktx_board_station_error|vesktx_cycle_error'
  'vesktx_board_station_state|vesktx_station_state'
  'vesktx_board_stations|vesktx_stations'
)
for p in "${pairs[@]}"; do before[$p]=$(export_of "${p%%|*}"); done

scripts/history-rename --from "$(date -u -d '5 days ago' +%F)" --delete-old "$url" >"$work/rename.log"
cat "$work/rename.log"
curl -fsS "$url/internal/force_flush" >/dev/null
sleep 2

fail=0
for p in "${pairs[@]}"; do
  new=${p##*|}
  sel=$new
  [ "$new" = vesktx_cycle_value ] && sel='vesktx_cycle_value{job!="other"}'
  after=$(export_of "$sel")
  if [ "$after" != "${before[$p]}" ]; then
    echo "FAIL: $new differs from what ${p%%|*} held" >&2
    fail=1
  elif [ "$(echo "$after" | python3 -c 'import json,sys; print(sum(len(r[1]) for r in json.load(sys.stdin)))')" -lt 432 ]; then
    echo "FAIL: $new holds fewer than the 432 samples written" >&2
    fail=1
  fi
done
left=$(curl -fsS "$url/api/v1/series" --data-urlencode 'match[]={__name__=~"vesktx_board_station.*|vesktx_board_stations",job!="other"}' -d "start=$((now - 4 * 86400))")
if [ "$(echo "$left" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')" != 0 ]; then
  echo "FAIL: old series left after --delete-old: $left" >&2
  fail=1
fi
other=$(export_of 'vesktx_board_station_value{job="other"}')
if [ "$(echo "$other" | python3 -c 'import json,sys; print(sum(len(r[1]) for r in json.load(sys.stdin)))')" != 432 ]; then
  echo "FAIL: another job's series under an old name was touched" >&2
  fail=1
fi
((fail == 0)) && echo "history-rename: 1 passed, 0 failed"
exit "$fail"
