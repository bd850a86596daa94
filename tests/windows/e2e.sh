#!/usr/bin/env bash
# End-to-end checks of the Windows programs under Wine, driven from the Linux side (a
# Windows process under Wine cannot start Linux programs usefully): redis-server, the
# controller simulator on pseudo-terminals mapped to COM ports through
# $WINEPREFIX/dosdevices/comN links, and a UDP receiver run here; the real
# vesktx-1001.exe runs under Wine in a folder whose path holds Chinese characters.
#
#   tests/windows/e2e.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]   (defaults build-win, build)
#
# Extra cases can hook in: every executable tests/windows/e2e.d/*.sh is sourced after the
# plain cases, with the helpers and variables of this script in scope.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
win=$(cd "${1:-build-win}" && pwd)
lin=$(cd "${2:-build}" && pwd)
# shellcheck source=tests/windows/lib.sh
source "$src/tests/windows/lib.sh"
wine_env "$win"

work=$(mktemp -d /tmp/vesktx-e2e.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}" $(cat "$work"/*.pid 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$dos"/com[1-5]
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "e2e FAIL: $*" >&2
  for f in "$work"/*.log; do echo "--- $f" >&2; tail -n 40 "$f" >&2 || true; done
  echo "--- redis keys: $(rcli keys '*' 2>/dev/null | sort | tr '\n' ' ')" >&2
  exit 1
}

wine_up
e2e_redis
# True when the Redis command (all arguments but the last) answers the last argument.
answers() { [ "$(rcli "${@:1:$#-1}")" = "${!#}" ]; }
eventually 10 rcli ping >/dev/null || fail "redis-server did not start"

uport=$(free_port)
socat -u "UDP-RECV:$uport,bind=127.0.0.1" "OPEN:$work/udp.out,creat,append" </dev/null &
pids+=($!)

rcli psubscribe 'vesk:*' >"$work/notify.log" 2>&1 </dev/null &
pids+=($!)

# Auto-detection: COM1 and COM3 missing, COM2 silent, the controller on COM4.
rm -f "$dos"/com[1-9]*
sim 2 --silent
sim 4 --units 2 --reg 1:0=250 --reg 1:1=-200

site="$work/换热站/机房"
mkdir -p "$site"
cp "$win/vesktx.exe" "$site/vesktx-1001.exe"
cat >"$site/vesktx-1001.exe.ini" <<INI
com=
timeout=200
jzs=2
jzkg=0,1,1
jzpl=0,5000,4500
redis=redis://127.0.0.1:$rport
udp-port=$(free_port)
udp-addrs=127.0.0.1:$uport
[modbus_rtu_read]
r1 = 010300000002C40B=3-:h,2U:t1,2I:t2
[sjbm]
t1 = temp_a
INI

wine "$site/vesktx-1001.exe" >"$work/vesktx.out" 2>"$work/vesktx.log" </dev/null &
svc=$!
pids+=($svc)

eventually 40 grep -q 'H:COM4,f0=f2' "$work/vesktx.log" || fail "COM4 not detected"
grep -q 'H:COM2,f0=' "$work/vesktx.log" || fail "silent COM2 not probed"
grep -q 'Open:COM1,' "$work/vesktx.log" && fail "missing COM1 opened"
pass "auto-detection: COM1/COM3 missing, COM2 silent, controller found on COM4"

eventually 30 answers get 1001:temp_a 250 || fail "1001:temp_a is '$(rcli get 1001:temp_a)', not 250"
[ "$(rcli get 1001:com)" = COM4 ] || fail "1001:com is $(rcli get 1001:com)"
ttl=$(rcli ttl 1001:t1)
((ttl > 0 && ttl <= 10)) || fail "TTL of 1001:t1 is $ttl"
[ "$(rcli exists 1001:errors)" = 0 ] || fail "error hash present while all is well"
eventually 10 grep -q 'vesk:rtd:1001' "$work/notify.log" || fail "no rtd notification"
pass "keys, TTL, no error hash, rtd notification"

eventually 15 grep -q '"fzdm":"1001"' "$work/udp.out" || fail "no datagram with fzdm 1001"
grep -q '"temp_a":250' "$work/udp.out" || fail "datagram lacks temp_a:250"
pass "UDP datagram"

rcli publish vesk:cmd:x hello >/dev/null
eventually 10 grep -q 'From: vesk:cmd:x Msg: hello' "$work/vesktx.log" || fail "command not logged"
pass "command on vesk:cmd:x logged"

grep -q '1001' "$work/vesktx.out" || fail "banner without station code"
pass "banner with station code from the Chinese path"

# The controller vanishes: errors recorded; it returns behind the same name: recovered.
kill "$(cat "$work/sim4.pid")"
eventually 30 answers exists 1001:errors 1 || fail "no error hash after the controller vanished"
eventually 10 grep -q 'vesk:err:1001' "$work/notify.log" || fail "no err notification"
echo "e2e: the lost device under Wine: $(grep -m1 -o 'Close:COM4,device gone.*' "$work/vesktx.log" || true)"
rcli del 1001:temp_a >/dev/null
sim 4 --units 2 --reg 1:0=251 --reg 1:1=-200
eventually 40 answers get 1001:temp_a 251 || fail "no recovery after the controller returned"
pass "controller vanished (errors, err notification) and came back behind COM4 (recovered)"

for hook in "$src"/tests/windows/e2e.d/*.sh; do
  [ -e "$hook" ] || continue
  # shellcheck disable=SC1090
  source "$hook"
done

kill "$svc"
wait "$svc" 2>/dev/null || true

# vesktx.exe against ctrlsim.exe, both under Wine, over a null-modem pair on COM3/COM4.
kill "$(cat "$work/sim2.pid")" "$(cat "$work/sim4.pid")" 2>/dev/null || true
sleep 0.5
rm -f "$dos"/com[1-9]*
socat "PTY,raw,echo=0,link=$dos/com3" "PTY,raw,echo=0,link=$dos/com4" </dev/null >/dev/null 2>&1 &
pids+=($!)
eventually 10 test -L "$dos/com4" || fail "socat pair did not start"
# Without --quiet: its trace of requests shows, on a failure, whether any arrived.
wine "$win/ctrlsim.exe" --device COM4 --units 1 --reg 1:0=77 \
  >"$work/simexe.out" 2>"$work/simexe.log" </dev/null &
pids+=($!)
mkdir -p "$work/st2"
cp "$win/vesktx.exe" "$work/st2/vesktx-1002.exe"
cat >"$work/st2/vesktx-1002.exe.ini" <<INI
com=COM3
timeout=1000
jzs=1
jzkg=1,1
jzpl=0,5000
redis=redis://127.0.0.1:$rport
udp-port=$(free_port)
udp-addrs=127.0.0.1:$uport
[modbus_rtu_read]
r1 = 010300000002C40B=3-:h,2U:t1,2I:t2
INI
wine "$work/st2/vesktx-1002.exe" >"$work/vesktx2.out" 2>"$work/vesktx2.log" </dev/null &
pids+=($!)
eventually 60 answers get 1002:t1 77 || fail "vesktx.exe got no reading from ctrlsim.exe"
pass "vesktx.exe against ctrlsim.exe over COM3/COM4"
echo "e2e: all Windows end-to-end checks passed"
