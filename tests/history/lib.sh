# The history scripts' common ground (sourced): a temporary folder, the processes to stop
# at the end, pass/fail counts, free loopback ports and waiting for a condition.
#   his_begin NAME   makes $tmp (kept when a check failed or KEEP is set) and the EXIT trap
his_begin() {
  his_name=$1
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesktx-$his_name.XXXXXX")
  passed=0
  failed=0
  pids=()
  trap his_cleanup EXIT
}

his_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  if [ "$failed" -gt 0 ] || [ -n "${KEEP:-}" ]; then
    echo "$his_name: logs kept in $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}

pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }
say() { echo "--- $(date +%T) $*"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port below Linux's ephemeral range (32768 on): a port from that range may become the
# local end of some client's connection (curl, redis-cli, a test beside this one) between
# being found free here and a server binding it.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    port_in_use "$p" || { echo "$p"; return; }
  done
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# Removes a pid from the processes to stop at the end.
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
  pids=("${keep[@]}")
}

# VictoriaMetrics on $vm_port with its data in $tmp/vm, as the recorder needs it (one sample
# per series and time, no query delay); started again on the same data after a kill.
vm_up() { curl -sf "http://127.0.0.1:$vm_port/health" >/dev/null; }
start_vm() {
  victoria-metrics -storageDataPath="$tmp/vm" -httpListenAddr="127.0.0.1:$vm_port" \
    -dedup.minScrapeInterval=1ms -search.latencyOffset=0s -retentionPeriod=100y \
    >>"$tmp/vm.log" 2>&1 &
  vm_pid=$!
  pids+=("$vm_pid")
  wait_for 60 vm_up || fail "victoria-metrics did not start"
}
