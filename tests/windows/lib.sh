# shellcheck shell=bash
# Shell helpers shared by the Windows end-to-end scripts (sourced, not run).

pass() { echo "e2e ok: $*"; }

# Waits up to $1 seconds for the command to succeed.
eventually() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.3
  done
}

# A TCP port on 127.0.0.1 that nothing listens on now, below Linux's ephemeral range
# (32768 on), so that no outgoing connection takes it before its server starts.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# The Wine environment of a Windows build folder ($1): its own prefix, quiet, without the
# .NET and HTML runtimes Wine would offer to download. $dos is the prefix's device folder.
wine_env() {
  export WINEPREFIX=${WINEPREFIX:-$1/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES="mscoree,mshtml="
  dos=$WINEPREFIX/dosdevices
}

# Starts the prefix's wine server to stay until `wineserver -k`, then one warm-up run, the
# first of which makes the prefix. The folder must exist first: in a missing one the
# server refuses to start, the warm-up then starts one that ends a few seconds after its
# last program, and a program that starts at that moment dies with "wine client error:0:
# recvmsg: Connection reset by peer". A server already running is kept (the caller's).
# Output goes nowhere: Wine's background processes would keep a caller's pipe open.
wine_up() {
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wine cmd /c exit >/dev/null 2>&1 </dev/null
}

# For a case of tests/windows/e2e.d/ run on its own: a work folder (/tmp/vesktx-$1.*),
# the process list $pids, a cleanup at exit that ends them (and those in $work/*.pid) and
# removes the COM links it made, and fail(), which shows the tail of every log.
e2e_alone() {
  work=$(mktemp -d "/tmp/vesktx-$1.XXXXXX")
  pids=()
  trap e2e_cleanup EXIT
  wine_up
}
e2e_cleanup() {
  local p
  for p in "${pids[@]}" $(cat "$work"/*.pid 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$dos"/com[1-9]
  rm -rf "$work"
}
fail() {
  echo "e2e FAIL: $*" >&2
  local f
  for f in "$work"/*.log "$work"/*/*.log; do
    [ -e "$f" ] && { echo "--- $f" >&2; tail -c 3000 "$f" >&2; }
  done
  exit 1
}

# A redis-server of its own on a free port ($rport), and rcli to talk to it.
e2e_redis() {
  rport=$(free_port)
  redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no \
    >"$work/redis.log" 2>&1 </dev/null &
  pids+=($!)
  eventually 10 rcli ping >/dev/null || fail "redis-server did not start"
}
rcli() { redis-cli -p "$rport" --raw "$@"; }

# The controller simulator (the Linux build in $lin) on a pseudo-terminal behind COM$1,
# with the rest of the arguments; its process id in $work/sim$1.pid.
sim() {
  local n=$1
  shift
  "$lin/ctrlsim" --link "$dos/com$n" --quiet "$@" >"$work/sim$n.out" 2>"$work/sim$n.log" </dev/null &
  echo $! >"$work/sim$n.pid"
  eventually 10 test -L "$dos/com$n" || fail "ctrlsim for COM$n did not start"
}
