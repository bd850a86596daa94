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

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
