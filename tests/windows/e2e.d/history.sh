#!/usr/bin/env bash
# The history of vesktx-1003.exe under Wine, killed with SIGKILL while its spool holds a
# backlog: a redis-server that keeps what it took (appendonly, fsync always) takes the
# first cycles, is killed, the station spools a few more cycles, is killed in turn, and
# both start again. Then the stream holds every seq from 1 on, none reused (a seq twice
# only as the same entry twice). The spool is the default one beside the program, in a
# folder with Chinese characters.
#
# Sourced by tests/windows/e2e.sh (its helpers and variables in scope), or on its own:
#   tests/windows/e2e.d/history.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]   (build-win, build)

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  cd "$(dirname "$0")/../../.."
  win=$(cd "${1:-build-win}" && pwd)
  lin=$(cd "${2:-build}" && pwd)
  # shellcheck source=tests/windows/lib.sh
  source tests/windows/lib.sh
  wine_env "$win"
  e2e_alone history
fi

his_dir="$work/历史"
mkdir -p "$his_dir"
# Its own redis-server, on a port below the ephemeral range (an outgoing connection cannot
# hold it), checked to be this one by its folder; the same port again after its kill.
his_port=""
his_redis() {
  local tries
  for tries in 1 2 3 4 5; do
    [ -n "$his_port" ] && ((tries == 1)) || his_port=$((11000 + RANDOM % 9000))
    redis-server --port "$his_port" --bind 127.0.0.1 --dir "$his_dir" --save '' \
      --appendonly yes --appendfsync always >"$his_dir/redis.log" 2>&1 </dev/null &
    echo $! >"$work/his-redis.pid"
    if eventually 10 bash -c "redis-cli -p $his_port config get dir 2>/dev/null | grep -qF '$his_dir'"; then
      return 0
    fi
    kill -9 "$(cat "$work/his-redis.pid")" 2>/dev/null || true
    wait "$(cat "$work/his-redis.pid")" 2>/dev/null || true
  done
  fail "history redis-server did not start"
}
hcli() { redis-cli -p "$his_port" --raw "$@"; }
# "seq ms" of every stream entry, oldest first.
his_entries() {
  hcli xrange vesk:his:1003 - + | awk '$0 == "seq" {getline s} $0 == "ms" {getline m; print s, m}'
}
# The highest seq in the stream, 0 when none.
his_last() { his_entries | awk 'END {print NR ? $1 : 0}'; }
# True once the stream holds a seq above $1 (for `eventually`, which runs it anew each time).
his_beyond() { [ "$(his_last)" -gt "$1" ]; }
his_station() {
  wine "$his_dir/vesktx-1003.exe" >>"$his_dir/vesktx.out" 2>>"$his_dir/vesktx$1.log" </dev/null &
  echo $! >"$work/his-station.pid"
}

"$lin/ctrlsim" --link "$dos/com5" --quiet --units 1 >"$his_dir/sim.out" 2>"$his_dir/sim.log" </dev/null &
echo $! >"$work/his-sim.pid"
eventually 10 test -L "$dos/com5" || fail "ctrlsim for COM5 did not start"
his_redis
cp "$win/vesktx.exe" "$his_dir/vesktx-1003.exe"
cat >"$his_dir/vesktx-1003.exe.ini" <<INI
com=COM5
timeout=200
jzs=1
jzkg=1,1
jzpl=0,5000
redis=redis://127.0.0.1:$his_port
his=1
INI
his_station 1
eventually 40 his_beyond 1 || fail "no history entries from vesktx-1003.exe"
hcli xrange vesk:his:1003 - + count 1 | grep -q '^{"TX70":' || fail "rec is not the record's JSON"
[ -d "$his_dir/vesktx-1003.exe.his" ] || fail "no spool folder beside the program"
pass "history entries from vesktx-1003.exe, spool beside it"

redis_pid=$(cat "$work/his-redis.pid")
kill -9 "$redis_pid"
wait "$redis_pid" 2>/dev/null || true
eventually 20 grep -q 'His: Redis does not take the history' "$his_dir/vesktx1.log" ||
  fail "no outage line"
sleep 11 # two or three cycles in the spool only
station_pid=$(cat "$work/his-station.pid")
kill -9 "$station_pid"
wait "$station_pid" 2>/dev/null || true
! kill -0 "$station_pid" 2>/dev/null || fail "vesktx-1003.exe still runs after SIGKILL"
his_redis
his_station 2
eventually 30 grep -qa 'His: spool .*: [0-9]* cycles to send, next seq' "$his_dir/vesktx2.log" ||
  fail "no spool line after the restart"
line=$(grep -a -o 'His: spool .*: [0-9]* cycles to send, next seq [0-9]*' "$his_dir/vesktx2.log" | head -1)
backlog=$(sed -E 's/.*: ([0-9]+) cycles to send.*/\1/' <<<"$line")
next=$(sed -E 's/.*next seq ([0-9]+)$/\1/' <<<"$line")
((backlog >= 2)) || fail "backlog after the kill is $backlog cycles, not at least 2"
eventually 40 his_beyond "$next" || fail "entries after the restart did not arrive"
# Every seq 1..last, each seq always with the same ms.
his_entries | sort -n -k1,1 -u | awk '$1 != NR {exit 1}' || fail "a seq is missing: $(his_entries | tr '\n' ' ')"
[ "$(his_entries | sort -u | awk '{print $1}' | uniq -d)" = "" ] ||
  fail "a seq was reused: $(his_entries | tr '\n' ' ')"
pass "kill -9 of vesktx-1003.exe with $backlog cycles in its spool: seq 1 to $(his_last) all delivered, none reused"
for pid_file in his-station his-sim his-redis; do
  kill -9 "$(cat "$work/$pid_file.pid")" 2>/dev/null || true
  wait "$(cat "$work/$pid_file.pid")" 2>/dev/null || true
done
