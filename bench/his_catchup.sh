#!/usr/bin/env bash
# Catch-up of the station's history: the time to send a day's backlog (17,280 entries)
# from the spool to the Redis stream, on loopback and over a link with 50 ms round trips,
# while the live cycles go on. The real station runs on the controller simulator; its
# spool is filled beforehand with a day of two-unit records (about 600 bytes of JSON each),
# as a station leaves it after a day without Redis. The figure is the station's own line
# "His: backlog sent: 17280 cycles in N s"; the real-time notifications on vesk:rtd:<code>
# counted meanwhile show the live period.
#
# The 50 ms link: a network namespace joined by a veth pair, each end delayed 25 ms by
# `tc netem` (needs root, iproute2 and the sch_netem module; redis-server runs inside).
# Where the kernel has no netem, a relay on loopback (Python's asyncio) holds every piece
# of data 25 ms in each direction before passing it on, in order and without a bandwidth
# limit: the same 50 ms round trips for the station's connection.
#
#   bench/his_catchup.sh [BUILD_DIR]        (default build; needs build/vesktx and ctrlsim)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /tmp/vesktx-catchup.XXXXXX)
ns=vesktx-catchup-$$
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "vxc$$a" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# A day of entries in the spool folder $1: segments of 720 entries in the spool's format.
fill_spool() {
  python3 - "$1" <<'PY'
import os, struct, sys, zlib
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
rec = ('{"TX70":"70000013881194=02200112044500520630001504390054052300220440005505240023040000'
       'd2042c01f4010e01c2010300","bj21":0,"bj22":0,"com":"/dev/ttyUSB0","dl10":0,"dl21":300,'
       '"dl22":270,"dx21":1,"dx22":1,"fzdm":"HC","gw10":652,"gw21":%d,"gw22":555,"gy10":45,'
       '"gy21":39,"gy22":40,"hw11":415,"hw12":412,"hw21":422,"hw22":423,"hy10":30,"hy21":23,'
       '"hy22":24,"jzs":2,"kg10":0,"kg21":1,"kg22":1,"ll10":1234,"ll21":500,"ll22":450,'
       '"now":"2026-12-16 03:56:04","pl10":0,"pl21":5000,"pl22":4500,'
       '"qdtm":"2026-12-16 03:56:04","sw":120}')
f = None
for seq in range(1, 17281):
    if (seq - 1) % 720 == 0:
        if f: f.close()
        f = open(os.path.join(d, "%020d.seg" % seq), "wb")
    r = (rec % (500 + seq % 100)).encode()
    body = struct.pack("<QqI", seq, 1797000000000 + seq * 5000, len(r)) + r + b"{}"
    f.write(b"vhs1" + struct.pack("<II", len(body), zlib.crc32(body)) + body)
f.close()
PY
}

# One run: Redis at $1:$2, the label $3. Prints the station's line and the notifications.
run() {
  local host=$1 port=$2 label=$3
  local st="$work/$label"
  mkdir -p "$st"
  cp "$build/vesktx" "$st/vesktx-HC"
  cat >"$st/vesktx-HC.ini" <<INI
com=$work/tty
timeout=200
jzs=2
jzkg=0,1,1
jzpl=0,5000,4500
redis=redis://$host:$port
his=1
his-maxlen=100000
INI
  fill_spool "$st/vesktx-HC.his.tmp" && mv "$st/vesktx-HC.his.tmp" "$st/vesktx-HC.his"
  redis-cli -h "$host" -p "$port" subscribe vesk:rtd:HC >"$st/rtd.log" 2>&1 </dev/null &
  local sub=$!
  pids+=($sub)
  local start=$SECONDS
  "$st/vesktx-HC" >/dev/null 2>"$st/vesktx.log" </dev/null &
  local station=$!
  pids+=($station)
  local end=$((SECONDS + 600))
  until grep -q 'His: backlog sent: ' "$st/vesktx.log" 2>/dev/null; do
    ((SECONDS < end)) || { echo "$label: no catch-up within 600 s" >&2; grep His "$st/vesktx.log" >&2; exit 1; }
    sleep 0.5
  done
  local elapsed=$((SECONDS - start))
  kill "$station" "$sub" 2>/dev/null || true
  wait "$station" "$sub" 2>/dev/null || true
  local line notes
  line=$(grep -o 'His: backlog sent: .*' "$st/vesktx.log")
  notes=$(grep -c '^vesk:rtd:HC$' "$st/rtd.log" || true)
  echo "$label: $line; $notes real-time notifications in the ${elapsed} s from start to the end of the catch-up"
}

"$build/ctrlsim" --units 2 --link "$work/tty" --quiet >/dev/null 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/tty" ] && break; sleep 0.1; done

port=$(free_port)
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no >"$work/redis.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
run 127.0.0.1 "$port" loopback

if ip netns add "$ns" 2>/dev/null; then
  ip link add "vxc$$a" type veth peer name "vxc$$b"
  ip link set "vxc$$b" netns "$ns"
  ip addr add 10.213.77.1/24 dev "vxc$$a"
  ip link set "vxc$$a" up
  ip netns exec "$ns" ip addr add 10.213.77.2/24 dev "vxc$$b"
  ip netns exec "$ns" ip link set "vxc$$b" up
  ip netns exec "$ns" ip link set lo up
  if tc qdisc add dev "vxc$$a" root netem delay 25ms 2>/dev/null; then
    ip netns exec "$ns" tc qdisc add dev "vxc$$b" root netem delay 25ms
    ip netns exec "$ns" redis-server --port 6379 --bind 10.213.77.2 --save '' --appendonly no \
      --protected-mode no >"$work/redis-ns.log" 2>&1 </dev/null &
    pids+=($!)
    for _ in $(seq 50); do redis-cli -h 10.213.77.2 ping >/dev/null 2>&1 && break; sleep 0.1; done
    run 10.213.77.2 6379 netem-50ms
    netem_done=1
  else
    echo "no netem in this kernel: a delaying relay stands in for the 50 ms link"
  fi
else
  echo "no network namespace (not root?)"
fi
if [ -z "${netem_done:-}" ]; then
  relay=$(free_port)
  python3 "$(dirname "$0")/../tests/history/delay_relay.py" "$relay" "$port" 25 &
  pids+=($!)
  for _ in $(seq 50); do redis-cli -p "$relay" ping >/dev/null 2>&1 && break; sleep 0.1; done
  redis-cli -p "$port" flushall >/dev/null
  # The round trip of one PING after another on one connection through the relay.
  python3 - "$relay" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
times = []
for _ in range(10):
    t = time.monotonic()
    s.sendall(b"PING\r\n")
    while not s.recv(64).endswith(b"\r\n"):
        pass
    times.append(time.monotonic() - t)
print("round trip through the relay: %.1f ms median of 10 PINGs" % (sorted(times)[5] * 1000))
PY
  run 127.0.0.1 "$relay" relay-50ms
fi
